#!/usr/bin/env bash
# The loopback benchmark's cases on the line-rate test camera, sourced by
# tools/loopback-bench.sh as root inside its own network namespace. The
# camera, qora-testcam, runs in a namespace of its own behind a veth link with
# MTU 9000 (tools/testcam-net.sh); packets of 9000 bytes.
#
# Each case runs TESTCAM_ROUNDS rounds (3); a round acquires
# rate x TESTCAM_DURATION frames (10 s) four times: QORA_ACQUIRE (ours) and
# bench/aravis_direct (direct), each with the host's array of fresh pages and
# with one whose pages were written (QORA_HOST_ARRAYS=written), ours and direct
# in alternating order. Beside each case, the ceiling of the same run: the
# test camera's own top rate (asked for 100,000 frames/s: the frames it
# counted while direct received into a written array) and a memset over
# fresh pages of the array's size. A
# case whose array would take more than 40 % of the memory available runs
# fewer frames, and says so. Cases: TESTCAM_CASES, of the form WxH@RATE.
source tools/testcam-net.sh

tc_cases=${TESTCAM_CASES:-1024x1024@262 1024x1024@525 2048x2048@131 64x64@20000 256x256@5000}
tc_duration=${TESTCAM_DURATION:-10}
tc_rounds=${TESTCAM_ROUNDS:-3}
tc_packet=9000
tc_results=$out/testcam-results.txt
: >"$tc_results"

# Packets the camera's side of the link has sent so far, less one answer
# for each control command this side has sent (every UDP datagram sent from
# here is one): the stream packets sent, give or take a few ARP packets.
stream_packets() {
    local sent commands
    sent=$(ip netns exec "$testcam_ns" cat /sys/class/net/qtc1/statistics/tx_packets)
    commands=$(awk '/^Udp:/ { if (!n) { for (i = 1; i <= NF; i++) if ($i == "OutDatagrams") f = i; n = 1 } else print $f }' \
        /proc/net/snmp)
    echo $((sent - commands))
}

# One run; appends "case side array round fps cpu whole missing incomplete dropped".
# Dropped: the packets the camera sent during the run that the stream did not
# receive (the kernel dropped them: a full ring or socket buffer).
tc_run() {
    local name=$1 side=$2 array=$3 round=$4 w=$5 h=$6 rate=$7 frames=$8
    local log=$out/tc-$name-$side-$array-$round.log cpu whole failed fps missing sent received
    sent=$(stream_packets)
    case $side in
    ours)
        session_pro "$out/tc-$name.pro" "$TESTCAM_ADDRESS" "$w" "$h" "$tc_packet" "$rate" "$frames"
        cpu=$(cpu_seconds "$log" env QORA_HOST_ARRAYS="$array" \
            LD_PRELOAD="$build/bench/libstream_stats.so" "$build/tools/demo/qora_demo" \
            "$out/tc-$name.pro")
        grep -q "^PixelFormat: *Mono16$" "$log" || fail "QORA_ACQUIRE did not run in Mono16; see $log"
        ;;
    direct)
        cpu=$(cpu_seconds "$log" env QORA_HOST_ARRAYS="$array" "$build/bench/aravis_direct" \
            "$TESTCAM_ADDRESS" "$w" "$h" "$rate" "$tc_packet" "$frames")
        ;;
    esac
    sent=$(($(stream_packets) - sent))
    received=$(value_of "$log" "Packets received")
    [ "$(value_of "$log" PacketSize)" = "$tc_packet" ] ||
        fail "$side ran with packets of other than $tc_packet bytes; see $log"
    whole=$(sed -n 's/^Frames whole: \([0-9]*\) .*/\1/p' "$log")
    failed=$(sed -n 's/^Frames whole: .*, arrived incomplete: \([0-9]*\) .*/\1/p' "$log")
    fps=$(value_of "$log" "Frame rate from the time stamps")
    missing=$(value_of "$log" "Frames missing from the frame counts")
    [ -n "$whole" ] && [ "$whole" -gt 0 ] && [ -n "$fps" ] || fail "$side: no frames; see $log"
    echo "$name $side $array $round $fps $cpu $whole $missing $failed $((sent - ${received:-0}))" \
        >>"$tc_results"
}

echo "=== Starting qora-testcam on $TESTCAM_ADDRESS behind a veth link with MTU 9000"
trap 'stop_testcam; stop_fake_camera' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
start_testcam "$build/tools/testcam/qora-testcam" "$out/testcam.log"

available=$(awk '/^MemAvailable:/ { printf "%.0f", $2 * 1024 }' /proc/meminfo)
for c in $tc_cases; do
    [[ $c =~ ^([0-9]+)x([0-9]+)@([0-9]+)$ ]] || fail "A test camera case is WxH@RATE, not $c"
    w=${BASH_REMATCH[1]} h=${BASH_REMATCH[2]} rate=${BASH_REMATCH[3]}
    name="${w}x${h}-${rate}" frame_bytes=$((w * h * 2)) frames=$((rate * tc_duration))
    fit=$((available * 4 / 10 / frame_bytes))
    if ((frames > fit)); then
        echo "    (the array of $frames frames would take more than 40 % of the memory available:" \
            "$fit frames)"
        frames=$fit
    fi
    echo "=== Test camera: $w x $h Mono16, $rate frames per second asked, packets of $tc_packet" \
        "bytes: $tc_rounds rounds of $frames frames ($(awk -v f="$frames" -v r="$rate" \
        'BEGIN { printf "%.1f", f / r }') s), fresh and written arrays"
    for ((r = 1; r <= tc_rounds; r++)); do
        if ((r % 2)); then order="ours direct"; else order="direct ours"; fi
        for array in fresh written; do
            for side in $order; do tc_run "$name" "$side" "$array" "$r" "$w" "$h" "$rate" "$frames"; done
        done
        awk -v n="$name" -v r="$r" '$1 == n && $4 == r {
            printf "  round %d %-6s %-7s %9.2f frames/s %7.3f ms CPU/frame %5d missing %5d incomplete %6d packets dropped\n",
                r, $2, $3, $5, 1000 * $6 / $7, $8, $9, $10 }' "$tc_results"
    done
    # The ceiling, in the same run.
    top_log=$out/tc-$name-top.log
    QORA_HOST_ARRAYS=written "$build/bench/aravis_direct" "$TESTCAM_ADDRESS" "$w" "$h" 100000 \
        "$tc_packet" "$frames" >"$top_log" 2>&1 || true
    # The camera's rate: the frames it counted from the first whole one
    # received to the last, whether received or not, over their time.
    top=$(awk '/^Frame rate from the time stamps:/ { fps = $7 }
        /^Frames whole:/ { whole = $3 }
        /^Frames missing from the frame counts:/ { missing = $7 }
        END { if (whole > 0) printf "%.2f", fps * (whole + missing) / whole; else print 0 }' "$top_log")
    fill=$("$build/bench/fresh_memset" $((frames * frame_bytes)) | sed -n 's/.*: \([0-9.]*\) GB\/s/\1/p')
    echo "$name ceiling ${top:-0} ${fill:-0} $frame_bytes" >>"$tc_results"
done

echo
awk '
function median(list, n,   i, j, t, a) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
$2 == "ceiling" { top[$1] = $3; fill[$1] = $4; bytes[$1] = $5; next }
{
    k = $1 SUBSEP $3
    fps[k, $2] = fps[k, $2] " " $5; cpf[k, $2, $4] = $6 / $7
    missing[k, $2] += $8; incomplete[k, $2] += $9; dropped[k, $2] += $10
    if ($4 > rounds[$1]) rounds[$1] = $4
    if (!($1 in seen)) { seen[$1] = 1; names[++cases] = $1 }
}
END {
    for (c = 1; c <= cases; c++) {
        n = names[c]
        split(n, p, "-")
        printf "%s Mono16, %s frames/s asked, packets of 9000 bytes over veth MTU 9000 (medians of %d rounds)\n", p[1], p[2], rounds[n]
        printf "  %-30s %10s %10s %8s %10s %10s %8s\n", "", "ours", "direct", "ratio", "ours", "direct", "ratio"
        printf "  %-30s %-30s %-30s\n", "", "      fresh array", "      written array"
        line = sprintf("  %-30s", "Frames per second")
        for (a = 1; a <= 2; a++) {
            k = n SUBSEP (a == 1 ? "fresh" : "written")
            o = median(fps[k, "ours"]); d = median(fps[k, "direct"])
            line = line sprintf(" %10.2f %10.2f %8.3f", o, d, d > 0 ? o / d : 0)
        }
        print line
        line = sprintf("  %-30s", "CPU ms per frame")
        for (a = 1; a <= 2; a++) {
            k = n SUBSEP (a == 1 ? "fresh" : "written")
            lo = ""; ld = ""; lr = ""
            for (r = 1; r <= rounds[n]; r++) {
                lo = lo " " cpf[k, "ours", r]; ld = ld " " cpf[k, "direct", r]
                lr = lr " " (cpf[k, "direct", r] > 0 ? cpf[k, "ours", r] / cpf[k, "direct", r] : 0)
            }
            ratio[a] = median(lr)
            line = line sprintf(" %10.3f %10.3f %8.3f", 1000 * median(lo), 1000 * median(ld), ratio[a])
        }
        print line
        ok = ratio[1] <= 1.05 && ratio[2] <= 1.05
        split("missing incomplete dropped", rows, " ")
        split("Frames missing (all rounds)|Frames incomplete (all)|Packets dropped (all)", labels, "|")
        for (i = 1; i <= 3; i++) {
            line = sprintf("  %-30s", labels[i])
            for (a = 1; a <= 2; a++) {
                k = n SUBSEP (a == 1 ? "fresh" : "written")
                v = rows[i] == "missing" ? missing[k, "ours"] : rows[i] == "incomplete" ? incomplete[k, "ours"] : dropped[k, "ours"]
                w = rows[i] == "missing" ? missing[k, "direct"] : rows[i] == "incomplete" ? incomplete[k, "direct"] : dropped[k, "direct"]
                if (i <= 2 && v > 0) ok = 0
                line = line sprintf(" %10d %10d %8s", v, w, "")
            }
            print line
        }
        printf "  Ceiling: the test camera at its top, %.0f frames/s (%.2f GB/s of pixels); a memset over fresh pages, %.2f GB/s (%.0f frames/s)\n",
            top[n], top[n] * bytes[n] / 1e9, fill[n], (bytes[n] > 0 ? fill[n] * 1e9 / bytes[n] : 0)
        printf "  Goal (0 missing and 0 incomplete on both arrays, CPU per frame <= 1.05x direct): %s\n\n", ok ? "met" : "missed"
    }
}' "$tc_results"
cat <<TEXT
Frames per second: from the camera's time stamps of the first and last whole
frame. CPU: the whole process each, user and system, start-up and the making
of the array included. Frames missing: the gaps in the frame counts of the
whole frames. Packets dropped: those the camera sent during the run that the
stream did not receive (StatPacketsReceived, printed by bench/stream_stats
preloaded; direct's n_received_packets), so
dropped by the kernel on the way. Ratios: ours over direct; CPU's is the
median of the rounds' ratios.
Every run's figures: $tc_results
TEXT
