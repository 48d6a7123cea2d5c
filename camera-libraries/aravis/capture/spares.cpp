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

// Enough spares to cover, at the camera's frame rate (16 when it is not
// known; at least two), the time Aravis may hold frames back behind one that
// waits for resent packets (its frame retention) and a caller's hand-over on
// a loaded machine. Their memory is at most a quarter of what the caller has
// queued frames of in the capture (the caller asked for that much memory),
// at least the floor, and never above the cap.
constexpr uint64_t kFloorBytes = 32u << 20, kCapBytes = 256u << 20, kShareOfQueued = 4;
constexpr uint64_t kMinSpares = 2, kUnknownRateSpares = 16;
constexpr double kHandOverSeconds = 0.05;
// Only a reserve of spares is in the stream beyond its other buffers: each
// frame that takes one is a copy. 20 ms of the stream (so long the threads
// that top it up may be held up on a loaded machine), at least four frames;
// topped up as frames come, and at least every half of it while none come
// (frames held back behind one that waits for resent packets).
constexpr double kReserveSeconds = 0.02;
constexpr uint64_t kMinReserve = 4;
constexpr auto kMinTopUp = std::chrono::milliseconds(1), kMaxTopUp = std::chrono::milliseconds(20);
// A spare's frame is given for a hand-over after it came (a caller held up
// that long still gets it), and no longer: a caller who queues one frame now
// and then gets a fresh one.
constexpr auto kGrace = std::chrono::milliseconds(50);

Spare &spareAt(Spares &spares, int index) {
    return spares.pool[static_cast<size_t>(index)];
}

// Spares the memory allows now.
size_t allowed(const Spares &spares) {
    uint64_t bytes =
        std::min(kCapBytes, std::max(kFloorBytes, spares.queuedBytes / kShareOfQueued));
    return static_cast<size_t>(
        std::max(kMinSpares, std::min<uint64_t>(spares.wanted, bytes / spares.bytes)));
}

bool makeSpare(Spare &s, uint64_t bytes) {
    try {
        s.memory.reset(new uint8_t[bytes]()); // zero-filled, so resident
    } catch (...) {
        return false;
    }
    return true;
}

// Whether a queued frame takes the spare's frame, or none is to have it.
bool spoken(SpareState state) {
    return state != SpareState::Streaming && state != SpareState::Filled;
}

// Takes the spare out of its line: mostly the first of it.
void unline(std::deque<int> &line, int index) {
    auto at = std::find(line.begin(), line.end(), index);
    if (at != line.end()) line.erase(at);
}

// Frees a spare; a frame it held that no queued frame took is dropped (a gap
// in the frame counts).
void drop(Spares &spares, int index) {
    Spare &s = spareAt(spares, index);
    if (s.state == SpareState::Free) return;
    unline(spoken(s.state) ? spares.spoken : spares.open, index);
    s.state = SpareState::Free;
    spares.free.push_back(index);
}

// The time a spare's frame is judged stale at: now, or while the caller
// queues frames one after another (each within the grace of the one before),
// when it began to, so that a caller who queues a batch more slowly than
// frames come gets them in order from the first to the last.
Clock::time_point judgedAt(const Spares &spares, Clock::time_point now) {
    return now - spares.lastQueue <= kGrace ? spares.runStart : now;
}

void dropStale(Spares &spares, Clock::time_point now) {
    now = judgedAt(spares, now);
    // The oldest frames come first among the unclaimed.
    while (!spares.open.empty()) {
        Spare &s = spareAt(spares, spares.open.front());
        if (s.state != SpareState::Filled || now - s.arrived <= kGrace) break;
        drop(spares, spares.open.front());
    }
}

} // namespace

Spares makeSpares(uint64_t payload, double rate, double holdSeconds) {
    Spares spares;
    if (payload == 0 || payload > 0xFFFFFFFFu) return spares;
    spares.bytes = payload;
    auto frames = [rate](double seconds) {
        return rate > 0 ? static_cast<uint64_t>(std::ceil(rate * seconds)) : kUnknownRateSpares;
    };
    spares.wanted =
        static_cast<size_t>(std::max(kMinSpares, frames(holdSeconds + kHandOverSeconds)));
    spares.reserve = static_cast<size_t>(std::max(kMinReserve, frames(kReserveSeconds)));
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
        if (!makeSpare(spares.pool[i], payload)) return Spares();
        spares.free.push_back(static_cast<int>(i));
    }
    return spares;
}

void sparesGrow(Spares &spares, std::unique_lock<std::mutex> &lock) {
    size_t first = spares.pool.size();
    if (first == 0 || spares.free.size() >= spares.reserve || first >= allowed(spares)) return;
    // A reserve's worth at a time: frames held back behind one that waits
    // for resent packets need buffers faster than one a wait.
    size_t count = std::min(spares.reserve - spares.free.size(), allowed(spares) - first);
    uint64_t bytes = spares.bytes;
    std::vector<Spare> made;
    lock.unlock();
    try {
        made.resize(count);
    } catch (...) {
        made.clear();
    }
    size_t ok = 0;
    while (ok < made.size() && makeSpare(made[ok], bytes))
        ++ok;
    lock.lock();
    // Only the completion thread adds spares or ends them.
    if (spares.pool.size() != first) return;
    for (size_t i = 0; i < ok; ++i) {
        spares.pool.push_back(std::move(made[i]));
        spares.free.push_back(static_cast<int>(first + i));
    }
}

void sparesFeed(Spares &spares, ArvStream *stream) {
    if (spares.free.empty()) return;
    gint input = 0;
    arv_stream_get_n_buffers(stream, &input, nullptr);
    for (; !spares.free.empty() && static_cast<size_t>(std::max(input, 0)) < spares.reserve;
         ++input) {
        int index = spares.free.back();
        spares.free.pop_back();
        Spare &s = spareAt(spares, index);
        // A new buffer for each frame: what Aravis leaves unset of a frame
        // (its id and time stamp, where no leader came) is then 0, never
        // what an earlier frame of the spare had. Its tag tells it a spare's.
        s.buffer.reset(arv_buffer_new_full(static_cast<size_t>(spares.bytes), s.memory.get(),
                                           spareTag(static_cast<size_t>(index)), nullptr));
        s.state = SpareState::Streaming;
        spares.open.push_back(index);
        g_object_ref(s.buffer.get()); // the stream's reference, dropped when it lets go
        arv_stream_push_buffer(stream, s.buffer.get());
    }
}

Clock::duration sparesTopUp(const Spares &spares) {
    return spares.bytes ? spares.topUp : kMaxTopUp;
}

int sparesClaim(Spares &spares, uint64_t number, uint32_t size, ArvStream *stream) {
    Clock::time_point now = Clock::now();
    if (now - spares.lastQueue > kGrace) spares.runStart = now;
    spares.lastQueue = now;
    spares.queuedBytes += size;
    if (!spares.queuedAny) {
        // What came before the caller's first frame of the capture is not
        // its: its frames begin with the next. A frame the stream still
        // fills, begun before one that came, is dropped when it comes.
        spares.queuedAny = true;
        size_t end = 0;
        for (size_t k = 0; k < spares.open.size(); ++k)
            if (spareAt(spares, spares.open[k]).state == SpareState::Filled) end = k + 1;
        std::vector<int> before(spares.open.begin(), spares.open.begin() + long(end));
        for (int index : before) {
            Spare &s = spareAt(spares, index);
            if (s.state == SpareState::Filled) {
                drop(spares, index);
                continue;
            }
            unline(spares.open, index);
            s.state = SpareState::Discarded;
            spares.spoken.push_back(index);
        }
    }
    dropStale(spares, now);
    sparesFeed(spares, stream);
    if (spares.open.empty()) return -1;
    int index = spares.open.front();
    spares.open.pop_front();
    spares.spoken.push_back(index);
    Spare &s = spareAt(spares, index);
    s.state = s.state == SpareState::Filled ? SpareState::Taken : SpareState::Claimed;
    s.claimant = number;
    return index;
}

bool isSpare(const Spares &spares, ArvBuffer *buffer, int *index) {
    uint64_t value = 0;
    if (!tagged(arv_buffer_get_user_data(buffer), true, &value) || value >= spares.pool.size() ||
        spares.pool[static_cast<size_t>(value)].buffer.get() != buffer)
        return false;
    *index = static_cast<int>(value);
    return true;
}

void spareArrived(Spares &spares, int index, const Arrival &arrival) {
    Spare &s = spareAt(spares, index);
    SpareState before = s.state;
    if (before != SpareState::Streaming && before != SpareState::Claimed &&
        before != SpareState::Discarded)
        return; // no longer the stream's
    s.state = before == SpareState::Claimed ? SpareState::Taken : SpareState::Filled;
    s.record = arrival;
    s.arrived = Clock::now();
    if (before == SpareState::Discarded) drop(spares, index);
}

int sparesTaken(const Spares &spares) {
    // Spares fill in the order of the line; those taken are among the first.
    for (int index : spares.spoken) {
        SpareState state = spares.pool[static_cast<size_t>(index)].state;
        if (state == SpareState::Taken) return index;
        if (state == SpareState::Claimed) break;
    }
    return -1;
}

void spareCopying(Spares &spares, int index) {
    spareAt(spares, index).state = SpareState::Copying;
}

void spareRelease(Spares &spares, int index) {
    drop(spares, index);
}

void sparesDropStale(Spares &spares) {
    dropStale(spares, Clock::now());
}

void sparesReset(Spares &spares) {
    for (size_t i = 0; i < spares.pool.size(); ++i) {
        Spare &s = spares.pool[i];
        if (s.state == SpareState::Copying) continue; // the completion thread frees it
        // A spare the stream held: it dropped its reference as it let go, or
        // the completion thread drops the one it popped (capture.cpp).
        drop(spares, static_cast<int>(i));
    }
}

} // namespace pvaravis
