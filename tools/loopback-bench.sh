#!/usr/bin/env bash
# The loopback benchmark: frames from Aravis's fake GigE Vision camera on
# 127.0.0.1, acquired in one run through QORA_ACQUIRE (the module with the
# Aravis camera library, in the stand-in host) and through Aravis's own
# arv-camera-test-0.8, at the same size, pixel format (Mono16), frame rate and
# packet size, for about as many frames. Prints frames per second, CPU seconds
# per frame and frames missing for both, with their ratios (ours / theirs).
#
# Settings, from the environment: WIDTH, HEIGHT (pixels), RATE (frames per
# second asked of the camera), DURATION (seconds), PACKET (bytes).
#
# Both sides size their socket receive buffer themselves: arv-camera-test with
# -a (Aravis's automatic size, one frame's payload), the camera library at a
# few frames. Packets of 1400 bytes, Aravis's default, are the default here:
# with one payload of buffer, larger packets overflow it on loopback and many
# of arv-camera-test's frames fail.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
need_packages "${BASE_PACKAGES[@]}" libpng-dev
source tools/fake-camera.sh

width=${WIDTH:-512}
height=${HEIGHT:-512}
rate=${RATE:-100}
duration=${DURATION:-4}
packet=${PACKET:-1400}
frames=$((rate * duration))

build=build/native
echo "=== Building in $build"
cmake --preset native >/dev/null
cmake --build "$build" -j "$(nproc)" --target qora_dlm pvaravis qora_demo >/dev/null
out=$build/loopback-bench
mkdir -p "$out"

# Runs a command with its output into a file; prints the CPU seconds (user and
# system) it took, as bash's `times` reports them for the children of the
# subshell that runs it.
cpu_seconds() {
    local log=$1
    shift
    ( "$@" >"$log" 2>&1 || echo "exit status $?" >>"$log"; times ) | tail -n 1 |
        awk '{ s = 0; for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); s += t[1] * 60 + t[2] } printf "%.3f", s }'
}
# The number after "name = " (arv-camera-test) or "name: " (qora_demo) in a log.
value_of() {
    sed -n "s/^$2 *[=:] *\([0-9.]*\).*/\1/p" "$1" | head -n 1
}

echo "=== Starting Aravis's fake GigE Vision camera on $FAKE_CAMERA_ADDRESS"
start_fake_camera "$out/fake-camera.log"

echo "=== $width x $height Mono16, $rate frames per second asked, packets of $packet bytes"
cat >"$out/acquire.pro" <<PRO
cam = '$FAKE_CAMERA_ADDRESS'
QORA_OPEN, cam
QORA_SET_ATTRIBUTE, cam, 'Width', ${width}UL
QORA_SET_ATTRIBUTE, cam, 'Height', ${height}UL
QORA_SET_ATTRIBUTE, cam, 'PacketSize', ${packet}UL
QORA_SET_ATTRIBUTE, cam, 'AcquisitionFrameRate', ${rate}.0
img = QORA_ACQUIRE(cam, $frames, info)
print, "PacketSize: ", QORA_GET_ATTRIBUTE(cam, "PacketSize")
print, "PixelFormat: ", QORA_GET_ATTRIBUTE(cam, "PixelFormat")
QORA_CLOSE, cam
PRO
echo "QORA_ACQUIRE: $frames frames ($out/acquire.log)"
ours_cpu=$(cpu_seconds "$out/acquire.log" "$build/tools/demo/qora_demo" "$out/acquire.pro")
echo "arv-camera-test-0.8: $duration s ($out/arv-camera-test.log)"
theirs_cpu=$(cpu_seconds "$out/arv-camera-test.log" arv-camera-test-0.8 -n "$FAKE_CAMERA_ADDRESS" \
    -w "$width" -h "$height" --features "PixelFormat=Mono16" -f "$rate" -i "$packet" -a \
    --no-packet-socket --duration "$duration")

ours_log=$out/acquire.log theirs_log=$out/arv-camera-test.log
ours_packet=$(value_of "$ours_log" PacketSize)
theirs_packet=$(value_of "$theirs_log" "gv packet size")
if [ "$ours_packet" != "$packet" ] || [ "$theirs_packet" != "$packet" ] ||
    ! grep -q "^PixelFormat: *Mono16$" "$ours_log"; then
    echo "The two did not run with the settings asked: packets of ${ours_packet:-?} and" \
        "${theirs_packet:-?} bytes; see $ours_log and $theirs_log" >&2
    exit 1
fi
ours_frames=$(sed -n 's/^Statuses: \([0-9]*\) zero.*/\1/p' "$ours_log")
ours_failed=$(sed -n 's/^Statuses: .*, \([0-9]*\) non-zero.*/\1/p' "$ours_log")
ours_rate=$(value_of "$ours_log" "Frame rate from the time stamps")
ours_missing=$(value_of "$ours_log" "Frames missing from the frame counts")
theirs_frames=$(value_of "$theirs_log" n_completed_buffers)
theirs_failed=$(value_of "$theirs_log" n_failures)
theirs_missing=$(awk -F= '/^n_(failures|underruns|missing_frames) /{ s += $2 } END { print s + 0 }' \
    "$theirs_log")
if [ -z "$ours_frames" ] || [ -z "$ours_rate" ] || [ -z "$theirs_frames" ] ||
    [ "$ours_frames" -eq 0 ] || [ "$theirs_frames" -eq 0 ]; then
    echo "No frames to compare; see $ours_log and $theirs_log" >&2
    exit 1
fi

echo
awk -v of="$ours_frames" -v or="$ours_rate" -v oc="$ours_cpu" -v om="$ours_missing" \
    -v ofail="$ours_failed" -v tfail="$theirs_failed" -v tf="$theirs_frames" -v tc="$theirs_cpu" -v tm="$theirs_missing" \
    -v d="$duration" 'function ratio(a, b) { return b > 0 ? sprintf("%.2f", a / b) : (a == b ? "equal" : "-") }
    BEGIN {
        tr = tf / d
        printf "%-36s %14s %16s %10s\n", "", "QORA_ACQUIRE", "arv-camera-test", "ours/theirs"
        printf "%-36s %14d %16d\n", "Frames received whole", of, tf
        printf "%-36s %14.2f %16.2f %10s\n", "Frames per second", or, tr, ratio(or, tr)
        printf "%-36s %14.3f %16.3f %10s\n", "CPU seconds (user + system)", oc, tc, ratio(oc, tc)
        printf "%-36s %14.6f %16.6f %10s\n", "CPU seconds per frame", oc / of, tc / tf, ratio(oc / of, tc / tf)
        printf "%-36s %14d %16d %10s\n", "Frames missing", om, tm, ratio(om, tm)
        printf "%-36s %14d %16d %10s\n", "Frames that arrived incomplete", ofail, tfail, ratio(ofail, tfail)
    }'
cat <<TEXT

Frames per second: QORA_ACQUIRE's from the camera's time stamps (nanoseconds)
of the first and last whole frame; arv-camera-test's its frames completed over
its $duration s. CPU seconds: the whole process each, start-up included.
Frames missing: frames the camera sent that did not arrive whole. QORA_ACQUIRE's:
the gaps in the frame counts of the whole frames (frames that arrived incomplete,
with a non-zero status, are gaps too); arv-camera-test's: its failed, underrun
and missing frames (the failed ones arrived incomplete).
TEXT
