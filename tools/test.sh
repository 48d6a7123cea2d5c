#!/usr/bin/env bash
# Runs every test: the native build, the AddressSanitizer + UndefinedBehavior-
# Sanitizer build and the ThreadSanitizer build; the install path as a user
# takes it (the release build, its install and the installed directory in
# use, in GDL too when QORA_GDL names a gdl program, and a plain configure);
# a minute of fuzzing, a short run under valgrind's memcheck, then the 32-bit
# Windows DLL: its export and import tables, and the suite as Windows
# programs under Wine.
# Installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
need_packages "${BASE_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" clang libclang-rt-14-dev valgrind

jobs=$(nproc)
for preset in native asan tsan; do
    echo "=== $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done

# The release preset builds every target (the benchmarks too; tools/bench.sh
# reuses the build). `cmake --install` puts the one directory <prefix>/qora_dlm
# into a scratch prefix, which tools/check-install.sh checks: its files, the
# module binding the libPvAPI.so beside it, and a session through the script
# runner with that directory alone against the fake camera. The GDL stage
# (tests/gdl/run.sh) takes the same directory, when QORA_GDL names a gdl
# program with module support. Then a plain configure, no preset and no
# build type, has to build too.
echo "=== release build and install"
start=$SECONDS
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install build/release --prefix "$prefix" >/dev/null
bash tools/check-install.sh "$prefix" build/release/prorun/prorun
echo "=== gdl"
if [ -n "${QORA_GDL:-}" ]; then
    bash tests/gdl/run.sh "$QORA_GDL" "$prefix/qora_dlm" build/release/tests/gdl/reference_frame \
        build/release/testcam/qora-testcam
else
    echo "GDL stage skipped: QORA_GDL is not set (it names a gdl program with module" \
        "support; see \"Using it with GDL\" in the README)"
fi
rm -rf "$prefix"
echo "=== plain configure"
cmake -S . -B build/plain >/dev/null
cmake --build build/plain -j "$jobs"
echo "Install part: $((SECONDS - start)) s"

echo "=== fuzz (1 minute)"
bash tools/fuzz.sh 60
echo "=== valgrind (short)"
bash tools/valgrind.sh short

echo "=== mingw"
cmake --preset mingw >/dev/null
cmake --build --preset mingw -j "$jobs"
bash tools/check-dll-tables.sh build/mingw/module/qora_dlm.dll
start=$SECONDS
ctest --preset mingw -j "$jobs" -E '^dll_tables_test$'
echo "Wine part: $((SECONDS - start)) s"
# The Windows package, by the README's command (its test ran above).
cmake --build --preset mingw --target package
echo "=== all tests passed"
