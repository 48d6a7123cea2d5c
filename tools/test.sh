#!/usr/bin/env bash
# Runs every test: the native build, the AddressSanitizer + UndefinedBehavior-
# Sanitizer build and the ThreadSanitizer build. Installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
need_packages "${BASE_PACKAGES[@]}"

jobs=$(nproc)
for preset in native asan tsan; do
    echo "=== $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done
echo "=== all tests passed"
