// A queued frame's life (frames.cpp), one state moved by one function:
//
//   Queued --own buffer pushed--> Active ---arrived---> Done
//     |                             \--stream off---> Error
//     +--takes a spare's frame--> Spare ----arrived---> Done
//                                   \--stream off---> Error
//
// Done: the camera's frame arrived for it, whole or not (its status tells).
// Error: it ended without one (cancelled, camera lost, stream stopped); the
// stream held no buffer of it any more when it was forced there. Either is
// final: the frame is handed back in queue order once every frame before it
// is. Any other move is refused, loudly.
#pragma once

#include "camera/pvapi.h"

#include <cstdint>

typedef struct _ArvBuffer ArvBuffer;

namespace pvaravis {

// What arrived for a frame: the descriptor's fields as the camera's buffer
// tells them (descriptor.h). Kept apart from the frame queued for it.
struct Arrival {
    tPvErr status = ePvErrSuccess;
    uint32_t imageSize = 0, width = 0, height = 0, x = 0, y = 0;
    uint32_t format = 0, bitDepth = 0, bayer = 0, frameCount = 0;
    uint64_t timestamp = 0;
};

enum class Life { Queued, Active, Spare, Done, Error };

// How a frame was handed back, as a wait reports it.
enum class Outcome { Queued, Done, Lost, Cancelled, Stopped };

// A queued frame, from its queue call until it is handed back.
struct Frame {
    uint64_t number = 0; // frames of the camera queued before it
    tPvFrame *frame = nullptr;
    tPvFrameCallback callback = nullptr;
    uint8_t *data = nullptr; // the caller's buffer, as queued
    uint32_t size = 0;
    Life life = Life::Queued;
    ArvBuffer *buffer = nullptr; // Active: its own buffer, which the stream holds
    int spare = -1;              // Spare: the spare whose frame it takes
    Outcome outcome = Outcome::Queued;
    Arrival result; // Done or Error
};

// What the library tells its Aravis buffers by (their user data): the number
// of the queued frame whose own memory a buffer is, or the index of a spare.
inline void *frameTag(uint64_t number) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(number << 1));
}
inline void *spareTag(size_t index) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(index << 1 | 1));
}
// Whether the tag is a frame's (its number) or a spare's (its index).
inline bool tagged(const void *tag, bool spare, uint64_t *value) {
    auto bits = reinterpret_cast<uintptr_t>(tag);
    *value = bits >> 1;
    return (bits & 1) == (spare ? 1u : 0u);
}

// Whether the frame's result is known: it is handed back once every earlier
// frame is.
inline bool settled(const Frame &f) {
    return f.life == Life::Done || f.life == Life::Error;
}

// The one move of a frame's life. Done takes what arrived; Error takes the
// outcome (Lost, Cancelled or Stopped) and gives the status that tells it.
// False, with a line on standard error, for a move its life does not allow,
// which leaves the frame as it was.
bool moveFrame(Frame &f, Life to);
bool frameArrived(Frame &f, const Arrival &arrival);
bool frameFailed(Frame &f, Outcome outcome);

} // namespace pvaravis
