#!/usr/bin/env bash
# The GDL stage of the test command: the installed module in GDL, a host we
# did not write, against Aravis's fake GigE Vision camera on 127.0.0.1 (in a
# network namespace of its own when run as root). Each example runs
# unchanged in a fresh GDL session and must end without an error; then
# session.pro checks in GDL itself what the routines hand back. Given the
# test camera (qora-testcam), wide.pro then checks the signed 64-bit
# attributes against it, serving our own description in the fake camera's
# place. Fails on a FAIL, an unexpected error or GDL not ending cleanly (a
# crash included).
# Usage: run.sh <gdl> <installed module directory> <reference_frame tool> [<qora-testcam>]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
[ $# -eq 3 ] || [ $# -eq 4 ] ||
    { echo "usage: $0 <gdl> <module directory> <reference_frame tool> [<qora-testcam>]" >&2; exit 2; }
gdl=$(command -v "$1") || { echo "no gdl program at $1" >&2; exit 1; }
[[ $gdl == /* ]] || gdl=$PWD/$gdl
dir=$(cd "$2" && pwd)
reference=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
[ -f "$dir/qora_dlm.dlm" ] && [ -f "$dir/qora_dlm.so" ] || { echo "no module in $dir" >&2; exit 1; }
[ -x "$reference" ] || { echo "no reference_frame tool at $3" >&2; exit 1; }
testcam=${4:-}
[ -z "$testcam" ] || [ -x "$testcam" ] || { echo "no test camera at $4" >&2; exit 1; }

source "$root/tools/fake-camera.sh"
start=$SECONDS
work=$(mktemp -d)
netns= camera=
cleanup() {
    if [ -n "$camera" ]; then
        kill "$camera" 2>/dev/null || true
        wait "$camera" 2>/dev/null || true
    fi
    [ -z "$netns" ] || ip netns del "$netns" 2>/dev/null || true
    rm -rf "$work"
}

# The fake camera, and how to run a program where it can be reached.
inside=()
if [ "$(id -u)" -eq 0 ]; then
    trap cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    netns=qora-gdl-$$
    ip netns add "$netns"
    ip -n "$netns" link set lo up
    inside=(ip netns exec "$netns")
    "${inside[@]}" arv-fake-gv-camera-0.8 -i 127.0.0.1 -s GV01 >"$work/camera.log" 2>&1 &
    camera=$!
    for ((i = 0; i < 100; i++)); do
        fake_camera_port_bound "${inside[@]}" && break
        kill -0 "$camera" 2>/dev/null || break
        sleep 0.05
    done
    fake_camera_port_bound "${inside[@]}" ||
        { echo "the fake camera did not come up:" >&2; cat "$work/camera.log" >&2; exit 1; }
else
    echo "(not root: the fake camera runs on this machine's 127.0.0.1, under the tests' lock)"
    start_fake_camera "$work/camera.log"
    trap 'stop_fake_camera; cleanup' EXIT
fi

# gdl with the module directory on its module path and nothing of the
# caller's start-up, in the scratch directory (GDL also loads every module
# description file in its working directory). GDL's SPAWN refuses to start a
# program, even with /NOSHELL, when SHELL is not set, as in a bare CI job.
# A session still running after two minutes hangs: it is stopped, with
# status 124.
run_gdl() {
    (cd "$work" && timeout -k 5 120 "${inside[@]}" env -u GDL_STARTUP -u IDL_STARTUP \
        SHELL="${SHELL:-/bin/sh}" \
        GDL_DLM_PATH="$dir" QORA_TEST_DIR="$here" QORA_REFERENCE_FRAME="$reference" \
        QORA_SCRATCH="$work" "$gdl" -quiet "$@")
}

failed=0
fail() {
    echo "FAIL: $1"
    sed 's/^/    | /' "$2"
    failed=1
}

# The examples, each a main program run with .run; a statement that stops
# with an error shows as "% Execution halted" and in !ERROR_STATE.
for example in "$root"/examples/*.pro; do
    name=$(basename "$example")
    log=$work/${name%.pro}.log
    t=$SECONDS rc=0
    printf '.run %s\nprint, "QORA_GDL_END", !error_state.code\nexit\n' "$example" |
        run_gdl >"$log" 2>&1 || rc=$?
    if [ $rc -ne 0 ]; then
        fail "$name: gdl ended with status $rc" "$log"
    elif ! grep -q '^Loaded DLM: QORA_DLM' "$log"; then
        fail "$name: GDL did not load the module from $dir (has this GDL module support?)" "$log"
    elif ! grep -q '^% Compiled module: \$MAIN\$\.' "$log" || grep -q 'Execution halted' "$log" ||
        ! grep -Eq '^QORA_GDL_END +0$' "$log"; then
        fail "$name: it stopped with an error" "$log"
    else
        echo "PASS: $name ran without error ($((SECONDS - t)) s)"
    fi
done

# A session typed at the prompt: every check passes, the one planned error
# is the only one and printed its text, and the session reaches its end line
# and exits cleanly.
# Usage: check_session <file.pro> <end line> <planned error line>
check_session() {
    local pro=$1 end=$2 planned=$3
    local name log checks passed t=$SECONDS rc=0
    name=$(basename "$pro")
    log=$work/${name%.pro}.log
    run_gdl <"$pro" >"$log" 2>&1 || rc=$?
    grep -E '^(PASS|FAIL): ' "$log" || true
    checks=$(grep -c '^qora_check,' "$pro")
    passed=$(grep -c '^PASS: ' "$log" || true)
    if [ $rc -ne 0 ]; then
        fail "$name: gdl ended with status $rc" "$log"
    elif grep -q '^FAIL: ' "$log"; then
        fail "$name: a check failed" "$log"
    elif [ "$passed" -ne "$checks" ] || ! grep -qx "$end" "$log"; then
        fail "$name: $passed of $checks checks passed, or it did not reach its end" "$log"
    elif [ "$(grep -c 'Execution halted' "$log")" -ne 1 ] ||
        [ "$(grep -cx "$planned" "$log")" -ne 1 ]; then
        fail "$name: an error other than the planned one, or the planned one not printed" "$log"
    else
        echo "PASS: $name, $checks checks ($((SECONDS - t)) s)"
    fi
}
check_session "$here/session.pro" 'SESSION END' '% Attribute NoSuchAttribute does not exist'

# The 64-bit attributes: the test camera in the fake camera's place, on its
# address and port (in the namespace, or under the lock this script holds).
if [ -n "$testcam" ]; then
    if [ -n "$netns" ]; then
        kill "$camera" 2>/dev/null || true
        wait "$camera" 2>/dev/null || true
    else
        stop_fake_camera
    fi
    # "Signed" holds -5, "Wide" 2^40 + 1, the count without a range 5.
    "${inside[@]}" "$testcam" -i 127.0.0.1 -g "$root/tests/aravis/descriptions_rules.xml" \
        --poke 0x10000=0xFFFFFFFB --poke 0x10010=0x100 --poke 0x10014=1 --poke 0x10064=5 \
        >"$work/testcam.log" 2>&1 &
    camera=$!
    [ -n "$netns" ] || fake_camera_pid=$camera
    for ((i = 0; i < 100; i++)); do
        fake_camera_port_bound "${inside[@]}" && break
        kill -0 "$camera" 2>/dev/null || break
        sleep 0.05
    done
    if fake_camera_port_bound "${inside[@]}"; then
        check_session "$here/wide.pro" 'WIDE END' '% PvAttrInt64Set error'
    else
        fail "the test camera did not come up" "$work/testcam.log"
    fi
else
    echo "(no test camera given: the 64-bit session is skipped)"
fi

echo "GDL stage: $((SECONDS - start)) s"
exit $failed
