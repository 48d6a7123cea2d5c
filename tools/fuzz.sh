#!/usr/bin/env bash
# Builds the fuzz targets (preset fuzz: clang, AddressSanitizer +
# UndefinedBehaviorSanitizer, libFuzzer): the module (module_fuzz), the
# camera library's readers of what a device sends (replies_fuzz) and its
# translation of a finished buffer into a frame descriptor (descriptor_fuzz).
# Runs their kept inputs (tests/fuzz/corpus, tests/fuzz/replies_corpus,
# tests/fuzz/descriptor_corpus) once each, then fuzzes for the given seconds
# (default 60), three quarters of them the module, growing the corpora kept
# in build/fuzz/corpus, build/fuzz/replies_corpus and
# build/fuzz/descriptor_corpus. An input that fails is written to
# build/fuzz/artifacts/ and fails the command; it reads back with
# QORA_FUZZ_TRACE=1 build/fuzz/tests/fuzz/module_fuzz <file> (or
# build/fuzz/tests/fuzz/replies_fuzz <file>, descriptor_fuzz <file>).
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
cmake --build "$dir" -j "$(nproc)" --target module_fuzz replies_fuzz descriptor_fuzz
ctest --test-dir "$dir" --output-on-failure

# fuzz <target> <seconds> <grown corpus> <kept corpus>
fuzz() {
    local target=$1 time=$2 grown=$dir/$3 kept=$PWD/tests/fuzz/$4
    mkdir -p "$grown" "$dir/artifacts"
    local fuzzer=("$PWD/$dir/tests/fuzz/$target" -max_total_time="$time" -timeout=10
                  -len_control=0 -max_len=1024 -print_final_stats=1
                  -artifact_prefix="$PWD/$dir/artifacts/" "$PWD/$grown" "$kept")
    if [ "$fuzz_jobs" -gt 1 ]; then
        # Each process logs to fuzz-<n>.log in the artifacts directory.
        (cd "$dir/artifacts" && "${fuzzer[@]}" -jobs="$fuzz_jobs" -workers="$fuzz_jobs")
    else
        local log=$dir/artifacts/$target.log
        if ! "${fuzzer[@]}" >"$log" 2>&1; then
            tail -n 80 "$log"
            echo "fuzz: $target failed after $((SECONDS - start)) s (log: $log)"
            exit 1
        fi
        grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::peak_rss_mb)' \
            "$log" || true
    fi
    echo "fuzz: $target, corpus $(find "$grown" -type f | wc -l) inputs"
}
readers=$((seconds / 4 > 0 ? seconds / 4 : 1))
replies=$((readers / 2 > 0 ? readers / 2 : 1))
fuzz module_fuzz $((seconds - readers > 0 ? seconds - readers : 1)) corpus corpus
fuzz replies_fuzz "$replies" replies_corpus replies_corpus
fuzz descriptor_fuzz $((readers - replies > 0 ? readers - replies : 1)) descriptor_corpus descriptor_corpus
echo "fuzz: $((SECONDS - start)) s"
