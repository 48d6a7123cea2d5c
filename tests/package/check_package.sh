#!/usr/bin/env bash
# The Windows package as a user installs it. Makes the archive as the package
# target does, unzips it into a directory of its own and checks that it holds
# the qora_dlm directory alone. Then runs a short session (package_session)
# in the stand-in host with the module loaded from that directory and the
# stand-in PvAPI.dll where the README tells users to put the vendor's: in the
# directory of the host's executable, then in a directory on PATH. With
# PvAPI.dll in neither (only beside the module), the module must not load: no
# other copy, such as the build's, is within the loader's reach.
# Usage: check_package.sh <cmake> <cpack> <build directory> <archive name>
#            <package_session.exe> <package_camera.dll> <idl.dll> <PvAPI.dll>
#            <command that runs a Windows program...>
set -euo pipefail
cmake=$1 cpack=$2 build=$3 archive=$4 session=$5 camera=$6 host=$7 pvapi=$8
shift 8
run_windows=("$@")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
windows_path() { # a path as the Windows program sees it, through drive Z:
    echo "Z:${1//\//\\}"
}

# The archive, from the build's install rules; unzipped where a user would.
"$cpack" --config "$build/CPackConfig.cmake" -B "$scratch/cpack" >/dev/null
made=$(cd "$scratch/cpack" && find . -maxdepth 1 -type f | sort | tr '\n' ' ')
[ "$made" = "./$archive " ] || fail "the package is not $archive alone: $made"
mkdir "$scratch/user"
(cd "$scratch/user" && "$cmake" -E tar xf "$scratch/cpack/$archive")
files=$(cd "$scratch/user" && find . -type f | sort | tr '\n' ' ')
[ "$files" = "./qora_dlm/qora_dlm.dll ./qora_dlm/qora_dlm.dlm " ] ||
    fail "$archive holds: $files"
module=$scratch/user/qora_dlm/qora_dlm.dll

# The host's executable directory, with the host beside its program, as on
# Windows; the current directory holds no DLL.
mkdir "$scratch/idl" "$scratch/vendor"
cp "$session" "$camera" "$host" "$scratch/idl/"
cd "$scratch"

# Runs the session with the given environment; its output is in $output.
session() {
    local status=0
    output=$(env "$@" "${run_windows[@]}" "$scratch/idl/$(basename "$session")" \
        "$(windows_path "$module")" "$(windows_path "$scratch/idl/$(basename "$camera")")" 2>&1) ||
        status=$?
    output=${output//$'\r'/} # Windows line ends
    return $status
}
# The session ran through and loaded the module and PvAPI.dll from these files.
expect_session() { # where, module file, PvAPI.dll file
    grep -qxF "session passed" <<<"$output" || fail "session with PvAPI.dll $1:"$'\n'"$output"
    grep -qxF "module: $(windows_path "$2")" <<<"$output" ||
        fail "the module is not loaded from the unzipped directory:"$'\n'"$output"
    grep -qxF "camera library: $(windows_path "$3")" <<<"$output" ||
        fail "PvAPI.dll is not loaded from $1:"$'\n'"$output"
    echo "PvAPI.dll $1: session passed"
}

cp "$pvapi" "$scratch/idl/"
session WINEDEBUG=-all || true
expect_session "beside the host's executable" "$module" "$scratch/idl/PvAPI.dll"

mv "$scratch/idl/PvAPI.dll" "$scratch/vendor/"
session WINEPATH="$(windows_path "$scratch/vendor")" || true
expect_session "in a directory on PATH" "$module" "$scratch/vendor/PvAPI.dll"

# Beside the module only: the stand-in host loads modules as a plain
# LoadLibrary does, whose search order leaves out the module's directory.
mv "$scratch/vendor/PvAPI.dll" "$scratch/user/qora_dlm/"
if session WINEDEBUG=-all; then
    fail "the module loads with PvAPI.dll in neither place:"$'\n'"$output"
fi
grep -q "^FAIL: loading .* gives -1" <<<"$output" ||
    fail "with PvAPI.dll in neither place:"$'\n'"$output"
echo "PvAPI.dll only beside the module: the module does not load"
