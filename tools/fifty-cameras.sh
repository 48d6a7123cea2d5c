#!/usr/bin/env bash
# Fifty cameras, the pool's capacity, and one more: 51 fake GigE Vision
# cameras, each in a network namespace of its own behind a veth pair, driven
# through the module in the stand-in host. Opens 50, acquires 10 frames from
# each in turn, tries the 51st open and closes all, printing the time of each
# step and the frames missing. The network test program does the work (its
# disabled case DISABLED_FiftyCameras) and takes its network down when it
# ends, also when interrupted; the whole run is bounded to 10 minutes.
# Needs root. Not part of the test command.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
need_packages "${BASE_PACKAGES[@]}"
if [ "$(id -u)" -ne 0 ]; then
    echo "fifty-cameras: needs root, to make network namespaces" >&2
    exit 1
fi

cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)" --target network_test >/dev/null
cd build/native/tests/aravis
exec timeout 600 ./network_test --gtest_also_run_disabled_tests \
    --gtest_filter='Network.DISABLED_FiftyCameras'
