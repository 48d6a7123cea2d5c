#!/usr/bin/env bash
# Builds the release preset and runs the acquisition benchmark, which prints
# the module's overhead against a direct loop over the camera library, its
# ratio to the floor of two passes over the array (two memsets) and the peak
# memory against the image array. The stand-in camera writes its frames at
# memory speed there.
# Arguments go to the benchmark (e.g. --benchmark_filter=Overhead).
# BENCH_BUILD_DIR: another build directory; BENCH_CPU: a CPU to run it on.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
need_packages "${BASE_PACKAGES[@]}"

dir=${BENCH_BUILD_DIR:-build/release}
cmake --preset release -B "$dir" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target acquire_bench
run=("$dir/bench/acquire_bench" "$@")
if [ -n "${BENCH_CPU:-}" ]; then run=(taskset -c "$BENCH_CPU" "${run[@]}"); fi
"${run[@]}"
