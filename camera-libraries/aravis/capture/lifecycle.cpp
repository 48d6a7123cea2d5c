// A capture's phases, in one place. A camera's capture is in one phase:
//
//   Idle --start--> Starting --stream open--> Running --end asked--> Ending
//   ^ ^                |                                               |
//   | +----------------+ failed, or closed or lost meanwhile           |
//   +------------------------------------------------------------------+
//                      every frame handed back (the completion thread)
//
// Who may move it:
// - Idle to Starting, and on to Running or back to Idle: captureStart, the
//   one caller that won the start, which has the capture object begin on
//   its new stream (captureBegin). A closed camera starts no capture.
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
#include "capture_state.h"

#include <thread>

namespace pvaravis {

Camera::Camera() : capture(newCapture(*this)) {}
Camera::~Camera() = default;

std::unique_ptr<Capture> newCapture(Camera &camera) {
    return std::make_unique<Capture>(camera);
}

namespace {

void moveTo(Capture &k, Phase next) {
    k.phase = next;
    k.cv.notify_all();
}

// Waits for a start or an end under way, then asks the capture to end.
void askEndWhenSettled(Capture &k, std::unique_lock<std::mutex> &lock) {
    k.cv.wait(lock, [&k] { return k.phase != Phase::Starting; });
    if (k.phase == Phase::Running) moveTo(k, Phase::Ending);
}

} // namespace

void captureEnded(Capture &k) {
    if (k.phase == Phase::Ending) moveTo(k, Phase::Idle);
}

void joinCompletion(Capture &k, std::unique_lock<std::mutex> &lock) {
    if (k.phase == Phase::Running || k.phase == Phase::Ending) return; // its capture goes on
    if (!k.completer.joinable() || k.completer.get_id() == std::this_thread::get_id()) return;
    std::thread done = std::move(k.completer);
    lock.unlock();
    done.join();
    lock.lock();
}

tPvErr captureStart(Camera &c) {
    Capture &k = *c.capture;
    std::unique_lock<std::mutex> lock(c.mu);
    for (;;) {
        if (k.closing) return ePvErrBadHandle;
        if (c.lost) return ePvErrUnplugged;
        // The end waits for the callback.
        if (k.phase == Phase::Ending && inCallback()) return ePvErrBadSequence;
        if (k.phase == Phase::Idle || k.phase == Phase::Running) break;
        c.cv.wait(lock);
    }
    if (k.phase == Phase::Running) return ePvErrSuccess;
    moveTo(k, Phase::Starting);
    joinCompletion(k, lock); // the capture before has ended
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
    if (result == ePvErrSuccess && (k.closing || c.lost))
        result = k.closing ? ePvErrBadHandle : ePvErrUnplugged;
    if (result == ePvErrSuccess) result = captureBegin(k, stream, geometry, std::move(spares));
    if (result == ePvErrSuccess) {
        moveTo(k, Phase::Running);
        return result;
    }
    moveTo(k, Phase::Idle);
    lock.unlock();
    if (stream) g_object_unref(stream);
    return result;
}

tPvErr captureEnd(Camera &c) {
    Capture &k = *c.capture;
    std::unique_lock<std::mutex> lock(c.mu);
    if (inCallback()) {
        // It cannot wait for its own thread: the end follows its return.
        if (k.phase == Phase::Running) moveTo(k, Phase::Ending);
        return ePvErrSuccess;
    }
    askEndWhenSettled(k, lock);
    c.cv.wait(lock, [&k] { return k.phase != Phase::Ending; });
    // A lost camera's thread may still let go of its stream: joined by the
    // next start or whoever frees the camera.
    if (!c.lost) joinCompletion(k, lock);
    return ePvErrSuccess;
}

void beginClose(Camera &c) {
    Capture &k = *c.capture;
    std::lock_guard<std::mutex> lock(c.mu);
    k.closing = true;
    if (k.phase == Phase::Running) moveTo(k, Phase::Ending);
}

void finishCapture(Camera &c, bool join) {
    Capture &k = *c.capture;
    std::unique_lock<std::mutex> lock(c.mu);
    askEndWhenSettled(k, lock); // a start that won the race with beginClose
    c.cv.wait(lock, [&k] { return k.phase != Phase::Ending; });
    if (join) joinCompletion(k, lock);
}

} // namespace pvaravis
