// Spare buffers (spares.cpp). A frame that comes while no buffer of the caller
// is queued, as between two batches, lands in one of a few buffers of the
// library's own, which the stream holds behind the caller's buffers. The next
// frames the caller queues take them in the order the stream filled them, one
// copy each, instead of going to the stream themselves; so the caller's frames
// follow one another with none lost in between. A spare's frame that waits
// longer than the grace is dropped (a gap in the frame counts, as a frame
// without buffer is), so that a caller who queues one frame now and then gets
// a fresh one. The callers hold the capture's lock.
//
// A spare's life:
//
//   Free --fed--> Streaming --arrived--> Filled --claimed--> Taken --> Copying
//                   |    \--claimed--> Claimed --arrived--> Taken      |
//                   +--before the first queue call--> Discarded        |
//   Free <-- dropped (Filled stale or Discarded arrived), reset, copied +
#pragma once

#include "frames.h"

#include <glib-object.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

typedef struct _ArvStream ArvStream;

namespace pvaravis {

enum class SpareState { Free, Streaming, Claimed, Discarded, Filled, Taken, Copying };

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

struct Spare {
    std::unique_ptr<uint8_t[]> memory;
    // Around `memory`, made anew each time it is fed: the library's own
    // reference.
    std::unique_ptr<ArvBuffer, Unref> buffer;
    SpareState state = SpareState::Free;
    uint64_t claimant = 0; // Claimed, Taken, Copying: the number of the frame that takes it
    Arrival record;        // Filled, Taken, Copying: what arrived
    std::chrono::steady_clock::time_point arrived;
};

struct Spares {
    std::vector<Spare> pool;
    // Spares in the stream or holding a frame, in the order the stream fills
    // them: those claimed first, in the order of their claims.
    std::deque<int> line;
    uint64_t bytes = 0; // of each
    // The caller's last queue call, and the first of the run it belongs to.
    std::chrono::steady_clock::time_point lastQueue, runStart;
    bool queuedAny = false; // in this capture
};

// The spares of a capture whose frames take `payload` bytes (none for 0), at
// `rate` frames a second (0: not known).
Spares makeSpares(uint64_t payload, double rate);
// Puts every free spare into the stream, behind what it holds. The caller
// makes sure frames may flow.
void sparesFeed(Spares &spares, ArvStream *stream);
// The spare whose frame the frame numbered `number`, being queued, takes: the
// first in line that no frame has claimed (spares whose frame is older than
// the grace at frame rate `rate` are dropped first); -1 for none. Feeds the
// stream first, so that it has buffers while the caller claims spares.
int sparesClaim(Spares &spares, uint64_t number, double rate, ArvStream *stream);
// A buffer the stream handed back: when it is a spare's, keeps what arrived
// and returns the spare's index; else -1.
int spareArrived(Spares &spares, ArvBuffer *buffer, const Arrival &arrival);
// The first spare whose frame a queued frame takes (Taken), or -1.
int sparesTaken(const Spares &spares);
// A taken spare whose frame is being copied: not reset meanwhile.
void spareCopying(Spares &spares, int index);
// A taken or copied spare given back to be fed again.
void spareRelease(Spares &spares, int index);
// Drops the frames of unclaimed spares that waited longer than the grace.
void sparesDropStale(Spares &spares, double rate);
// Once the stream holds no buffer any more: the spares' frames are dropped.
void sparesReset(Spares &spares);

} // namespace pvaravis
