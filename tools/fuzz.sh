#!/usr/bin/env bash
# Builds the fuzz target (preset fuzz: clang, AddressSanitizer +
# UndefinedBehaviorSanitizer, libFuzzer), runs the inputs that once found
# faults (tests/fuzz/corpus) once each, then fuzzes for the given seconds
# (default 60), growing the corpus kept in build/fuzz/corpus. An input that
# fails is written to build/fuzz/artifacts/ and fails the command; it reads
# back with QORA_FUZZ_TRACE=1 build/fuzz/tests/fuzz/module_fuzz <file>.
# Usage: tools/fuzz.sh [seconds]
# FUZZ_JOBS: fuzz in that many processes at once (default 1).
# FUZZ_BUILD_DIR: another build directory (default build/fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
need_packages "${BASE_PACKAGES[@]}" clang libclang-rt-14-dev

seconds=${1:-60}
fuzz_jobs=${FUZZ_JOBS:-1}
dir=${FUZZ_BUILD_DIR:-build/fuzz}
start=$SECONDS

cmake --preset fuzz -B "$dir" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target module_fuzz
ctest --test-dir "$dir" --output-on-failure

mkdir -p "$dir/corpus" "$dir/artifacts"
fuzzer=("$PWD/$dir/tests/fuzz/module_fuzz" -max_total_time="$seconds" -timeout=10
        -len_control=0 -max_len=1024 -print_final_stats=1
        -artifact_prefix="$PWD/$dir/artifacts/" "$PWD/$dir/corpus" "$PWD/tests/fuzz/corpus")
if [ "$fuzz_jobs" -gt 1 ]; then
    # Each process logs to fuzz-<n>.log in the artifacts directory.
    (cd "$dir/artifacts" && "${fuzzer[@]}" -jobs="$fuzz_jobs" -workers="$fuzz_jobs")
else
    log=$dir/artifacts/fuzz.log
    if ! "${fuzzer[@]}" >"$log" 2>&1; then
        tail -n 80 "$log"
        echo "fuzz: failed after $((SECONDS - start)) s (log: $log)"
        exit 1
    fi
    grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || true
fi
echo "fuzz: $((SECONDS - start)) s, corpus $(find "$dir/corpus" -type f | wc -l) inputs"
