#!/usr/bin/env bash
# qora-testcam, the line-rate test camera, in a network namespace of its own,
# joined to the script's namespace by a veth pair with MTU 9000: 192.0.2.1 on
# the script's side, 192.0.2.2 the camera's. For a benchmark that runs as root
# in its own namespace (tools/private-net.sh); the camera's namespace is named
# after that one, with "-cam"; stop_testcam takes it down (the caller's trap
# on EXIT runs it).
# Usage: source tools/testcam-net.sh; start_testcam PROGRAM LOG [OPTION...]
TESTCAM_ADDRESS=192.0.2.2
TESTCAM_LINK=qtc0 # the script's side of the link
testcam_ns=
testcam_pid=

stop_testcam() {
    if [ -n "$testcam_pid" ]; then
        kill "$testcam_pid" 2>/dev/null || true
        wait "$testcam_pid" 2>/dev/null || true
        testcam_pid=
    fi
    if [ -n "$testcam_ns" ]; then
        # The link goes with the namespace, but only some time later: taken
        # down here first, so that a camera started next can make its own.
        ip link del "$TESTCAM_LINK" 2>/dev/null || true
        ip netns del "$testcam_ns" 2>/dev/null || true
        testcam_ns=
        local i
        for ((i = 0; i < 50; i++)); do
            ip link show "$TESTCAM_LINK" >/dev/null 2>&1 || break
            sleep 0.1
        done
    fi
}

start_testcam() {
    local program=$1 log=$2 i
    shift 2
    [ -n "${FAKE_CAMERA_PRIVATE_NET:-}" ] || {
        echo "The test camera runs only in a network namespace of the script's own (root)." >&2
        return 1
    }
    testcam_ns="$FAKE_CAMERA_PRIVATE_NET-cam"
    ip netns add "$testcam_ns"
    ip link add "$TESTCAM_LINK" mtu 9000 type veth peer name qtc1 mtu 9000
    ip link set qtc1 netns "$testcam_ns"
    ip addr add 192.0.2.1/24 dev "$TESTCAM_LINK"
    ip link set "$TESTCAM_LINK" up
    ip netns exec "$testcam_ns" ip link set lo up
    # One packet per segment, so that a packet socket here sees each one.
    ip netns exec "$testcam_ns" ip link set qtc1 gso_max_segs 1 up
    ip netns exec "$testcam_ns" ip addr add "$TESTCAM_ADDRESS/24" dev qtc1
    ip netns exec "$testcam_ns" "$program" -i "$TESTCAM_ADDRESS" "$@" >"$log" 2>&1 &
    testcam_pid=$!
    # Up once it answers a register read on its control port.
    for ((i = 0; i < 50; i++)); do
        if ! kill -0 "$testcam_pid" 2>/dev/null; then
            testcam_pid=
            echo "qora-testcam exited; see $log" >&2
            return 1
        fi
        arv-tool-0.8 -a "$TESTCAM_ADDRESS" control DeviceModelName >/dev/null 2>&1 && return 0
        sleep 0.2
    done
    echo "qora-testcam did not answer; see $log" >&2
    return 1
}
