#!/usr/bin/env bash
# The scale benchmark: one QORA_ACQUIRE of FRAMES frames of WIDTH x HEIGHT
# (default 4096 of 1024 x 1024 Mono16, an 8 GiB array) from Aravis's fake
# GigE Vision camera, through the module with the Aravis camera library in
# the stand-in host (bench/scale_acquire). Prints the frames that arrived and
# went missing, the time, and the peak resident memory of the process against
# the array plus the records (goal: at most 1.01 times, 0 frames missing).
#
# Settings, from the environment: WIDTH, HEIGHT, FRAMES, RATE (frames per
# second asked, default 100), PACKET (8228). It refuses to start when the
# machine has less memory available than the array, the records and 1 GiB.
# As root it runs in a network namespace of its own (see
# tools/private-net.sh). Logs go to build/release/scale-bench/.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."
source tools/deps.sh
need_packages "${BASE_PACKAGES[@]}"
source tools/private-net.sh
source tools/fake-camera.sh

build=build/release
out=$build/scale-bench
width=${WIDTH:-1024}
height=${HEIGHT:-1024}
frames=${FRAMES:-4096}
rate=${RATE:-100}
packet=${PACKET:-8228}

if [ -z "${FAKE_CAMERA_PRIVATE_NET:-}" ]; then
    echo "=== Building in $build"
    cmake --preset release >/dev/null
    cmake --build "$build" -j "$(nproc)" --target scale_acquire >/dev/null
    need_kb=$(((width * height * 2 * frames + 44 * frames) / 1024 + 1024 * 1024))
    have_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
    if [ "$have_kb" -lt "$need_kb" ]; then
        echo "Not enough memory: $((have_kb / 1024)) MiB available, $((need_kb / 1024)) MiB" \
            "needed (the array, the records and 1 GiB)." >&2
        exit 1
    fi
fi
in_private_net scale "$self" "$@"
mkdir -p "$out"

echo "=== Starting Aravis's fake GigE Vision camera on $FAKE_CAMERA_ADDRESS"
start_fake_camera "$out/fake-camera.log"
echo "=== QORA_ACQUIRE of $frames frames of $width x $height, $rate frames per second asked," \
    "packets of $packet bytes"
"$build/bench/scale_acquire" "$FAKE_CAMERA_ADDRESS" "$width" "$height" "$rate" "$packet" \
    "$frames" | tee "$out/scale.log"
