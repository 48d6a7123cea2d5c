#!/usr/bin/env bash
# The loopback benchmark's cases on the line-rate test camera, sourced by
# tools/loopback-bench.sh as root inside its own network namespace. The
# camera, qora-testcam, runs in a namespace of its own behind a veth link with
# MTU 9000 (tools/testcam-net.sh); packets of 9000 bytes.
#
# Each case runs TESTCAM_ROUNDS rounds (3); a round acquires
# rate x TESTCAM_DURATION frames (10 s) three ways for each kind of host
# array (TESTCAM_ARRAYS: fresh pages, and pages written, QORA_HOST_ARRAYS=written):
# QORA_ACQUIRE (ours), bench/aravis_direct in batches of 100 (direct) and
# bench/aravis_direct with a ring of TESTCAM_RING buffers (256) pushed back
# as they are popped (ring), in an order that alternates between rounds.
# Each round's line gives the machine's load (the 1-minute average) at its
# start. Beside each case, the ceiling of the same run: the
# test camera's own top rate (asked for 100,000 frames/s: the frames it
# counted while direct received into a written array) and a memset over
# fresh pages of the array's size. A
# case whose array would take more than 40 % of the memory available runs
# fewer frames, and says so. Cases: TESTCAM_CASES, of the form WxH@RATE, or
# WxH@RATE:loss=F[,burst=N] for a link that loses that fraction of the
# stream's packets (in runs of N), resent when asked (the camera's --loss
# and --burst).
source tools/testcam-net.sh

tc_cases=${TESTCAM_CASES:-1024x1024@262 1024x1024@525 2048x2048@131 64x64@15000 64x64@20000 256x256@5000 \
1024x1024@262:loss=0.01 1024x1024@262:loss=0.01,burst=16 256x256@2000:loss=0.05}
tc_duration=${TESTCAM_DURATION:-10}
tc_rounds=${TESTCAM_ROUNDS:-3}
tc_arrays=${TESTCAM_ARRAYS:-fresh written}
tc_ring=${TESTCAM_RING:-256}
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

load_now() {
    cut -d ' ' -f 1 /proc/loadavg
}

# One run; appends "case side array round fps cpu whole missing incomplete dropped notrising".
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
            LD_PRELOAD="$build/bench/libstream_stats.so" "$build/demo/qora_demo" \
            "$out/tc-$name.pro")
        grep -q "^PixelFormat: *Mono16$" "$log" || fail "QORA_ACQUIRE did not run in Mono16; see $log"
        ;;
    direct | ring)
        local ring=()
        [ "$side" = direct ] || ring=(--ring "$tc_ring")
        cpu=$(cpu_seconds "$log" env QORA_HOST_ARRAYS="$array" "$build/bench/aravis_direct" \
            "${ring[@]}" "$TESTCAM_ADDRESS" "$w" "$h" "$rate" "$tc_packet" "$frames")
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
    notrising=$(value_of "$log" "Frame counts that do not rise")
    [ -n "$whole" ] && [ "$whole" -gt 0 ] && [ -n "$fps" ] || fail "$side: no frames; see $log"
    echo "$name $side $array $round $fps $cpu $whole $missing $failed $((sent - ${received:-0}))" \
        "${notrising:-0}" >>"$tc_results"
}

trap 'stop_testcam; stop_fake_camera' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# The camera, started with the faults of a case (restarted when they change).
tc_faults=none
testcam_with() {
    [ "$tc_faults" = "$*" ] && return 0
    stop_testcam
    echo "=== Starting qora-testcam on $TESTCAM_ADDRESS behind a veth link with MTU 9000${*:+ ($*)}"
    start_testcam "$build/testcam/qora-testcam" "$out/testcam.log" "$@"
    tc_faults="$*"
}

available=$(awk '/^MemAvailable:/ { printf "%.0f", $2 * 1024 }' /proc/meminfo)
for c in $tc_cases; do
    [[ $c =~ ^([0-9]+)x([0-9]+)@([0-9]+)(:loss=([0-9.]+)(,burst=([0-9]+))?)?$ ]] ||
        fail "A test camera case is WxH@RATE or WxH@RATE:loss=F[,burst=N], not $c"
    w=${BASH_REMATCH[1]} h=${BASH_REMATCH[2]} rate=${BASH_REMATCH[3]}
    loss=${BASH_REMATCH[5]} burst=${BASH_REMATCH[7]}
    name="${w}x${h}-${rate}" faults=()
    if [ -n "$loss" ]; then
        name+="-loss$loss" faults=(--loss "$loss")
        [ -z "$burst" ] || name+="-burst$burst" faults+=(--burst "$burst")
    fi
    testcam_with "${faults[@]}"
    frame_bytes=$((w * h * 2)) frames=$((rate * tc_duration))
    fit=$((available * 4 / 10 / frame_bytes))
    if ((frames > fit)); then
        echo "    (the array of $frames frames would take more than 40 % of the memory available:" \
            "$fit frames)"
        frames=$fit
    fi
    echo "=== Test camera: $w x $h Mono16, $rate frames per second asked, packets of $tc_packet" \
        "bytes: $tc_rounds rounds of $frames frames ($(awk -v f="$frames" -v r="$rate" \
        'BEGIN { printf "%.1f", f / r }') s), arrays: $tc_arrays"
    for ((r = 1; r <= tc_rounds; r++)); do
        if ((r % 2)); then order="ours direct ring"; else order="ring direct ours"; fi
        load=$(load_now)
        echo "$name load - $r $load" >>"$tc_results"
        for array in $tc_arrays; do
            for side in $order; do tc_run "$name" "$side" "$array" "$r" "$w" "$h" "$rate" "$frames"; done
        done
        awk -v n="$name" -v r="$r" -v avg="$load" '$1 == n && $4 == r && $2 != "load" {
            printf "  round %d (load %s) %-6s %-7s %9.2f frames/s %7.3f ms CPU/frame %5d missing %5d incomplete %6d packets dropped %d counts not rising\n",
                r, avg, $2, $3, $5, 1000 * $6 / $7, $8, $9, $10, $11 }' "$tc_results"
    done
    # The ceiling, in the same run (TESTCAM_CEILING=0 leaves it out).
    [ "${TESTCAM_CEILING:-1}" != 0 ] || continue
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
awk -v arrays="$tc_arrays" '
function median(list, n,   i, j, t, a) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
$2 == "ceiling" { top[$1] = $3; fill[$1] = $4; bytes[$1] = $5; next }
$2 == "load" { loads[$1] = loads[$1] " " $5; next }
{
    k = $1 SUBSEP $3
    fps[k, $2] = fps[k, $2] " " $5; cpf[k, $2, $4] = $6 / $7
    missing[k, $2] += $8; incomplete[k, $2] += $9; dropped[k, $2] += $10; notrising[k, $2] += $11
    frames[k, $2] += $7 + $8 + $9
    if ($4 > rounds[$1]) rounds[$1] = $4
    if (!($1 in seen)) { seen[$1] = 1; names[++cases] = $1 }
}
END {
    na = split(arrays, arr, " ")
    split("ours direct ring", sides, " ")
    for (c = 1; c <= cases; c++) {
        n = names[c]
        split(n, p, "-")
        printf "%s Mono16, %s frames/s asked%s%s, packets of 9000 bytes over veth MTU 9000 (medians of %d rounds; load%s)\n",
            p[1], p[2], p[3] ? ", " p[3] : "", p[4] ? " " p[4] : "", rounds[n], loads[n]
        ok = 1
        for (a = 1; a <= na; a++) {
            k = n SUBSEP arr[a]
            printf "  %-7s array %22s %10s %10s %10s\n", arr[a], "ours", "direct", "ring", "ours/direct"
            line = sprintf("  %-30s", "Frames per second")
            for (s = 1; s <= 3; s++) line = line sprintf(" %10.2f", median(fps[k, sides[s]]))
            print line
            lo = ""; ld = ""; lg = ""; lr = ""
            for (r = 1; r <= rounds[n]; r++) {
                lo = lo " " cpf[k, "ours", r]; ld = ld " " cpf[k, "direct", r]; lg = lg " " cpf[k, "ring", r]
                lr = lr " " (cpf[k, "direct", r] > 0 ? cpf[k, "ours", r] / cpf[k, "direct", r] : 0)
            }
            ratio = median(lr)
            printf "  %-30s %10.3f %10.3f %10.3f %10.3f\n", "CPU ms per frame", 1000 * median(lo), 1000 * median(ld), 1000 * median(lg), ratio
            split("missing incomplete dropped notrising", rows, " ")
            split("Frames missing (all rounds)|Frames incomplete (all)|Packets dropped (all)|Counts not rising (all)", labels, "|")
            for (i = 1; i <= 4; i++) {
                line = sprintf("  %-30s", labels[i])
                for (s = 1; s <= 3; s++) {
                    v = rows[i] == "missing" ? missing[k, sides[s]] : rows[i] == "incomplete" ? incomplete[k, sides[s]] : \
                        rows[i] == "dropped" ? dropped[k, sides[s]] : notrising[k, sides[s]]
                    line = line sprintf(" %10d", v)
                }
                print line
            }
            lostOurs = missing[k, "ours"] + incomplete[k, "ours"]
            lostRing = missing[k, "ring"] + incomplete[k, "ring"]
            if (ratio > 1.05 || notrising[k, "ours"] > 0 || lostOurs > lostRing + 0.001 * frames[k, "ours"]) ok = 0
        }
        if (n in top) printf "  Ceiling: the test camera at its top, %.0f frames/s (%.2f GB/s of pixels); a memset over fresh pages, %.2f GB/s (%.0f frames/s)\n",
            top[n], top[n] * bytes[n] / 1e9, fill[n], (bytes[n] > 0 ? fill[n] * 1e9 / bytes[n] : 0)
        printf "  Goal (no count that does not rise; missing + incomplete at most the ring'"'"'s + 0.1 %% of the frames; CPU per frame <= 1.05x direct): %s\n\n", ok ? "met" : "missed"
    }
}' "$tc_results"
cat <<TEXT
Frames per second: from the camera's time stamps of the first and last whole
frame. CPU: the whole process each, user and system, start-up and the making
of the array included. Frames missing: the gaps in the frame counts of the
whole frames. Counts not rising: records of frames that arrived whose frame
count (other than 0) is not above the one before, a record that names
another frame. Packets dropped: those the camera sent during the run that the
stream did not receive (StatPacketsReceived, printed by bench/stream_stats
preloaded; direct's n_received_packets), so
dropped by the kernel on the way, or on a lossy link by the camera before
it resent them. Ratio: ours' CPU per frame over direct's in batches, the
median of the rounds' ratios. Load: the 1-minute load average at the start
of each round.
Every run's figures: $tc_results
TEXT
