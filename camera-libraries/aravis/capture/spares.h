// Spare buffers (spares.cpp). A frame that comes while no buffer of the caller
// is queued, as between two batches, lands in one of the library's own
// buffers, which the stream holds behind the caller's buffers. The next
// frames the caller queues take them in the order the stream filled them, one
// copy each, instead of going to the stream themselves; so the caller's frames
// follow one another with none lost in between. The spares cover a span of
// time at the camera's frame rate (a caller held up, the frames behind one
// that waits for resent packets), in no more memory than a share of what the
// caller has queued frames of, within a fixed cap; only a reserve of them is
// in the stream beyond its other buffers, topped up as frames come. A spare's
// frame that waits longer than the grace is dropped (a gap in the frame
// counts, as a frame without buffer is), so that a caller who queues one
// frame now and then gets a fresh one. The callers hold the capture's lock.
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
#include <mutex>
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
    std::deque<Spare> pool; // grows; its spares stay where they are
    std::vector<int> free;  // Free
    // Spares in the stream or holding a frame, in the order the stream fills
    // them: those a queued frame takes, or none is to have (Discarded), in
    // the order of their claims, before the others.
    std::deque<int> spoken, open;
    uint64_t bytes = 0;                          // of each
    size_t wanted = 0;                           // spares that cover the span at the frame rate
    size_t reserve = 0;                          // buffers the stream's queue holds at least
    uint64_t queuedBytes = 0;                    // of the caller's frames queued in this capture
    std::chrono::steady_clock::duration topUp{}; // how often the reserve is topped up
    // The caller's last queue call, and the first of the run it belongs to.
    std::chrono::steady_clock::time_point lastQueue, runStart;
    bool queuedAny = false; // in this capture
};

// The spares of a capture whose frames take `payload` bytes (none for 0), at
// `rate` frames a second (0: not known), where Aravis may hold frames back
// for `holdSeconds` behind one that waits for resent packets: as many as the
// floor of memory allows; more come with the frames queued (sparesGrow).
Spares makeSpares(uint64_t payload, double rate, double holdSeconds);
// Completion thread: adds spares, the lock released meanwhile, when fewer
// than a reserve are free, fewer than wanted are made and the frames queued
// allow the memory.
void sparesGrow(Spares &spares, std::unique_lock<std::mutex> &lock);
// Puts free spares into the stream, behind what it holds, until its queue
// holds the reserve. The caller makes sure frames may flow.
void sparesFeed(Spares &spares, ArvStream *stream);
// How long the completion thread may wait for a frame before it tops up.
std::chrono::steady_clock::duration sparesTopUp(const Spares &spares);
// The spare whose frame the frame numbered `number` of `size` bytes, being
// queued, takes: the first in line that no frame has claimed (spares whose
// frame is older than the grace are dropped first); -1 for none. Feeds the
// stream first, so that it has buffers while the caller claims spares.
int sparesClaim(Spares &spares, uint64_t number, uint32_t size, ArvStream *stream);
// Whether the stream's buffer is a spare's (by its tag, frames.h); sets its
// index.
bool isSpare(const Spares &spares, ArvBuffer *buffer, int *index);
// A buffer the stream handed back that is the spare `index`: keeps what
// arrived.
void spareArrived(Spares &spares, int index, const Arrival &arrival);
// The first spare whose frame a queued frame takes (Taken), or -1.
int sparesTaken(const Spares &spares);
// A taken spare whose frame is being copied: not reset meanwhile.
void spareCopying(Spares &spares, int index);
// A taken or copied spare given back to be fed again.
void spareRelease(Spares &spares, int index);
// Drops the frames of unclaimed spares that waited longer than the grace.
void sparesDropStale(Spares &spares);
// Once the stream holds no buffer any more: the spares' frames are dropped.
void sparesReset(Spares &spares);

} // namespace pvaravis
