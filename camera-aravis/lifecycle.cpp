// A capture's life, in one place. A camera's capture is in one phase:
//
//   Idle --start--> Starting --stream open--> Running --end asked--> Ending
//   ^ ^                |                                               |
//   | +----------------+ failed, or closed or lost meanwhile           |
//   +------------------------------------------------------------------+
//                      every frame handed back (the completion thread)
//
// Who may move it:
// - Idle to Starting, and on to Running or back to Idle: captureStart, the
//   one caller that won the start. A closed camera starts no capture.
// - Running to Ending: captureEnd (from a callback it only asks), and
//   closing or shut-down (beginClose, finishCapture).
// - Ending to Idle: the completion thread alone, once it has handed back
//   every frame (captureEnded). For a lost camera it does so before it lets
//   go of the stream, which may wait out Aravis's control time-outs; until
//   then its thread stays in `completer`.
// Every move is made under the camera's `mu` and wakes its `cv`. The
// completion thread is joined in one place, joinCompletion, and only once
// its capture is over (Idle or Starting): by the next start, by a capture
// end (not of a lost camera), or by whoever frees the camera.
#include "capture.h"

#include <thread>

namespace pvaravis {

namespace {

void moveTo(Camera &c, Phase next) {
    c.phase = next;
    c.cv.notify_all();
}

// Waits for a start or an end under way, then asks the capture to end.
void askEndWhenSettled(Camera &c, std::unique_lock<std::mutex> &lock) {
    c.cv.wait(lock, [&c] { return c.phase != Phase::Starting; });
    if (c.phase == Phase::Running) moveTo(c, Phase::Ending);
}

} // namespace

void captureEnded(Camera &c) {
    if (c.phase == Phase::Ending) moveTo(c, Phase::Idle);
}

void joinCompletion(Camera &c, std::unique_lock<std::mutex> &lock) {
    if (c.phase == Phase::Running || c.phase == Phase::Ending) return; // its capture goes on
    if (!c.completer.joinable() || c.completer.get_id() == std::this_thread::get_id()) return;
    std::thread done = std::move(c.completer);
    lock.unlock();
    done.join();
    lock.lock();
}

tPvErr captureStart(Camera &c) {
    std::unique_lock<std::mutex> lock(c.mu);
    for (;;) {
        if (c.closing) return ePvErrBadHandle;
        if (c.lost) return ePvErrUnplugged;
        // The end waits for the callback.
        if (c.phase == Phase::Ending && inCallback()) return ePvErrBadSequence;
        if (c.phase == Phase::Idle || c.phase == Phase::Running) break;
        c.cv.wait(lock);
    }
    if (c.phase == Phase::Running) return ePvErrSuccess;
    moveTo(c, Phase::Starting);
    joinCompletion(c, lock); // the capture before has ended
    lock.unlock();
    ArvStream *stream = nullptr;
    Geometry geometry;
    tPvErr result;
    {
        std::lock_guard<std::mutex> control(c.control);
        result = openStream(c, &stream, &geometry);
    }
    Spares spares = result == ePvErrSuccess
                        ? makeSpares(geometry.payload, geometry.rate, geometry.hold)
                        : Spares();
    lock.lock();
    if (result == ePvErrSuccess && (c.closing || c.lost))
        result = c.closing ? ePvErrBadHandle : ePvErrUnplugged;
    if (result == ePvErrSuccess) {
        c.stream = stream;
        c.receiver = Receiver::Running;
        c.idBase = c.lastId = 0;
        c.lastCount = c.countless = 0;
        c.geometry = geometry;
        c.stats = StreamStats();
        c.rateCount = 0;
        c.activity = Clock::now();
        // Frames handed back in an earlier capture are forgotten.
        c.frames.clear();
        c.spares = std::move(spares);
        try {
            c.completer = std::thread(completion, &c);
        } catch (...) {
            c.stream = nullptr;
            c.receiver = Receiver::Stopped;
            sparesEnd(c);
            result = ePvErrResources;
        }
    }
    if (result == ePvErrSuccess) {
        pagesStart(c);
        moveTo(c, Phase::Running);
        return result;
    }
    moveTo(c, Phase::Idle);
    lock.unlock();
    if (stream) g_object_unref(stream);
    return result;
}

tPvErr captureEnd(Camera &c) {
    std::unique_lock<std::mutex> lock(c.mu);
    if (inCallback()) {
        // It cannot wait for its own thread: the end follows its return.
        if (c.phase == Phase::Running) moveTo(c, Phase::Ending);
        return ePvErrSuccess;
    }
    askEndWhenSettled(c, lock);
    c.cv.wait(lock, [&c] { return c.phase != Phase::Ending; });
    // A lost camera's thread may still let go of its stream: joined by the
    // next start or whoever frees the camera.
    if (!c.lost) joinCompletion(c, lock);
    return ePvErrSuccess;
}

void beginClose(Camera &c) {
    std::lock_guard<std::mutex> lock(c.mu);
    c.closing = true;
    if (c.phase == Phase::Running) moveTo(c, Phase::Ending);
}

void finishCapture(Camera &c, bool join) {
    std::unique_lock<std::mutex> lock(c.mu);
    askEndWhenSettled(c, lock); // a start that won the race with beginClose
    c.cv.wait(lock, [&c] { return c.phase != Phase::Ending; });
    if (join) joinCompletion(c, lock);
}

} // namespace pvaravis
