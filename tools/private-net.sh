#!/usr/bin/env bash
# Runs a benchmark script again inside a network namespace of its own, with
# its loopback up, when run as root: nothing else on the machine's loopback
# (a test's fake camera, another run) shares its packets or the camera's
# port. The namespace is named NETNS_TAG-what-PID (NETNS_TAG "qora" unless
# set) and is deleted when the script ends, also on failure or interruption.
# Not root: the script runs where it is, on the machine's loopback.
# Usage: source tools/private-net.sh; in_private_net what script args...
# (returns at once inside the namespace, or without root; exits otherwise).
in_private_net() {
    local what=$1
    shift
    [ -n "${FAKE_CAMERA_PRIVATE_NET:-}" ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Not root: running on the machine's loopback, which other programs may share."
        return 0
    fi
    private_net_name="${NETNS_TAG:-qora}-$what-$$"
    ip netns add "$private_net_name"
    trap 'ip netns del "$private_net_name" 2>/dev/null || true' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    ip netns exec "$private_net_name" ip link set lo up
    echo "=== In network namespace $private_net_name"
    local status=0
    FAKE_CAMERA_PRIVATE_NET=$private_net_name ip netns exec "$private_net_name" bash "$@" ||
        status=$?
    exit "$status"
}
