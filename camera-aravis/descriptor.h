// A finished Aravis buffer as the frame descriptor tells it (descriptor.cpp):
// what Aravis says of the buffer, read through the getters it answers for
// that buffer, and the pure translation of that into the descriptor's fields.
// The translation needs no stream and no thread, so that a fuzz target
// drives it with whatever a leader, a trailer and the packets may hold.
#pragma once

#include "frames.h"

#include <cstddef>
#include <cstdint>

namespace pvaravis {

// What the camera was set to send when its capture started: the geometry of
// a frame that arrived only in part.
struct Geometry {
    uint32_t width = 0, height = 0, x = 0, y = 0;
    uint32_t pixelFormat = 0; // GenICam's code; 0 when not known
    uint64_t payload = 0;     // bytes of a frame
    double rate = 0;          // frames a second the camera is set to; 0 when not known
    double hold = 0;          // seconds Aravis may hold frames back behind one awaiting resends
};

// What Aravis says of a finished buffer: its status and payload type, the
// bytes it received, the leader's time stamp and frame id, and, only where
// Aravis hands them out (`image`), the first part's region, padding and
// pixel format as the leader gave them.
struct BufferFacts {
    uint32_t status = 0;      // ArvBufferStatus
    uint32_t payloadType = 0; // ArvBufferPayloadType
    uint64_t frameId = 0;
    uint64_t timestamp = 0;
    size_t received = 0;
    bool image = false;
    int32_t x = 0, y = 0, width = 0, height = 0, padX = 0, padY = 0;
    uint32_t pixelFormat = 0;
};

BufferFacts factsOf(ArvBuffer *buffer);

// The frame count of frame ids as they come: GigE Vision ids of 16 bits run
// from 1 to 65535 and start again at 1, and the count keeps rising across
// that; a frame that never got its leader (id 0) has count 0.
struct FrameIds {
    uint64_t base = 0, last = 0;
    uint32_t countOf(uint64_t id);
};

// What arrived, as the descriptor tells it. A frame that arrived in part has
// its status, size and time stamp, and the camera's own geometry and format;
// `cut` when Aravis took it for complete, but its packets held less than its
// image.
Arrival describe(const BufferFacts &facts, const Geometry &camera, bool *cut);

// The descriptor's fields from what arrived (or not) for it.
void fillDescriptor(tPvFrame *frame, const Arrival &arrival);

} // namespace pvaravis
