// stream_stats: preloaded into a session of the loopback benchmark
// (LD_PRELOAD), it prints the stream packets a camera received before the
// camera is closed ("Packets received: N" on standard error), which the
// module itself does not hand out: the benchmark sets them against the
// packets the camera sent, for the packets the kernel dropped on the way.
#include "camera/pvapi.h"

#include <dlfcn.h>

#include <cstdio>

extern "C" __attribute__((visibility("default"))) tPvErr PvCameraClose(tPvHandle camera) {
    using Close = tPvErr (*)(tPvHandle);
    static const auto next = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "PvCameraClose"));
    uint32_t received = 0;
    if (PvAttrUint32Get(camera, "StatPacketsReceived", &received) == ePvErrSuccess)
        std::fprintf(stderr, "Packets received: %u\n", received);
    return next ? next(camera) : ePvErrInternalFault;
}
