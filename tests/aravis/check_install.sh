#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks the directory the host's
# module path names: the module, its description file and the camera library
# on Aravis, which the module resolves beside itself.
# Usage: check_install.sh <cmake> <build directory>
set -euo pipefail
cmake=$1 build=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
dir=$prefix/qora_dlm

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
[ "$(cd "$dir" && ls | sort | tr '\n' ' ')" = "libPvAPI.so qora_dlm.dlm qora_dlm.so " ] ||
    fail "$dir holds: $(ls "$dir" | tr '\n' ' ')"
ldd "$dir/qora_dlm.so" | grep -q "libPvAPI.so => $dir/libPvAPI.so " ||
    fail "the installed module does not bind the library beside it: $(ldd "$dir/qora_dlm.so")"
# The camera library on Aravis, not the stand-in one.
ldd "$dir/libPvAPI.so" | grep -q "libaravis-0.8" || fail "$dir/libPvAPI.so is not built on Aravis"
echo "installed: $(cd "$dir" && ls | tr '\n' ' ')"
