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
    // Frames that arrived for a queued frame, whole and not; frames the
    // camera sent that no queued frame took (gaps in the frame counts);
    // frames ended unarrived when the stream stopped.
    uint64_t completed = 0, failures = 0, skipped = 0, stopped = 0;
    uint64_t received = 0, missing = 0, requested = 0, resent = 0; // Aravis's, of packets
    uint64_t dropped = 0; // datagrams the stream's socket dropped (filter.h), or overran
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
