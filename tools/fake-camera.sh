#!/usr/bin/env bash
# Aravis's fake GigE Vision camera (arv-fake-gv-camera-0.8) on 127.0.0.1, for
# the demo and the loopback benchmark. It runs under the lock that the tests
# take for it, as its control port serves one camera at a time, and stops
# when the script that started it exits, also when that one is interrupted.
# In a network namespace of its own (FAKE_CAMERA_PRIVATE_NET set, as
# tools/private-net.sh sets it) the port is the script's alone: no lock.
# Usage: source tools/fake-camera.sh; start_fake_camera logfile
FAKE_CAMERA_ADDRESS=127.0.0.1
FAKE_CAMERA_LOCK=/tmp/qora-fake-gv-camera.lock
fake_camera_pid=

# Whether something listens on UDP 127.0.0.1:3956, the control port: a
# socket with that local address (second column; the third is the remote one).
# Arguments, if any, are a command that runs the look-up elsewhere, as
# "ip netns exec NAME" in a network namespace.
fake_camera_port_bound() {
    "$@" awk '$2 == "0100007F:0F74" { found = 1 } END { exit !found }' /proc/net/udp
}

stop_fake_camera() {
    if [ -n "$fake_camera_pid" ]; then
        kill "$fake_camera_pid" 2>/dev/null || true
        wait "$fake_camera_pid" 2>/dev/null || true
        fake_camera_pid=
    fi
}

# Held until this script and the camera have both exited.
take_fake_camera_lock() {
    [ -e "$FAKE_CAMERA_LOCK" ] || (umask 0 && : >"$FAKE_CAMERA_LOCK")
    exec {fake_camera_lock_fd}<"$FAKE_CAMERA_LOCK"
    if ! flock -n "$fake_camera_lock_fd"; then
        echo "Waiting for the fake camera's port, which a test is using..."
        if ! flock -w 240 "$fake_camera_lock_fd"; then
            echo "The fake camera's port stayed in use." >&2
            return 1
        fi
    fi
}

start_fake_camera() {
    local log=$1 i
    trap stop_fake_camera EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    [ -n "${FAKE_CAMERA_PRIVATE_NET:-}" ] || take_fake_camera_lock || return 1
    for ((i = 0; i < 300; i++)); do fake_camera_port_bound || break; sleep 0.1; done
    if fake_camera_port_bound; then
        echo "Something already listens on $FAKE_CAMERA_ADDRESS:3956." >&2
        return 1
    fi
    arv-fake-gv-camera-0.8 -i "$FAKE_CAMERA_ADDRESS" -s GV01 >"$log" 2>&1 &
    fake_camera_pid=$!
    for ((i = 0; i < 100; i++)); do
        fake_camera_port_bound && return 0
        if ! kill -0 "$fake_camera_pid" 2>/dev/null; then
            wait "$fake_camera_pid" || true
            fake_camera_pid=
            echo "arv-fake-gv-camera-0.8 exited; see $log" >&2
            return 1
        fi
        sleep 0.05
    done
    echo "The fake camera did not come up; see $log" >&2
    return 1
}
