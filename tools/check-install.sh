#!/usr/bin/env bash
# Checks an installed directory as a user takes it (after
# `cmake --install <build> --prefix <prefix>`):
#  - <prefix>/qora_dlm/ holds exactly qora_dlm.so, qora_dlm.dlm and
#    libPvAPI.so, the camera library on Aravis;
#  - the module binds the libPvAPI.so beside it, also once the directory is
#    moved elsewhere as a whole;
#  - given the script runner (prorun), a session through the stand-in host
#    with that directory alone (no build tree, no LD_LIBRARY_PATH) lists
#    Aravis's fake camera on 127.0.0.1, opens it, acquires 10 frames with
#    their records (statuses 0, frame counts one up each) and closes it,
#    while the dynamic loader shows the installed libPvAPI.so is the one in
#    use. The fake camera runs under the lock of tools/fake-camera.sh.
# Usage: tools/check-install.sh <prefix> [<prorun>]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prefix=$(cd "$1" && pwd) prorun=${2:-}
dir=$prefix/qora_dlm
# The installed directory alone.
unset LD_LIBRARY_PATH LD_PRELOAD

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
# (Output is read whole before it is searched: grep -q would stop reading
# early, and the writer's broken pipe fail the pipeline.)
binds_beside() { # whether directory $1's module binds $1/libPvAPI.so, as ldd says
    grep -q "^[[:space:]]*libPvAPI.so => $1/libPvAPI.so " <<<"$(ldd "$1/qora_dlm.so")"
}

[ "$(cd "$dir" && ls | sort | tr '\n' ' ')" = "libPvAPI.so qora_dlm.dlm qora_dlm.so " ] ||
    fail "$dir holds: $(ls "$dir" | tr '\n' ' ')"
cmp -s "$dir/qora_dlm.dlm" "$root/qora_dlm/module/qora_dlm.dlm" || fail "$dir/qora_dlm.dlm differs"
binds_beside "$dir" || fail "the installed module does not bind the library beside it: $(ldd "$dir/qora_dlm.so")"
# The camera library on Aravis, not the stand-in one.
grep -q "libaravis-0.8" <<<"$(ldd "$dir/libPvAPI.so")" || fail "$dir/libPvAPI.so is not built on Aravis"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/moved"
cp -a "$dir" "$work/moved/"
binds_beside "$work/moved/qora_dlm" ||
    fail "the moved module does not bind the library beside it: $(ldd "$work/moved/qora_dlm/qora_dlm.so")"
echo "installed: $(cd "$dir" && ls | tr '\n' ' ')($(du -sk "$dir" | cut -f1) KiB), binding the libPvAPI.so beside it"
[ -n "$prorun" ] || exit 0

cat >"$work/session.pro" <<'EOF'
cams = QORA_LIST()
cam = cams[0].IPADDRESS
QORA_OPEN, cam
n = 10
img = QORA_ACQUIRE(cam, n, info)
help, img
print, 'records:', n_elements(info)
print, 'non-zero statuses:', long(total(info.STATUS ne 0))
steps = info[1:*].FRAMECOUNT - info[0:n-2].FRAMECOUNT
print, 'frame count steps:', min(steps), max(steps)
QORA_CLOSE, cam
EOF

source "$root/tools/fake-camera.sh"
if ! start_fake_camera "$work/fake-camera.log"; then
    cat "$work/fake-camera.log" >&2 || true
    rm -rf "$work"
    exit 1
fi
trap 'stop_fake_camera; rm -rf "$work"' EXIT

# No --camera-library: nothing is loaded before the module, which binds the
# camera library itself, as in the host.
status=0
LD_DEBUG=libs "$prorun" --module "$dir/qora_dlm.so" "$work/session.pro" \
    >"$work/out" 2>"$work/err" || status=$?
show() {
    echo "--- session output:" >&2
    cat "$work/out" >&2
    echo "--- runner errors (loader lines left out):" >&2
    grep -v "^ *[0-9]*:" "$work/err" >&2 || true
}
[ $status -eq 0 ] || { show; fail "the session ended with status $status"; }

# The loader looked for libPvAPI.so along the module's own run path and
# started the installed one, and no other.
grep -q "search path=$dir[:/].*(RUNPATH from file $dir/qora_dlm.so)" \
    <<<"$(grep -A1 "find library=libPvAPI.so " "$work/err")" ||
    { show; fail "libPvAPI.so was not looked up along the module's run path"; }
inits=$(grep -o "calling init: .*libPvAPI.so$" "$work/err" | sed 's/calling init: //' | sort -u)
[ "$inits" = "$dir/libPvAPI.so" ] || { show; fail "libPvAPI.so in use: ${inits:-none}"; }

expected=$(
    cat <<EOF
% QORA_LIST:  1 camera detected
% Camera not in pool
% PacketSize is 8228
% PixelFormat set to Mono16
% Get width/height done = [512:512]
% Allocated 10 frames of 524288 bytes each
% PvCaptureStart done
% CaptureQueueClear done
IMG             INT       = Array[512, 512, 10]
% Camera close done
EOF
)
while IFS= read -r line; do
    grep -qxF -- "$line" "$work/out" || { show; fail "missing from the session: $line"; }
done <<<"$expected"
grep -qE '^% QORA_LIST:  GV01 \[ID [0-9]+\] \[Name [^]]*\] \[IP 127\.0\.0\.1\]$' "$work/out" ||
    { show; fail "the fake camera was not listed"; }
grep -qE '^records: +10$' "$work/out" || { show; fail "not 10 frame records"; }
grep -qE '^non-zero statuses: +0$' "$work/out" || { show; fail "frames with a non-zero status"; }
grep -qE '^frame count steps: +1 +1$' "$work/out" || { show; fail "frame counts not one up each"; }
echo "session with $dir alone: fake camera listed, opened, 10 frames acquired (statuses 0," \
    "frame counts one up each), closed; in use: $inits"
