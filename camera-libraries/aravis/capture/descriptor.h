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
    double exposure = 0;      // seconds; 0 when not known
    bool triggered = false;   // frames wait for a trigger other than the camera's clock
};

// The bytes of the image the geometry describes, its lines in whole bytes;
// 0 when its size or format is not known.
uint64_t imageBytes(const Geometry &camera);
// Whether a frame's payload size agrees with the image: it holds the image
// (packed to the bit at least), and no more than its lines in whole bytes;
// with chunk data after the image, no more than twice that and a MiB. True
// where the image is not known.
bool payloadAgrees(const Geometry &camera, bool chunks);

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
// that. A frame whose id Aravis does not know (0: no packet of it told) has
// count 0, and so has one whose count would not rise above the last: that
// count is another frame's.
struct FrameIds {
    uint64_t base = 0, last = 0;
    uint32_t lastCount = 0;
    uint32_t countOf(uint64_t id);
};

// What arrived, as the descriptor tells it. A frame that arrived in part, or
// that Aravis took for complete though its packets held less than its image,
// has its status, size and time stamp, and the camera's own geometry and
// format. A buffer Aravis handed back untouched is a frame that failed.
Arrival describe(const BufferFacts &facts, const Geometry &camera);

// The descriptor's fields from what arrived (or not) for it.
void fillDescriptor(tPvFrame *frame, const Arrival &arrival);

} // namespace pvaravis
