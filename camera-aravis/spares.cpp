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

// Enough spares to cover, at the camera's frame rate (16 when it is not
// known; at least two), the time a frame may hold up the frames behind it in
// Aravis (its frame retention, while it waits for resent packets) and a
// caller's hand-over on a loaded machine. Their memory is at most a quarter
// of what the caller has queued frames of in the capture (the caller asked
// for that much memory), at least the floor, and never above the cap.
constexpr uint64_t kFloorBytes = 8u << 20, kCapBytes = 256u << 20, kShareOfQueued = 4;
constexpr uint64_t kMinSpares = 2, kUnknownRateSpares = 16;
constexpr double kHandOverSeconds = 0.05;
// A spare's frame is given for a hand-over after it came (a caller held up
// that long still gets it), and no longer: a caller who queues one frame now
// and then gets a fresh one.
constexpr auto kGrace = std::chrono::milliseconds(50);
// Spares in the stream beyond the buffers it holds are few: each frame that
// takes one is a copy. The completion thread keeps the stream's queue at
// least this deep, topping it up as frames come, and at least every half of
// it while none come (a frame that waits for resent packets holds the others
// back): 10 ms of the stream, at least two frames.
constexpr double kReserveSeconds = 0.01;
constexpr auto kMinTopUp = std::chrono::milliseconds(1), kMaxTopUp = std::chrono::milliseconds(20);

// Spares the memory allows now.
size_t allowed(const Spares &s) {
    if (s.bytes == 0) return 0;
    uint64_t bytes = std::min(kCapBytes, std::max(kFloorBytes, s.queuedBytes / kShareOfQueued));
    return static_cast<size_t>(std::max(kMinSpares, std::min<uint64_t>(s.wanted, bytes / s.bytes)));
}

int spareOf(const Camera &c, const ArvBuffer *buffer) {
    uint64_t number = 0;
    gpointer tag = const_cast<gpointer>(arv_buffer_get_user_data(const_cast<ArvBuffer *>(buffer)));
    if (frameOfTag(tag, &number)) return -1;
    auto index = static_cast<size_t>(reinterpret_cast<uintptr_t>(tag) >> 1);
    if (index >= c.spares.pool.size() || c.spares.pool[index].buffer.get() != buffer) return -1;
    return static_cast<int>(index);
}

// Takes the spare out of its line: mostly the first of it.
void unline(std::deque<int> &line, int index) {
    auto at = std::find(line.begin(), line.end(), index);
    if (at != line.end()) line.erase(at);
}

void release(Camera &c, int index) {
    Spare &s = c.spares.pool[static_cast<size_t>(index)];
    if (s.state == SpareState::Filled && !s.claimed) { // its frame dropped
        if (s.record.status == ePvErrSuccess)
            ++c.stats.spareWhole;
        else
            ++c.stats.spareFailed;
    }
    unline(s.claimed ? c.spares.claimed : c.spares.open, index);
    if (s.state != SpareState::Free) c.spares.free.push_back(index);
    s.state = SpareState::Free;
    s.claimed = s.discard = false;
}

// The time a spare's frame is judged stale at: now, or while the caller
// queues frames one after another (each within the grace of the one before),
// when it began to, so that a caller who queues a batch more slowly than
// frames come gets them in order from the first to the last.
Clock::time_point judgedAt(const Camera &c, Clock::time_point now) {
    return now - c.spares.lastQueue <= kGrace ? c.spares.runStart : now;
}

// Drops the frames of unclaimed spares that waited longer than the grace.
// Those come first among the unclaimed, as the oldest frames.
void dropStale(Camera &c, Clock::time_point now) {
    now = judgedAt(c, now);
    std::deque<int> &open = c.spares.open;
    for (size_t k = 0; k < open.size();) {
        Spare &s = c.spares.pool[static_cast<size_t>(open[k])];
        if (s.discard) {
            ++k;
            continue;
        }
        if (s.state != SpareState::Filled || now - s.arrived <= kGrace) break;
        release(c, open[k]);
    }
}

// Releases the spares whose frame no one is to have, once they hold it.
void dropDiscarded(Camera &c) {
    for (size_t k = 0; k < c.spares.open.size();) {
        int index = c.spares.open[k];
        const Spare &s = c.spares.pool[static_cast<size_t>(index)];
        if (s.discard && s.state == SpareState::Filled)
            release(c, index);
        else
            ++k;
    }
}

bool makeSpare(Spare &s, uint64_t bytes, size_t index) {
    try {
        s.memory.reset(new uint8_t[bytes]()); // zero-filled, so resident
    } catch (...) {
        return false;
    }
    s.buffer.reset(
        arv_buffer_new_full(static_cast<size_t>(bytes), s.memory.get(), spareTag(index), nullptr));
    return true;
}

} // namespace

Spares makeSpares(uint64_t payload, double rate, double holdSeconds) {
    Spares spares;
    if (payload == 0 || payload > 0xFFFFFFFFu) return spares;
    spares.bytes = payload;
    double span = holdSeconds + kHandOverSeconds;
    spares.wanted = static_cast<size_t>(std::max(
        kMinSpares, rate > 0 ? static_cast<uint64_t>(std::ceil(rate * span)) : kUnknownRateSpares));
    uint64_t byTime = rate > 0 ? static_cast<uint64_t>(std::ceil(rate * kReserveSeconds)) : 0;
    spares.reserve = static_cast<size_t>(std::max(kMinSpares, byTime));
    spares.topUp = kMaxTopUp;
    if (rate > 0)
        spares.topUp = std::clamp<Clock::duration>(
            std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(double(spares.reserve) / rate / 2)),
            kMinTopUp, kMaxTopUp);
    size_t count = allowed(spares);
    try {
        spares.pool.resize(count);
        spares.free.reserve(count);
    } catch (...) {
        return Spares();
    }
    for (size_t i = 0; i < count; ++i) {
        if (!makeSpare(spares.pool[i], payload, i)) return Spares();
        spares.free.push_back(static_cast<int>(i));
    }
    return spares;
}

void sparesGrow(Camera &c, std::unique_lock<std::mutex> &lock) {
    size_t index = c.spares.pool.size();
    if (index == 0 || !c.spares.free.empty() || index >= allowed(c.spares)) return;
    uint64_t bytes = c.spares.bytes;
    Spare made;
    lock.unlock();
    bool ok = makeSpare(made, bytes, index);
    lock.lock();
    // Only this thread adds spares or ends them.
    if (!ok || c.spares.pool.size() != index) return;
    c.spares.pool.push_back(std::move(made));
    c.spares.free.push_back(static_cast<int>(index));
}

void sparesFeed(Camera &c) {
    if (!c.stream || c.receiver != Receiver::Running || c.phase != Phase::Running || c.lost ||
        c.clearing || c.spares.free.empty())
        return;
    gint input = 0;
    arv_stream_get_n_buffers(c.stream, &input, nullptr);
    std::vector<int> &free = c.spares.free;
    for (; !free.empty() && static_cast<size_t>(std::max(input, 0)) < c.spares.reserve; ++input) {
        int index = free.back();
        free.pop_back();
        Spare &s = c.spares.pool[static_cast<size_t>(index)];
        s.state = SpareState::Streaming;
        s.claimed = false;
        c.spares.open.push_back(index);
        g_object_ref(s.buffer.get()); // the stream's reference, dropped when it lets go
        arv_stream_push_buffer(c.stream, s.buffer.get());
    }
}

Clock::duration sparesTopUp(const Camera &c) {
    return c.spares.bytes ? c.spares.topUp : kMaxTopUp;
}

bool sparesClaim(Camera &c, Pending &p) {
    Clock::time_point now = Clock::now();
    if (now - c.spares.lastQueue > kGrace) c.spares.runStart = now;
    c.spares.lastQueue = now;
    c.spares.queuedBytes += p.size;
    if (!c.spares.queuedAny) {
        // What came before the caller's first frame of the capture is not
        // its: its frames begin with the next. A frame the stream still
        // fills, begun before one that came, is dropped when it comes.
        c.spares.queuedAny = true;
        size_t end = 0;
        for (size_t k = 0; k < c.spares.open.size(); ++k)
            if (c.spares.pool[static_cast<size_t>(c.spares.open[k])].state == SpareState::Filled)
                end = k + 1;
        for (size_t k = 0; k < end; ++k)
            c.spares.pool[static_cast<size_t>(c.spares.open[k])].discard = true;
        dropDiscarded(c);
    }
    dropStale(c, now);
    sparesFeed(c); // so that the stream has buffers while the caller claims spares
    std::deque<int> &open = c.spares.open;
    for (size_t k = 0; k < open.size(); ++k) {
        int index = open[k];
        Spare &s = c.spares.pool[static_cast<size_t>(index)];
        if (s.discard) continue; // the few first in line, dropped once they fill
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(k));
        c.spares.claimed.push_back(index);
        s.claimed = true;
        s.claimant = p.number;
        p.buffer = s.buffer.get();
        p.spare = index;
        return true;
    }
    return false;
}

Pending *spareArrived(Camera &c, ArvBuffer *buffer, const Pending &info) {
    int index = spareOf(c, buffer);
    if (index < 0) return nullptr;
    Spare &s = c.spares.pool[static_cast<size_t>(index)];
    if (s.state != SpareState::Streaming) return nullptr;
    s.state = SpareState::Filled;
    s.record = info;
    s.arrived = Clock::now();
    if (s.discard) release(c, index);
    if (!s.claimed) return nullptr;
    Pending *p = pendingOf(c, s.claimant);
    return p && p->buffer == buffer && !p->ready ? p : nullptr;
}

void sparesWork(Camera &c, std::unique_lock<std::mutex> &lock) {
    // Claimed spares fill in the order of their claims.
    while (!c.spares.claimed.empty()) {
        int index = c.spares.claimed.front();
        Spare &s = c.spares.pool[static_cast<size_t>(index)];
        if (s.state != SpareState::Filled) break;
        Pending *p = pendingOf(c, s.claimant);
        // A frame that claimed the spare once it was filled takes its result
        // now; one that claimed it before has it from the stream's hand-back.
        if (p && !p->ready) arrive(c, *p, s.record);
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
