// The capture object, as the files of a capture share it: its life
// (lifecycle.cpp), its receiver, completion thread and frames (capture.cpp),
// the callers' side (queue.cpp) and its stream (stream.cpp).
//
// A camera owns one capture; the capture owns Aravis's stream, the completion
// thread, the spares and the page preparation, and it alone starts, stops and
// restarts the stream's receiving thread. Everything here is guarded by the
// camera's capture lock (`mu`, `cv`), but for `completer`, which its phases
// hand from thread to thread.
#pragma once

#include "capture.h"
#include "descriptor.h"
#include "frames.h"
#include "library.h"
#include "pages.h"
#include "spares.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace pvaravis {

using Clock = std::chrono::steady_clock;

// The life of a capture (lifecycle.cpp).
enum class Phase { Idle, Starting, Running, Ending };
// The stream's receiving thread, stopped and started one change at a time
// (capture.cpp).
enum class Receiver { Stopped, Starting, Running, Stopping };

struct Capture {
    explicit Capture(Camera &owner) : camera(owner), mu(owner.mu), cv(owner.cv) {}

    Camera &camera;
    std::mutex &mu;
    std::condition_variable &cv;

    bool closing = false;        // no capture starts any more
    Phase phase = Phase::Idle;   // moved by lifecycle.cpp alone
    ArvStream *stream = nullptr; // while Running and Ending
    Receiver receiver = Receiver::Stopped;
    uint64_t receiverStops = 0; // stops of the receiving thread so far
    int clearing = 0;           // queue clears under way
    std::thread completer;      // hands frames back; ends the capture
    std::deque<Frame> queue;    // frames queued and not yet handed back, in queue order
    std::unordered_map<tPvFrame *, Outcome> frames; // of this capture, as waits see them
    std::atomic<int> buffers{0}; // Aravis buffers around a caller's memory not yet freed
    // Waits sleep on `frameDone`, woken only when a frame that one of them
    // waits for is handed back, not at every frame of a batch.
    std::condition_variable frameDone;
    std::unordered_map<const tPvFrame *, int> awaited; // waits under way, by frame
    uint64_t queued = 0, handedBack = 0;               // frames of this camera so far
    Clock::time_point activity;                        // last arrival, or first queue call since
    bool stallSaid = false;                            // in this capture
    FrameIds ids;
    uint32_t lastCount = 0, countless = 0; // last frame count; frames without one since
    Geometry geometry;                     // of the capture under way
    StreamStats stats;                     // kept when the stream ends
    uint64_t rateCount = 0;
    Clock::time_point rateStart;
    Spares spares;  // of the capture under way
    PagePrep pages; // of the capture under way
};

// Whether the receiving thread may run: the stream of a running capture, of
// a camera neither lost nor closing, with no queue clear under way.
bool receiverWanted(const Capture &k);
// Whether frames may flow: that, with the receiving thread running.
bool framesFlow(const Capture &k);

// The capture object (capture.cpp). Begins a capture on its new stream, the
// camera's geometry and its spares: the receiving thread runs (Aravis started
// it with the stream), the completion thread and the page thread start.
tPvErr captureBegin(Capture &k, ArvStream *stream, const Geometry &geometry, Spares spares);
// Stops the receiving thread (dropping every buffer it holds), once no other
// change of it is under way; then every frame still queued without a result
// is ended as `outcome`.
void settleAll(Capture &k, std::unique_lock<std::mutex> &lock, Outcome outcome);
// Starts the receiving thread again, where the receiver is wanted.
void receiverRestart(Capture &k, std::unique_lock<std::mutex> &lock);
// Counts the Aravis buffers that still point into a caller's memory.
void bufferFreed(gpointer data, GObject *);

// The completion thread's end of the capture it ends: Ending to Idle
// (lifecycle.cpp).
void captureEnded(Capture &k);
// Joins the completion thread left by the capture before, when there is one
// and this is not it. Lets go of the lock while it waits.
void joinCompletion(Capture &k, std::unique_lock<std::mutex> &lock);

// Makes the stream of a capture, and reads what the camera is set to send.
// The caller holds the camera's feature lock (stream.cpp).
tPvErr openStream(Camera &c, ArvStream **out, Geometry *geometry);
void readStats(ArvStream *stream, StreamStats *s);
// Says on standard error what the stream's socket dropped, if anything.
void sayDropped(const StreamStats &s);

} // namespace pvaravis
