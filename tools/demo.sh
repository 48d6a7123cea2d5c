#!/usr/bin/env bash
# The main job, a demo session: installs what is missing, builds the module,
# the Aravis camera library and the demo tool, starts Aravis's fake GigE
# Vision camera on 127.0.0.1, and runs examples/demo.pro through the module
# in the stand-in host, printing the session as the host prints it. Then it
# sums up the frames the script acquired and draws six of them into a PNG.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
need_packages "${BASE_PACKAGES[@]}" libpng-dev
source tools/fake-camera.sh

build=build/native
echo "=== Building in $build"
cmake --preset native >/dev/null
cmake --build "$build" -j "$(nproc)" --target qora_dlm pvaravis prorun qora_demo >/dev/null
mkdir -p "$build/demo"

echo "=== Starting Aravis's fake GigE Vision camera on $FAKE_CAMERA_ADDRESS"
start_fake_camera "$build/demo/fake-camera.log"

echo "=== Session: examples/demo.pro"
"$build/demo/qora_demo" --png "$build/demo/frames.png" examples/demo.pro
