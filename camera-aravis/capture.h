// A camera's capture, as the library's operations use it (lifecycle.cpp,
// queue.cpp): its start and end, its frames' queue and waits, and its stream
// statistics. The capture object itself is in capture_state.h.
#pragma once

#include "camera/pvapi.h"

#include <cstdint>
#include <memory>

namespace pvaravis {

struct Camera;
struct Capture;

// The camera's one capture, made with the camera and freed with it.
std::unique_ptr<Capture> newCapture(Camera &camera);

struct StreamStats {
    uint64_t completed = 0, failures = 0, received = 0, missing = 0, requested = 0, resent = 0;
    uint64_t skipped = 0;                     // frames the camera sent that no queued frame took
    uint64_t cut = 0;                         // frames Aravis counted complete that came cut short
    uint64_t spareWhole = 0, spareFailed = 0; // frames of spares that no queued frame took
    uint64_t forced = 0; // frames the stream still held at its stop, ended unarrived
    float rate = 0;
};

// A capture's life. One thread ends a capture; others wait for that end.
tPvErr captureStart(Camera &camera);
tPvErr captureEnd(Camera &camera);
// For closing: no capture starts any more, and the capture is asked to end.
void beginClose(Camera &camera);
// Then: waits for that end, and with `join` for its completion thread.
void finishCapture(Camera &camera, bool join);

// A capture's frames.
tPvErr queueFrame(Camera &camera, tPvFrame *frame, tPvFrameCallback callback);
tPvErr queueClear(Camera &camera);
tPvErr waitForFrame(Camera &camera, tPvFrame *frame, uint32_t timeout);
StreamStats currentStats(Camera &camera);

} // namespace pvaravis
