#!/usr/bin/env bash
# Where the system's limit keeps the stream's receive buffer below what the
# stream needs, and no packet socket bypasses it, the camera library says so,
# once a process: two acquisitions of 1024 x 1024 Mono16 from Aravis's fake
# camera (four frames want 8 MiB) without the privilege to pass the limit
# (as root, with CAP_NET_ADMIN and CAP_NET_RAW dropped). Skipped (77) where
# the limit holds them anyway.
# Usage: capped_buffer.sh <qora_demo>
set -euo pipefail
demo=$1
here=$(dirname "$0")
limit=$(cat /proc/sys/net/core/rmem_max)
if ((limit >= 8 << 20)); then
    echo "net.core.rmem_max is $limit: it does not cap the buffer; skipped"
    exit 77
fi
source "$here/../../tools/fake-camera.sh"
work=$(mktemp -d)
trap 'stop_fake_camera; rm -rf "$work"' EXIT
start_fake_camera "$work/fake-camera.log"
trap 'stop_fake_camera; rm -rf "$work"' EXIT
cat >"$work/capped.pro" <<PRO
cam = '$FAKE_CAMERA_ADDRESS'
QORA_OPEN, cam
QORA_SET_ATTRIBUTE, cam, 'Width', 1024UL
QORA_SET_ATTRIBUTE, cam, 'Height', 1024UL
QORA_SET_ATTRIBUTE, cam, 'AcquisitionFrameRate', 50.0
img = QORA_ACQUIRE(cam, 4, info)
img = QORA_ACQUIRE(cam, 4, info)
QORA_CLOSE, cam
PRO
unprivileged=()
[ "$(id -u)" -ne 0 ] || unprivileged=(setpriv --inh-caps=-all --bounding-set=-net_admin,-net_raw)
"${unprivileged[@]}" "$demo" "$work/capped.pro" >"$work/out.txt" 2>&1 || {
    cat "$work/out.txt"
    exit 1
}
said=$(grep -c "^PvAPI: the stream's receive buffer holds $((limit / 1024)) KiB, the system's limit (net.core.rmem_max); 8192 KiB would hold 4 frames and 50 ms of the stream at 50 frames a second$" "$work/out.txt" || true)
if [ "$said" != 1 ]; then
    echo "said $said times, not once:"
    cat "$work/out.txt"
    exit 1
fi
echo "said once: $(grep '^PvAPI:' "$work/out.txt")"
