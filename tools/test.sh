#!/usr/bin/env bash
# Runs every test: the native build, the AddressSanitizer + UndefinedBehavior-
# Sanitizer build and the ThreadSanitizer build, a minute of fuzzing, a short
# run under valgrind's memcheck, then the 32-bit Windows DLL: its export and
# import tables, and the suite as Windows programs under Wine.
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
