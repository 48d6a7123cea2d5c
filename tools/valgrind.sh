#!/usr/bin/env bash
# Runs the test programs of the Linux build (the native preset: optimised,
# not sanitized) under valgrind's memcheck. A memory error, a leak (definite,
# indirect or possible) or a failing test fails the command. Programs the
# tests start are checked too, system programs are not.
# Usage: tools/valgrind.sh [all|short]
#   all    every test program, error paths included; the Aravis ones one at a
#          time, as they share the fake camera's port
#   short  the module's tests through the stand-in host (the test command's stage)
# VALGRIND_BUILD_DIR: another build directory (default build/native).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
need_packages "${BASE_PACKAGES[@]}" valgrind

mode=${1:-all}
dir=${VALGRIND_BUILD_DIR:-build/native}
jobs=$(nproc)
start=$SECONDS

cmake --preset native -B "$dir" >/dev/null
cmake --build "$dir" -j "$jobs"

short=(module_test pool_test open_close_test attributes_test list_test acquire_test
       bad_input_test soak_test)
parallel=()
serial=()
case "$mode" in
short)
    for name in "${short[@]}"; do parallel+=("$dir/tests/$name"); done
    ;;
all)
    while IFS= read -r program; do
        if [[ "$program" == */aravis/* ]]; then serial+=("$program"); else parallel+=("$program"); fi
    done < <(find "$dir/tests" -type f -executable -name '*_test' | sort)
    ;;
*)
    echo "usage: $0 [all|short]" >&2
    exit 2
    ;;
esac

logs=$dir/valgrind
rm -rf "$logs"
mkdir -p "$logs"
memcheck=(valgrind -q --tool=memcheck --error-exitcode=99
          --leak-check=full --show-leak-kinds=definite,indirect,possible
          --errors-for-leak-kinds=definite,indirect,possible
          --suppressions="$PWD/tools/valgrind.supp"
          --trace-children=yes --trace-children-skip='/usr/*,/bin/*' --child-silent-after-fork=yes)

# Runs one program from its own directory, as ctest does; its log and
# result go to $logs.
run_one() {
    local program=$1 name
    name=$(basename "$program")
    local t0=$SECONDS
    if (cd "$(dirname "$program")" && timeout 900 "${memcheck[@]}" "./$name") >"$logs/$name.log" 2>&1; then
        echo "ok   $name ($((SECONDS - t0)) s)"
    else
        echo "FAIL $name ($((SECONDS - t0)) s), log: $logs/$name.log"
        touch "$logs/$name.failed"
    fi
}

for program in "${parallel[@]}"; do
    [ -x "$program" ] || { echo "FAIL $program: not built"; touch "$logs/missing.failed"; continue; }
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    run_one "$program" &
done
wait
for program in "${serial[@]}"; do run_one "$program"; done

failed=$(find "$logs" -name '*.failed' | wc -l)
for f in "$logs"/*.failed; do
    [ -e "$f" ] || continue
    log=${f%.failed}.log
    [ -f "$log" ] && { echo "--- $log"; tail -n 60 "$log"; }
done
echo "valgrind $mode: $((${#parallel[@]} + ${#serial[@]})) programs, $failed failed, $((SECONDS - start)) s"
[ "$failed" -eq 0 ]
