// The capture object: its receiver, its completion thread and its frames'
// arrivals. Each queued frame's own buffer is wrapped in an Aravis buffer and
// pushed to the stream, so the image lands straight in the caller's memory.
// The completion thread pops the finished buffers and hands the frames back
// in the order they were queued: descriptor filled, frame marked done (which
// ends its waits), then its callback. That thread alone hands frames back, so
// callbacks run on it only, and it alone ends the capture (lifecycle.cpp has
// the capture's phases). A frame queued while a spare buffer of the library
// holds or waits for a frame takes that frame instead (spares.h); a thread of
// the capture makes the pages of queued frames resident ahead of the stream
// (pages.h).
//
// Frames end in one of three ways besides arriving: cancelled (queue clear,
// capture end, close), or lost with the camera (loss.cpp), which the
// completion thread also finds out itself by probing a camera that has sent
// nothing for a second while frames are queued. Frames are ended without
// arriving only through settleAll, which first stops the stream's receiving
// thread and drops its buffers, so nothing writes into a caller's buffer
// again.
#include "capture_state.h"
#include "net.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace pvaravis {

namespace {

// How long the completion thread waits for a buffer at a time is the spares'
// top-up period (spares.h), at most 20 ms: also how soon it takes up the end
// of a capture. How long it sleeps at a time while frames cannot flow.
constexpr auto kIdleWait = std::chrono::milliseconds(20);
constexpr auto kQuiet = std::chrono::seconds(1); // silence before probing the camera
// A stream that sends no frame while the camera answers has stopped once the
// silence outlasts a few of the camera's frame periods and exposures, and
// never sooner than this.
constexpr auto kMinStall = std::chrono::seconds(3);
constexpr double kStallPeriods = 4;

thread_local int callbackDepth = 0;

// Hands back, in queue order, every frame whose result is known and whose
// predecessors are all handed back. Only the completion thread does.
void deliver(Capture &k, std::unique_lock<std::mutex> &lock) {
    while (!k.queue.empty() && settled(k.queue.front())) {
        pagesHandBack(k.pages, k.queue.front().number, lock);
        Frame f = k.queue.front();
        k.queue.pop_front();
        lock.unlock();
        fillDescriptor(f.frame, f.result);
        lock.lock();
        k.frames[f.frame] = f.outcome;
        if (k.awaited.count(f.frame)) k.frameDone.notify_all();
        if (f.callback) {
            lock.unlock();
            ++callbackDepth;
            f.callback(f.frame);
            --callbackDepth;
            lock.lock();
        }
        k.handedBack = f.number + 1;
        k.cv.notify_all();
    }
}

bool receiverSettled(const Capture &k) {
    return k.receiver == Receiver::Stopped || k.receiver == Receiver::Running;
}

// Stops the receiving thread, dropping every buffer it holds; neither this
// nor its restart talks to the device.
void receiverStop(Capture &k, std::unique_lock<std::mutex> &lock) {
    k.cv.wait(lock, [&k] { return receiverSettled(k); });
    if (!k.stream || k.receiver != Receiver::Running) return;
    k.receiver = Receiver::Stopping;
    ArvStream *stream = k.stream;
    lock.unlock();
    arv_stream_stop_thread(stream, TRUE);
    lock.lock();
    k.receiver = Receiver::Stopped;
    ++k.receiverStops;
    k.cv.notify_all();
}

// Frames the camera sent that no queued frame took show as gaps in the frame
// counts of the frames handed back; a frame caught without its leader has no
// count and is one of the gap, counted already as a failure.
void countFrame(Capture &k, uint32_t count) {
    if (count == 0) {
        k.countless++;
        return;
    }
    if (k.lastCount != 0 && count > k.lastCount + 1) {
        uint64_t gap = count - k.lastCount - 1;
        if (gap > k.countless) k.stats.skipped += gap - k.countless;
    }
    k.lastCount = count;
    k.countless = 0;
}

// The frame of the queue numbered `number`, or null once it is handed back.
Frame *frameNumbered(Capture &k, uint64_t number) {
    if (k.queue.empty()) return nullptr;
    uint64_t first = k.queue.front().number;
    if (number < first || number - first >= k.queue.size()) return nullptr;
    return &k.queue[static_cast<size_t>(number - first)];
}

// A frame takes what arrived for it, and the statistics count it.
void arrived(Capture &k, Frame &f, const Arrival &arrival) {
    if (!frameArrived(f, arrival)) return;
    ++(f.result.status == ePvErrSuccess ? k.stats.completed : k.stats.failures);
    countFrame(k, f.result.frameCount);
}

// What arrived in the caller's own buffer `buffer`, found by its tag.
void ownArrived(Capture &k, ArvBuffer *buffer, const Arrival &arrival) {
    uint64_t number = 0;
    if (!tagged(arv_buffer_get_user_data(buffer), false, &number)) return;
    Frame *f = frameNumbered(k, number);
    if (f && f->life == Life::Active && f->buffer == buffer) arrived(k, *f, arrival);
}

// Copies the frames of taken spares into the frames that take them (the lock
// released meanwhile), gives those spares back, and drops stale ones.
void takeSpares(Capture &k, std::unique_lock<std::mutex> &lock) {
    for (int index; (index = sparesTaken(k.spares)) >= 0;) {
        Spare &s = k.spares.pool[static_cast<size_t>(index)];
        Frame *f = frameNumbered(k, s.claimant);
        if (f && f->life == Life::Spare && f->spare == index) {
            arrived(k, *f, s.record);
            // A frame of which nothing came keeps the spare's bytes out of
            // its buffer: they are an earlier frame's.
            if (f->result.status == ePvErrDataLost) {
                spareRelease(k.spares, index);
                continue;
            }
            uint8_t *to = f->data;
            const uint8_t *from = s.memory.get();
            size_t bytes = static_cast<size_t>(std::min<uint64_t>(k.spares.bytes, f->size));
            spareCopying(k.spares, index); // not reset meanwhile: the stream has it not
            lock.unlock();
            std::memcpy(to, from, bytes);
            lock.lock();
        }
        spareRelease(k.spares, index);
    }
    sparesDropStale(k.spares);
}

// The frame rate of the frames that arrived whole, once a second.
void countRate(Capture &k, const Arrival &arrival) {
    if (arrival.status != ePvErrSuccess) return;
    Clock::time_point now = Clock::now();
    if (k.rateCount++ == 0) k.rateStart = now;
    double seconds = std::chrono::duration<double>(now - k.rateStart).count();
    if (seconds >= 1.0) {
        k.stats.rate = static_cast<float>((k.rateCount - 1) / seconds);
        k.rateCount = 1;
        k.rateStart = now;
    }
}

// How long a free-running camera's stream may send no frame before it is
// taken for stopped.
Clock::duration stallBound(const Geometry &g) {
    double period = g.rate > 0 ? 1.0 / g.rate : 0;
    auto bound = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(kStallPeriods * (period + g.exposure)));
    return std::max<Clock::duration>(bound, kMinStall);
}

// The stream stopped while the camera answers (a firewall in its path,
// another application that took the stream channel, a camera that stopped
// sending, or one whose every frame Aravis discards): the frames queued are
// handed back as never captured, and the receiving thread starts again for
// frames queued later.
void streamStopped(Capture &k, std::unique_lock<std::mutex> &lock, Clock::duration silence) {
    size_t waiting = 0;
    for (const Frame &f : k.queue)
        waiting += settled(f) ? 0 : 1;
    settleAll(k, lock, Outcome::Stopped);
    receiverRestart(k, lock);
    k.activity = Clock::now();
    if (k.stallSaid) return;
    k.stallSaid = true;
    uint32_t a = k.camera.address;
    std::fprintf(stderr,
                 "PvAPI: no frame came from the camera at %u.%u.%u.%u for %.1f s while it "
                 "answers: %zu queued frames handed back as never captured\n",
                 a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF,
                 std::chrono::duration<double>(silence).count(), waiting);
}

// The stream's statistics with what the library counts itself.
StreamStats statsOf(const Capture &k) {
    StreamStats s = k.stats;
    if (k.stream) readStats(k.stream, &s);
    return s;
}

// The end of a capture, on its completion thread: every frame still queued
// handed back cancelled, then the stream let go, then the capture Idle. A
// lost camera's capture is Idle before its stream is let go, which waits out
// Aravis's control time-outs where the control socket could not be cut, once
// no buffer around a caller's memory is left.
void endCapture(Capture &k, std::unique_lock<std::mutex> &lock) {
    settleAll(k, lock, Outcome::Cancelled);
    deliver(k, lock);
    pagesStop(k.pages, lock);
    ArvStream *stream = k.stream;
    k.stats = statsOf(k);
    sayDropped(k.stats);
    k.stream = nullptr;
    gint input = -1, output = -1;
    arv_stream_get_n_buffers(stream, &input, &output);
    bool early = k.camera.lost && input == 0 && output == 0 && k.buffers == 0;
    if (early) captureEnded(k);
    k.receiver = Receiver::Stopped; // by settleAll, and no restart in Ending
    lock.unlock();
    // Aravis stops the receiving thread itself when the stream goes and
    // complains if it is stopped already; with no buffers left it writes
    // nowhere.
    arv_stream_start_thread(stream);
    {
        Exchange exchange(k.camera);
        g_object_unref(stream);
    }
    lock.lock();
    k.spares = Spares();
    if (!early) captureEnded(k);
}

void completion(Capture *capture) {
    Capture &k = *capture;
    Clock::time_point lastProbe{};
    std::unique_lock<std::mutex> lock(k.mu);
    for (;;) {
        deliver(k, lock);
        if (k.phase == Phase::Ending) break;
        if (k.camera.lost) {
            // The camera is gone: nothing more arrives.
            settleAll(k, lock, Outcome::Lost);
            if (k.queue.empty()) k.cv.wait_for(lock, kIdleWait);
            continue;
        }
        if (!framesFlow(k)) {
            k.cv.wait_for(lock, kIdleWait);
            continue;
        }
        sparesGrow(k.spares, lock);
        if (!framesFlow(k)) continue;
        sparesFeed(k.spares, k.stream);
        ArvStream *stream = k.stream; // stays until this thread ends the capture
        uint64_t stops = k.receiverStops;
        lock.unlock();
        auto wait = std::chrono::duration_cast<std::chrono::microseconds>(sparesTopUp(k.spares));
        ArvBuffer *buffer = arv_stream_timeout_pop_buffer(stream, wait.count());
        BufferFacts facts = buffer ? factsOf(buffer) : BufferFacts();
        lock.lock();
        Clock::time_point now = Clock::now();
        // A buffer popped before a stop of the receiving thread is of the
        // frames that stop ended: its spare may be in the stream again.
        if (buffer && stops != k.receiverStops) {
            g_object_unref(buffer);
            continue;
        }
        if (buffer) {
            Arrival arrival = describe(facts, k.geometry);
            arrival.frameCount = k.ids.countOf(facts.frameId);
            int spare = -1;
            if (isSpare(k.spares, buffer, &spare))
                spareArrived(k.spares, spare, arrival);
            else
                ownArrived(k, buffer, arrival);
            countRate(k, arrival);
            g_object_unref(buffer);
            takeSpares(k, lock);
            pagesNotify(k.pages, k.queued);
            k.activity = now;
            continue;
        }
        takeSpares(k, lock); // frames claimed at their queue call, stale ones
        // Frames are waiting and nothing came for a while: is the camera there?
        if (!k.queue.empty() && now - k.activity > kQuiet && now - lastProbe > kQuiet) {
            lastProbe = now;
            uint32_t address = k.camera.address;
            lock.unlock();
            bool answers = deviceAnswers(address);
            if (!answers) markLost(k.camera);
            lock.lock();
            now = Clock::now();
        }
        // Frames wait that no trigger holds back, and none came for long.
        if (!k.camera.lost && framesFlow(k) && !k.queue.empty() && !k.geometry.triggered &&
            now - k.activity > stallBound(k.geometry))
            streamStopped(k, lock, now - k.activity);
    }
    endCapture(k, lock);
}

} // namespace

bool receiverWanted(const Capture &k) {
    return k.stream && k.phase == Phase::Running && !k.camera.lost && !k.closing && k.clearing == 0;
}

bool framesFlow(const Capture &k) {
    return receiverWanted(k) && k.receiver == Receiver::Running;
}

tPvErr captureBegin(Capture &k, ArvStream *stream, const Geometry &geometry, Spares spares) {
    k.stream = stream;
    k.receiver = Receiver::Running;
    k.ids = FrameIds();
    k.lastCount = k.countless = 0;
    k.geometry = geometry;
    k.stats = StreamStats();
    k.rateCount = 0;
    k.activity = Clock::now();
    k.stallSaid = false;
    // Frames handed back in an earlier capture are forgotten.
    k.frames.clear();
    k.spares = std::move(spares);
    try {
        k.completer = std::thread(completion, &k);
    } catch (...) {
        k.stream = nullptr;
        k.receiver = Receiver::Stopped;
        k.spares = Spares();
        return ePvErrResources;
    }
    pagesStart(k.pages, k.mu, k.cv, k.queue, k.queued);
    return ePvErrSuccess;
}

void settleAll(Capture &k, std::unique_lock<std::mutex> &lock, Outcome outcome) {
    receiverStop(k, lock);
    for (Frame &f : k.queue) {
        if (settled(f)) continue;
        if (frameFailed(f, outcome) && outcome == Outcome::Stopped) ++k.stats.stopped;
    }
    sparesReset(k.spares);
    k.cv.notify_all();
}

void receiverRestart(Capture &k, std::unique_lock<std::mutex> &lock) {
    k.cv.wait(lock, [&k] { return receiverSettled(k); });
    if (k.receiver == Receiver::Running || !receiverWanted(k)) return;
    k.receiver = Receiver::Starting;
    ArvStream *stream = k.stream;
    lock.unlock();
    arv_stream_start_thread(stream);
    lock.lock();
    k.receiver = Receiver::Running;
    k.cv.notify_all();
}

void bufferFreed(gpointer data, GObject *) {
    --static_cast<Capture *>(data)->buffers;
}

bool inCallback() {
    return callbackDepth > 0;
}

StreamStats currentStats(Camera &c) {
    std::lock_guard<std::mutex> lock(c.mu);
    return statsOf(*c.capture);
}

} // namespace pvaravis
