// Spare buffers: frames that come while the caller has no buffer queued, as
// between two batches, kept for the frames the caller queues next.
//
// The stream fills buffers in the order they were pushed. A spare is pushed
// behind what the stream already holds, and a frame the caller queues while a
// spare no frame has claimed is in line takes that spare instead of going to
// the stream itself. So the unclaimed spares are always the last buffers of
// the stream, and the caller's frames, whether their own buffer or a spare's
// copy, get the camera's frames in order.
#include "spares.h"

#include <arv.h>

#include <algorithm>
#include <cmath>

namespace pvaravis {

namespace {

using Clock = std::chrono::steady_clock;

// Enough frames to cover 10 ms of a hand-over between two batches at the camera's
// frame rate (16 when it is not known), and no more memory than a few large
// frames take: at most 8 MiB, at least two frames.
constexpr uint64_t kSpareBytes = 8u << 20;
constexpr uint64_t kMinSpares = 2, kMaxSpares = 64, kUnknownRateSpares = 16;
constexpr double kHandOverSeconds = 0.01;
// A spare's frame is given for twice the frame period after it came, at
// least long enough for a caller's hand-over on a loaded machine, at most a
// few tens of milliseconds.
constexpr auto kMinGrace = std::chrono::milliseconds(20);
constexpr auto kMaxGrace = std::chrono::milliseconds(30);

Clock::duration grace(double rate) {
    if (rate <= 0) return kMaxGrace;
    auto twoPeriods =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(2.0 / rate));
    return std::clamp<Clock::duration>(twoPeriods, kMinGrace, kMaxGrace);
}

Spare &spareAt(Spares &spares, int index) {
    return spares.pool[static_cast<size_t>(index)];
}

// Whether a queued frame takes the spare's frame, or none is to have it.
bool spoken(SpareState state) {
    return state != SpareState::Streaming && state != SpareState::Filled;
}

// Frees a spare; a frame it held that no queued frame took is dropped (a gap
// in the frame counts).
void drop(Spares &spares, int index) {
    Spare &s = spareAt(spares, index);
    s.state = SpareState::Free;
    std::deque<int> &line = spares.line;
    line.erase(std::remove(line.begin(), line.end(), index), line.end());
}

// The time a spare's frame is judged stale at: now, or while the caller
// queues frames one after another (each within the grace of the one before),
// when it began to, so that a caller who queues a batch more slowly than
// frames come gets them in order from the first to the last.
Clock::time_point judgedAt(const Spares &spares, double rate, Clock::time_point now) {
    return now - spares.lastQueue <= grace(rate) ? spares.runStart : now;
}

void dropStale(Spares &spares, double rate, Clock::time_point now) {
    Clock::duration g = grace(rate);
    now = judgedAt(spares, rate, now);
    std::deque<int> &line = spares.line;
    for (size_t k = 0; k < line.size();) {
        Spare &s = spareAt(spares, line[k]);
        if (spoken(s.state)) {
            ++k;
            continue;
        }
        // Those come first among the unclaimed, as the oldest frames.
        if (s.state != SpareState::Filled || now - s.arrived <= g) break;
        drop(spares, line[k]);
    }
}

} // namespace

Spares makeSpares(uint64_t payload, double rate) {
    Spares spares;
    if (payload == 0 || payload > 0xFFFFFFFFu) return spares;
    uint64_t wanted =
        rate > 0 ? static_cast<uint64_t>(std::ceil(rate * kHandOverSeconds)) : kUnknownRateSpares;
    uint64_t count = std::clamp(std::min(wanted, kSpareBytes / payload), kMinSpares, kMaxSpares);
    try {
        spares.pool.resize(count);
        for (Spare &s : spares.pool) {
            s.memory.reset(new uint8_t[payload]()); // zero-filled, so resident
        }
    } catch (...) {
        return Spares();
    }
    spares.bytes = payload;
    return spares;
}

void sparesFeed(Spares &spares, ArvStream *stream) {
    for (size_t i = 0; i < spares.pool.size(); ++i) {
        Spare &s = spares.pool[i];
        if (s.state != SpareState::Free) continue;
        // A new buffer for each frame: what Aravis leaves unset of a frame
        // (its id and time stamp, where no leader came) is then 0, never
        // what an earlier frame of the spare had.
        s.buffer.reset(arv_buffer_new(static_cast<size_t>(spares.bytes), s.memory.get()));
        s.state = SpareState::Streaming;
        spares.line.push_back(static_cast<int>(i));
        g_object_ref(s.buffer.get()); // the stream's reference, dropped when it lets go
        arv_stream_push_buffer(stream, s.buffer.get());
    }
}

int sparesClaim(Spares &spares, uint64_t number, double rate, ArvStream *stream) {
    Clock::time_point now = Clock::now();
    if (now - spares.lastQueue > grace(rate)) spares.runStart = now;
    spares.lastQueue = now;
    if (!spares.queuedAny) {
        // What came before the caller's first frame of the capture is not
        // its: its frames begin with the next. A frame the stream still
        // fills, begun before one that came, is dropped when it comes.
        spares.queuedAny = true;
        size_t end = 0;
        for (size_t k = 0; k < spares.line.size(); ++k)
            if (spareAt(spares, spares.line[k]).state == SpareState::Filled) end = k + 1;
        std::vector<int> before(spares.line.begin(), spares.line.begin() + long(end));
        for (int index : before) {
            Spare &s = spareAt(spares, index);
            if (s.state == SpareState::Filled)
                drop(spares, index);
            else
                s.state = SpareState::Discarded;
        }
    }
    dropStale(spares, rate, now);
    sparesFeed(spares, stream);
    for (int index : spares.line) {
        Spare &s = spareAt(spares, index);
        if (spoken(s.state)) continue;
        s.state = s.state == SpareState::Filled ? SpareState::Taken : SpareState::Claimed;
        s.claimant = number;
        return index;
    }
    return -1;
}

int spareArrived(Spares &spares, ArvBuffer *buffer, const Arrival &arrival) {
    int index = -1;
    for (size_t i = 0; i < spares.pool.size(); ++i)
        if (spares.pool[i].buffer.get() == buffer) index = static_cast<int>(i);
    if (index < 0 || !buffer) return -1;
    Spare &s = spareAt(spares, index);
    SpareState before = s.state;
    if (before != SpareState::Streaming && before != SpareState::Claimed &&
        before != SpareState::Discarded)
        return index; // no longer the stream's
    s.state = before == SpareState::Claimed ? SpareState::Taken : SpareState::Filled;
    s.record = arrival;
    s.arrived = Clock::now();
    if (before == SpareState::Discarded) drop(spares, index);
    return index;
}

int sparesTaken(const Spares &spares) {
    for (int index : spares.line)
        if (spares.pool[static_cast<size_t>(index)].state == SpareState::Taken) return index;
    return -1;
}

void spareCopying(Spares &spares, int index) {
    spareAt(spares, index).state = SpareState::Copying;
}

void spareRelease(Spares &spares, int index) {
    drop(spares, index);
}

void sparesDropStale(Spares &spares, double rate) {
    dropStale(spares, rate, Clock::now());
}

void sparesReset(Spares &spares) {
    for (size_t i = 0; i < spares.pool.size(); ++i) {
        Spare &s = spares.pool[i];
        if (s.state == SpareState::Copying) continue; // the completion thread frees it
        // A spare the stream held: it dropped its reference as it let go, or
        // the completion thread drops the one it popped (capture.cpp).
        if (s.state != SpareState::Free) drop(spares, static_cast<int>(i));
    }
}

} // namespace pvaravis
