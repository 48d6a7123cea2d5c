// Spare buffers: frames that come while the caller has no buffer queued, as
// between two batches, kept for the frames the caller queues next.
//
// The stream fills buffers in the order they were pushed. A spare is pushed
// behind what the stream already holds, and a frame the caller queues while a
// spare no frame has claimed is in line takes that spare instead of going to
// the stream itself. So the unclaimed spares are always the last buffers of
// the stream, and the caller's frames, whether their own buffer or a spare's
// copy, get the camera's frames in order.
#include "library.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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

Clock::duration grace(const Camera &c) {
    if (c.stats.rate <= 0) return kMaxGrace;
    auto twoPeriods = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(2.0 / c.stats.rate));
    return std::clamp<Clock::duration>(twoPeriods, kMinGrace, kMaxGrace);
}

int spareOf(const Camera &c, const ArvBuffer *buffer) {
    for (size_t i = 0; i < c.spares.pool.size(); ++i)
        if (c.spares.pool[i].buffer.get() == buffer) return static_cast<int>(i);
    return -1;
}

void release(Camera &c, int index) {
    Spare &s = c.spares.pool[static_cast<size_t>(index)];
    if (s.state == SpareState::Filled && !s.claimed) { // its frame dropped
        if (s.record.status == ePvErrSuccess)
            ++c.stats.spareWhole;
        else
            ++c.stats.spareFailed;
    }
    s.state = SpareState::Free;
    s.claimed = s.discard = false;
    std::deque<int> &line = c.spares.line;
    line.erase(std::remove(line.begin(), line.end(), index), line.end());
}

// The time a spare's frame is judged stale at: now, or while the caller
// queues frames one after another (each within the grace of the one before),
// when it began to, so that a caller who queues a batch more slowly than
// frames come gets them in order from the first to the last.
Clock::time_point judgedAt(const Camera &c, Clock::time_point now) {
    return now - c.spares.lastQueue <= grace(c) ? c.spares.runStart : now;
}

// Drops the frames of unclaimed spares that waited longer than the grace.
// Those come first among the unclaimed, as the oldest frames.
void dropStale(Camera &c, Clock::time_point now) {
    Clock::duration g = grace(c);
    now = judgedAt(c, now);
    std::deque<int> &line = c.spares.line;
    for (size_t k = 0; k < line.size();) {
        Spare &s = c.spares.pool[static_cast<size_t>(line[k])];
        if (s.claimed || s.discard) {
            ++k;
            continue;
        }
        if (s.state != SpareState::Filled || now - s.arrived <= g) break;
        release(c, line[k]);
    }
}

// Releases the spares whose frame no one is to have, once they hold it.
void dropDiscarded(Camera &c) {
    for (size_t k = 0; k < c.spares.line.size();) {
        int index = c.spares.line[k];
        const Spare &s = c.spares.pool[static_cast<size_t>(index)];
        if (s.discard && s.state == SpareState::Filled)
            release(c, index);
        else
            ++k;
    }
}

Pending *claimantOf(Camera &c, const Spare &s) {
    if (c.pending.empty()) return nullptr;
    uint64_t first = c.pending.front().number;
    if (s.claimant < first || s.claimant - first >= c.pending.size()) return nullptr;
    return &c.pending[static_cast<size_t>(s.claimant - first)];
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
            s.buffer.reset(arv_buffer_new(static_cast<size_t>(payload), s.memory.get()));
        }
    } catch (...) {
        return Spares();
    }
    spares.bytes = payload;
    return spares;
}

void sparesFeed(Camera &c) {
    if (!c.stream || c.receiver != Receiver::Running || c.phase != Phase::Running || c.lost ||
        c.clearing)
        return;
    for (size_t i = 0; i < c.spares.pool.size(); ++i) {
        Spare &s = c.spares.pool[i];
        if (s.state != SpareState::Free) continue;
        s.state = SpareState::Streaming;
        s.claimed = false;
        c.spares.line.push_back(static_cast<int>(i));
        g_object_ref(s.buffer.get()); // the stream's reference, dropped when it lets go
        arv_stream_push_buffer(c.stream, s.buffer.get());
    }
}

bool sparesClaim(Camera &c, Pending &p) {
    Clock::time_point now = Clock::now();
    if (now - c.spares.lastQueue > grace(c)) c.spares.runStart = now;
    c.spares.lastQueue = now;
    if (!c.spares.queuedAny) {
        // What came before the caller's first frame of the capture is not
        // its: its frames begin with the next. A frame the stream still
        // fills, begun before one that came, is dropped when it comes.
        c.spares.queuedAny = true;
        size_t end = 0;
        for (size_t k = 0; k < c.spares.line.size(); ++k)
            if (c.spares.pool[static_cast<size_t>(c.spares.line[k])].state == SpareState::Filled)
                end = k + 1;
        for (size_t k = 0; k < end; ++k)
            c.spares.pool[static_cast<size_t>(c.spares.line[k])].discard = true;
        dropDiscarded(c);
    }
    dropStale(c, now);
    sparesFeed(c); // so that the stream has buffers while the caller claims spares
    for (int index : c.spares.line) {
        Spare &s = c.spares.pool[static_cast<size_t>(index)];
        if (s.claimed || s.discard) continue;
        s.claimed = true;
        s.claimant = p.number;
        p.buffer = s.buffer.get();
        p.spare = index;
        return true;
    }
    return false;
}

void spareArrived(Camera &c, ArvBuffer *buffer, const Pending &info) {
    int index = spareOf(c, buffer);
    if (index < 0) return;
    Spare &s = c.spares.pool[static_cast<size_t>(index)];
    if (s.state != SpareState::Streaming) return;
    s.state = SpareState::Filled;
    s.record = info;
    s.arrived = Clock::now();
    if (s.discard) release(c, index);
}

void sparesWork(Camera &c, std::unique_lock<std::mutex> &lock) {
    for (;;) {
        int index = -1;
        for (int i : c.spares.line) {
            const Spare &s = c.spares.pool[static_cast<size_t>(i)];
            if (s.claimed && s.state == SpareState::Filled) {
                index = i;
                break;
            }
        }
        if (index < 0) break;
        Spare &s = c.spares.pool[static_cast<size_t>(index)];
        Pending *p = claimantOf(c, s);
        // A frame that claimed the spare once it was filled takes its result
        // now; one that claimed it before has it from the stream's hand-back.
        if (p && !p->ready) arrive(c, s.buffer.get(), s.record);
        if (p && p->ready && p->outcome == FrameState::Done) {
            uint8_t *to = p->data;
            const uint8_t *from = s.memory.get();
            size_t bytes = static_cast<size_t>(std::min<uint64_t>(c.spares.bytes, p->size));
            s.state = SpareState::Copying; // not reset meanwhile: the stream has it not
            lock.unlock();
            std::memcpy(to, from, bytes);
            lock.lock();
        }
        release(c, index);
    }
    dropStale(c, Clock::now());
}

void sparesReset(Camera &c) {
    for (size_t i = 0; i < c.spares.pool.size(); ++i) {
        Spare &s = c.spares.pool[i];
        if (s.state == SpareState::Copying) continue; // the completion thread frees it
        // A spare the stream held: it dropped its reference as it let go.
        if (s.state != SpareState::Free) release(c, static_cast<int>(i));
    }
}

void sparesEnd(Camera &c) {
    c.spares = Spares();
}

} // namespace pvaravis
