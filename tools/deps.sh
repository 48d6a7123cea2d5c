#!/usr/bin/env bash
# Installs the Debian packages a command needs when they are missing: with
# apt-get when run as root, otherwise it prints the one line to run.
# Usage: source tools/deps.sh; need_packages pkg...
need_packages() {
    local missing=()
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local want_i386=0
    for p in "${missing[@]}"; do [[ "$p" == *:i386 ]] && want_i386=1; done
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages. Run as root:" >&2
        [ $want_i386 -eq 1 ] && echo "  dpkg --add-architecture i386 && \\" >&2
        echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
        return 1
    fi
    if [ $want_i386 -eq 1 ] && ! dpkg --print-foreign-architectures | grep -q i386; then
        dpkg --add-architecture i386
    fi
    echo "Installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# What building and testing the Linux module needs.
BASE_PACKAGES=(cmake make g++ pkg-config binutils libgtest-dev libgmock-dev googletest libbenchmark-dev
               libaravis-dev libxml2-dev aravis-tools aravis-tools-cli zlib1g-dev libusb-1.0-0-dev libpng-dev iproute2)
# What building the Windows DLL and running its tests under Wine needs besides:
# the mingw-w64 cross toolchain and Wine able to run 32-bit programs.
WINDOWS_PACKAGES=(g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386)
