#!/usr/bin/env bash
# The loopback benchmark: frames from Aravis's fake GigE Vision camera on
# 127.0.0.1 acquired three ways in one run, at the same size, pixel format
# (Mono16), frame rate and packet size:
#   ours    QORA_ACQUIRE, the module with the Aravis camera library in the
#           stand-in host (qora_demo running a script);
#   direct  bench/aravis_direct, the same work straight on Aravis: one
#           zero-filled array, its slices as Aravis buffers, batches of 100;
#   arv     Aravis's own arv-camera-test-0.8, which recycles a few buffers:
#           a second reference.
# Each case runs ROUNDS rounds, ours and direct in alternating order, so
# that the load of a shared machine weighs on both alike; the ratios are the
# medians of the rounds' ratios. Printed: frames per second, CPU per frame
# (each whole process, start-up included) and frames missing.
#
# Settings, from the environment: CASES, cases of the form WxH@RATE/PACKET
# (default "512x512@400/1400 512x512@400/8228 1024x1024@200/8228"), or one
# case from WIDTH, HEIGHT, RATE and PACKET; DURATION, seconds per run (4);
# ROUNDS (5). As root it runs in a network namespace of its own (see
# tools/private-net.sh). Logs go to build/release/loopback-bench/.
#
# As root it then runs the cases of the line-rate test camera, qora-testcam,
# over a veth link with MTU 9000 (tools/loopback-testcam.sh says what they
# measure). CAMERAS chooses: "fake", "testcam" or both (the default).
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."
source tools/deps.sh
need_packages "${BASE_PACKAGES[@]}" gawk
# Every awk program here runs sandboxed: a `>` meant as a comparison in a
# print is then an error, not a file written where the benchmark runs.
awk() { gawk --sandbox "$@"; }
source tools/private-net.sh
source tools/fake-camera.sh

build=build/release
out=$build/loopback-bench
if [ -z "${FAKE_CAMERA_PRIVATE_NET:-}" ]; then
    echo "=== Building in $build"
    cmake --preset release >/dev/null
    cmake --build "$build" -j "$(nproc)" --target qora_dlm pvaravis qora_demo aravis_direct \
        qora-testcam fresh_memset stream_stats >/dev/null
    rm -rf "$out"
fi
in_private_net loopback "$self" "$@"
mkdir -p "$out"

if [ -n "${WIDTH:-}${HEIGHT:-}${RATE:-}${PACKET:-}" ]; then
    cases="${WIDTH:-512}x${HEIGHT:-512}@${RATE:-400}/${PACKET:-1400}"
else
    cases=${CASES:-512x512@400/1400 512x512@400/8228 1024x1024@200/8228}
fi
cameras=${CAMERAS:-fake testcam}
duration=${DURATION:-4}
rounds=${ROUNDS:-5}
results=$out/results.txt
: >"$results"

# Runs a command with its output into a file; prints the CPU seconds (user and
# system) it took, as bash's `times` reports them for the children of the
# subshell that runs it (to the millisecond).
cpu_seconds() {
    local log=$1
    shift
    ( "$@" >"$log" 2>&1 || echo "exit status $?" >>"$log"; times ) | tail -n 1 |
        awk '{ s = 0; for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); s += t[1] * 60 + t[2] } printf "%.3f", s }'
}
# The number after "name = " (arv-camera-test) or "name: " (the others) in a log.
value_of() {
    sed -n "s/^$2 *[=:] *\([0-9.]*\).*/\1/p" "$1" | head -n 1
}
fail() {
    echo "$*" >&2
    exit 1
}
# UDP datagrams that the system dropped for a full socket receive buffer, in
# this network namespace (a receiver that fell behind).
udp_drops() {
    awk '/^Udp:/ { if (!n) { for (i = 1; i <= NF; i++) if ($i == "RcvbufErrors") f = i; n = 1 } else print $f }' \
        /proc/net/snmp
}

# The session of one acquisition through the module: FILE ADDRESS W H PACKET RATE FRAMES.
session_pro() {
    cat >"$1" <<PRO
cam = '$2'
QORA_OPEN, cam
QORA_SET_ATTRIBUTE, cam, 'Width', ${3}UL
QORA_SET_ATTRIBUTE, cam, 'Height', ${4}UL
QORA_SET_ATTRIBUTE, cam, 'PacketSize', ${5}UL
QORA_SET_ATTRIBUTE, cam, 'AcquisitionFrameRate', ${6}.0
img = QORA_ACQUIRE(cam, $7, info)
print, "PacketSize: ", QORA_GET_ATTRIBUTE(cam, "PacketSize")
print, "PixelFormat: ", QORA_GET_ATTRIBUTE(cam, "PixelFormat")
QORA_CLOSE, cam
PRO
}

# One run of one side; appends "case side round fps cpu frames missing incomplete drops".
run_side() {
    local name=$1 side=$2 round=$3 w=$4 h=$5 rate=$6 packet=$7 frames=$8
    local log=$out/$name-$side-$round.log cpu packet_seen whole failed fps missing drops
    drops=$(udp_drops)
    case $side in
    ours)
        session_pro "$out/$name.pro" "$FAKE_CAMERA_ADDRESS" "$w" "$h" "$packet" "$rate" "$frames"
        cpu=$(cpu_seconds "$log" "$build/demo/qora_demo" "$out/$name.pro")
        grep -q "^PixelFormat: *Mono16$" "$log" || fail "QORA_ACQUIRE did not run in Mono16; see $log"
        ;;
    direct)
        cpu=$(cpu_seconds "$log" "$build/bench/aravis_direct" "$FAKE_CAMERA_ADDRESS" "$w" "$h" \
            "$rate" "$packet" "$frames")
        ;;
    arv)
        cpu=$(cpu_seconds "$log" arv-camera-test-0.8 -n "$FAKE_CAMERA_ADDRESS" -w "$w" -h "$h" \
            --features "PixelFormat=Mono16" -f "$rate" -i "$packet" -a --no-packet-socket \
            --duration "$duration")
        ;;
    esac
    drops=$(($(udp_drops) - drops))
    if [ "$side" = arv ]; then
        packet_seen=$(value_of "$log" "gv packet size")
        whole=$(value_of "$log" n_completed_buffers)
        failed=$(value_of "$log" n_failures)
        missing=$(awk -F= '/^n_(failures|underruns|missing_frames) /{ s += $2 } END { print s + 0 }' "$log")
        fps=$(awk -v n="${whole:-0}" -v d="$duration" 'BEGIN { printf "%.2f", n / d }')
    else
        packet_seen=$(value_of "$log" PacketSize)
        whole=$(sed -n 's/^Frames whole: \([0-9]*\) .*/\1/p' "$log")
        failed=$(sed -n 's/^Frames whole: .*, arrived incomplete: \([0-9]*\) .*/\1/p' "$log")
        fps=$(value_of "$log" "Frame rate from the time stamps")
        missing=$(value_of "$log" "Frames missing from the frame counts")
    fi
    [ "$packet_seen" = "$packet" ] ||
        fail "$side ran with packets of ${packet_seen:-?} bytes, not $packet; see $log"
    [ -n "$whole" ] && [ "$whole" -gt 0 ] && [ -n "$fps" ] || fail "$side: no frames; see $log"
    echo "$name $side $round $fps $cpu $whole $missing $failed $drops" >>"$results"
}

if [[ " $cameras " == *" fake "* ]]; then
    echo "=== Starting Aravis's fake GigE Vision camera on $FAKE_CAMERA_ADDRESS"
    start_fake_camera "$out/fake-camera.log"

    for c in $cases; do
        [[ $c =~ ^([0-9]+)x([0-9]+)@([0-9]+)/([0-9]+)$ ]] || fail "A case is WxH@RATE/PACKET, not $c"
        w=${BASH_REMATCH[1]} h=${BASH_REMATCH[2]} rate=${BASH_REMATCH[3]} packet=${BASH_REMATCH[4]}
        frames=$((rate * duration)) name="${w}x${h}-${rate}-${packet}"
        echo "=== $w x $h Mono16, $rate frames per second asked, packets of $packet bytes:" \
            "$rounds rounds of $frames frames ($duration s)"
        for ((r = 1; r <= rounds; r++)); do
            if ((r % 2)); then order="ours direct arv"; else order="arv direct ours"; fi
            for side in $order; do run_side "$name" "$side" "$r" "$w" "$h" "$rate" "$packet" "$frames"; done
            awk -v n="$name" -v r="$r" '$1 == n && $3 == r {
                printf "  round %d %-6s %8.2f frames/s %8.3f ms CPU/frame %4d missing %5d dropped\n", r, $2, $4, 1000 * $5 / $6, $7, $9 }' \
                "$results"
        done
    done

    echo
    awk -v rounds="$rounds" '
    function median(list, n,   i, j, t, a) {
        n = split(list, a, " ")
        for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    {
        fps[$1, $2, $3] = $4; cpf[$1, $2, $3] = $5 / $6
        missing[$1, $2] += $7; incomplete[$1, $2] += $8; drops[$1, $2] += $9
        if (!($1 in seen)) { seen[$1] = 1; names[++cases] = $1 }
    }
    END {
        met = 1
        for (k = 1; k <= cases; k++) {
            n = names[k]
            split(n, p, "-")
            printf "%s, %s frames/s asked, packets of %s bytes (medians of %d rounds)\n", p[1], p[2], p[3], rounds
            printf "  %-28s %12s %10s %10s %12s %12s\n", "", "QORA_ACQUIRE", "direct", "arv-test", "ours/direct", "ours/arv-test"
            for (s = 1; s <= 2; s++) {
                delete v; delete rd; delete ra
                for (r = 1; r <= rounds; r++) {
                    a = s == 1 ? fps[n, "ours", r] : cpf[n, "ours", r]
                    b = s == 1 ? fps[n, "direct", r] : cpf[n, "direct", r]
                    c = s == 1 ? fps[n, "arv", r] : cpf[n, "arv", r]
                    v["ours"] = v["ours"] " " a; v["direct"] = v["direct"] " " b; v["arv"] = v["arv"] " " c
                    rd[0] = rd[0] " " (b > 0 ? a / b : 0); ra[0] = ra[0] " " (c > 0 ? a / c : 0)
                }
                scale = s == 1 ? 1 : 1000
                ratio[s] = median(rd[0])
                printf "  %-28s %12.3f %10.3f %10.3f %12.3f %12.3f\n", s == 1 ? "Frames per second" : "CPU ms per frame",
                    scale * median(v["ours"]), scale * median(v["direct"]), scale * median(v["arv"]), ratio[s], median(ra[0])
            }
            printf "  %-28s %12d %10d %10d\n", "Frames missing (all rounds)", missing[n, "ours"], missing[n, "direct"], missing[n, "arv"]
            printf "  %-28s %12d %10d %10d\n", "Frames incomplete (all)", incomplete[n, "ours"], incomplete[n, "direct"], incomplete[n, "arv"]
            printf "  %-28s %12d %10d %10d\n", "UDP datagrams dropped (all)", drops[n, "ours"], drops[n, "direct"], drops[n, "arv"]
            ok = ratio[1] >= 0.98 && ratio[2] <= 1.05 && missing[n, "ours"] == 0
            met = met && ok
            printf "  Goal (frame rate >= 0.98x direct, CPU per frame <= 1.05x, 0 missing): %s\n\n", ok ? "met" : "missed"
        }
    }' "$results"
    cat <<TEXT
Frames per second: QORA_ACQUIRE's and direct's from the camera's time stamps
(nanoseconds) of the first and last whole frame; arv-camera-test's its frames
completed over its $duration s. CPU: the whole process each, user and system,
start-up included. Frames missing: frames the camera sent that did not arrive
whole: for QORA_ACQUIRE and direct the gaps in the frame counts of the whole
frames, for arv-camera-test its failed, underrun and missing frames. UDP
datagrams dropped: those the system dropped for a full socket receive buffer
during the run (the receiver fell behind); frames missing with none dropped
came while no buffer was queued, as between two batches.
arv-camera-test sizes its socket buffer to one frame's payload (-a), which
larger packets overflow on loopback; the other two to four frames.
Every run's figures: $results
TEXT
fi

if [[ " $cameras " == *" testcam "* ]]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "Skipping the test camera's cases: they build a veth link, which needs root."
    else
        source tools/loopback-testcam.sh
    fi
fi
