// The camera library on Aravis: what its parts share. The exported operations
// of camera/pvapi.h live in library.cpp; discovery, attributes, a capture's
// life, frames and stream, loss detection and Aravis's sockets in files of
// their own. Everything here has hidden visibility.
//
// Threads, and what each owns:
// - callers' threads run the operations; a call on a handle is a use of it;
// - the discovery thread (one) runs Aravis's discovery rounds, owns the list;
// - per open camera, its watch thread probes a stalled control exchange and
//   cuts the control socket of a lost camera;
// - per capture, its completion thread hands frames back, runs callbacks and
//   ends the capture; joined by joinCompletion alone;
// - a detached release thread frees a camera closed from a callback, or lost
//   with its control socket uncut;
// - per capture, its page thread makes the pages of queued frames resident
//   ahead of the stream (pages.cpp); stopped by the completion thread;
// - Aravis's receiving thread per stream writes into callers' buffers and the
//   library's spares (it is stopped before frames are handed back unarrived);
//   its heartbeat thread per device may signal "control-lost".
// Locks, in this order: the library's `mu` (table, uses) before discovery's
// `mu` (list, holds); a camera's `control` (one feature access at a time)
// before its `mu` (capture) or its `watchMu` (watch, control sockets), which
// are never held together. Only `control` is held while the library talks to
// the device, and none while it calls a callback.
#pragma once

#include "camera/pvapi.h"
#include "replies.h"

#include <arv.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace pvaravis {

// ---------------------------------------------------------------------------
// Network helpers (net.cpp). IPv4 addresses are in host byte order here.

struct Interface {
    std::string name;
    uint32_t address = 0;
    uint32_t mask = 0;
    unsigned index = 0;
};

std::vector<Interface> localInterfaces();
// The local interface whose subnet holds the address, or null.
const Interface *interfaceFor(const std::vector<Interface> &interfaces, uint32_t address);
// The local address the kernel's routing would send from to reach `device`.
bool routeSource(uint32_t device, uint32_t *local);
// The MTU of the interface holding `local`; 0 when unknown.
unsigned interfaceMtu(uint32_t local);

// Reads of the control protocol, each bounded by a few short time-outs. A
// read takes only an acknowledgement of the length it asked for.
bool readBootstrap(uint32_t device, Bootstrap *out);
// `refused`: the device answered, but would not tell (as under another
// application's exclusive access).
bool readRegister(uint32_t device, uint32_t address, uint32_t *value, bool *refused = nullptr);
// Whether the device acknowledges a read at all, even with an error status,
// within `tries` sends `tryMs` apart.
bool deviceAnswers(uint32_t device, int tries = 3, int tryMs = 200);

// ---------------------------------------------------------------------------
// Errors

tPvErr errorOf(const GError *error);

// ---------------------------------------------------------------------------
// Discovery (discovery.cpp)

void discoveryStart();
// Tells the discovery thread to stop after its round, and then to shut Aravis
// down when asked (at once when no thread runs).
void discoveryStop(bool shutdownAravis);
// While held, no new round of Aravis's discovery starts (so that the sockets
// an open adds are the device's own).
void discoveryHold();
void discoveryRelease();
uint32_t discoveredCount();
uint32_t listCameras(bool reachable, tPvCameraInfoEx *list, uint32_t length, uint32_t *connected,
                     uint32_t size);
tPvErr ipSettings(uint32_t uniqueId, tPvIpSettings *settings);

// ---------------------------------------------------------------------------
// Open cameras

// One attribute as the library presents it: a GenICam feature of the camera,
// one of the names this library maps onto standard features, or a stream
// statistic.
enum class Source { Feature, PayloadSize, PacketSize, FrameStartTrigger, AcquisitionMode, Stat };

struct Attribute {
    std::string name;
    std::string category;
    uint32_t datatype = ePvDatatypeUnknown;
    Source source = Source::Feature;
    int stat = 0; // index into the statistics table for Source::Stat
};

// How a frame was handed back, as a wait reports it.
enum class FrameState { Queued, Done, Lost, Cancelled };

// A queued frame, from its queue call until it is handed back.
struct Pending {
    uint64_t number = 0; // frames of the camera queued before it
    tPvFrame *frame = nullptr;
    tPvFrameCallback callback = nullptr;
    uint8_t *data = nullptr; // the caller's buffer, as queued
    uint32_t size = 0;
    ArvBuffer *buffer = nullptr; // while the stream holds it, or the spare's it takes
    int spare = -1;              // the spare whose frame it takes, if any
    bool ready = false;          // result known: hand back once every earlier frame is
    FrameState outcome = FrameState::Done;
    tPvErr status = ePvErrSuccess;
    uint32_t imageSize = 0, width = 0, height = 0, x = 0, y = 0;
    uint32_t format = 0, bitDepth = 0, bayer = 0, frameCount = 0;
    uint64_t timestamp = 0;
};

struct StreamStats {
    uint64_t completed = 0, failures = 0, underruns = 0, received = 0, missing = 0, requested = 0,
             resent = 0;
    uint64_t skipped = 0;                     // frames the camera sent that no queued frame took
    uint64_t cut = 0;                         // frames Aravis counted complete that came cut short
    uint64_t spareWhole = 0, spareFailed = 0; // frames of spares that no queued frame took
    float rate = 0;
};

// What the camera was set to send when its capture started: the geometry of
// a frame that arrived only in part.
struct Geometry {
    uint32_t width = 0, height = 0, x = 0, y = 0;
    ArvPixelFormat pixelFormat = 0;
    uint64_t payload = 0; // bytes of a frame
    double rate = 0;      // frames a second the camera is set to; 0 when not known
    double hold = 0;      // seconds Aravis may hold a frame back for its resent packets
};

// ---------------------------------------------------------------------------
// Spare buffers (spares.cpp). A frame that comes while no buffer of the caller
// is queued, as between two batches, lands in one of the library's own
// buffers, which the stream holds behind the caller's buffers. The next
// frames the caller queues take them in the order the stream filled them, one
// copy each, instead of going to the stream themselves; so the caller's frames
// follow one another with none lost in between. The spares cover a span of
// time at the camera's frame rate (a caller held up, frames behind one that
// waits for resent packets), in no more memory than the caller has queued
// frames of in the capture, within a fixed cap. A spare's frame that waits
// longer than the grace is dropped (a gap in the frame counts, as a frame
// without buffer is), so that a caller who queues one frame now and then gets
// a fresh one.
enum class SpareState { Free, Streaming, Filled, Copying };

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

struct Spare {
    std::unique_ptr<uint8_t[]> memory;
    std::unique_ptr<ArvBuffer, Unref> buffer; // around `memory`: the library's own reference
    SpareState state = SpareState::Free;
    bool claimed = false;  // a queued frame takes its frame
    uint64_t claimant = 0; // that frame's number
    bool discard = false;  // its frame is dropped when it comes
    Pending record;        // what arrived, while no frame has claimed it
    std::chrono::steady_clock::time_point arrived;
};

struct Spares {
    std::deque<Spare> pool; // grows; its elements stay where they are
    std::vector<int> free;  // spares neither in the stream nor holding a frame
    // Spares in the stream or holding a frame, in the order the stream fills
    // them: those claimed, in the order of their claims, before the others.
    std::deque<int> claimed, open;
    uint64_t bytes = 0;                          // of each
    size_t wanted = 0;                           // spares that cover the span at the frame rate
    size_t reserve = 0;                          // buffers the stream's queue holds at least
    std::chrono::steady_clock::duration topUp{}; // how often it is topped up while no frame comes
    uint64_t queuedBytes = 0;                    // of the caller's frames queued in this capture
    // The caller's last queue call, and the first of the run it belongs to.
    std::chrono::steady_clock::time_point lastQueue, runStart;
    bool queuedAny = false; // in this capture
};

// ---------------------------------------------------------------------------
// Page preparation (pages.cpp). A thread of the capture makes the pages of
// queued frames' buffers resident and writable a little ahead of the stream,
// so that Aravis's receiving thread does not take the page faults of a fresh
// array while packets arrive. It never touches a frame handed back: a frame's
// hand-back waits while its pages are being prepared.
struct PagePrep {
    std::thread thread;
    std::condition_variable wake; // with the camera's capture lock
    bool stop = false;
    bool idle = false;                   // waiting for frames, or for the stream to move on
    uint64_t wakeAt = 0;                 // when idle: wake once frames before this one have arrived
    uint64_t next = 0;                   // frames numbered below were prepared or passed over
    uint64_t busyFirst = 0, busyEnd = 0; // frames whose pages are being prepared
    bool abandon = false;                // a hand-back waits: stop after the current piece
};

// The life of a camera's capture (lifecycle.cpp).
enum class Phase { Idle, Starting, Running, Ending };
// The stream's receiving thread, stopped and started one change at a time.
enum class Receiver { Stopped, Starting, Running, Stopping };

struct Camera {
    ArvDevice *device = nullptr; // a GigE Vision device
    bool loopback = false;
    uint32_t address = 0; // host byte order
    std::mutex control;   // one feature access at a time
    gulong lostHandler = 0;
    std::atomic<bool> lost{false};
    std::atomic<int> buffers{0}; // Aravis buffers around a caller's memory not yet freed

    // Copies of the descriptors of the sockets opening the device added, one
    // of them Aravis's control socket; cut when the camera is lost.
    std::vector<int> controlSockets;
    std::atomic<bool> severed{false};

    // The watch of control exchanges (watchMu guards these): a device that
    // leaves one without answer for a while is probed, and marked lost when
    // it no longer answers at all.
    std::mutex watchMu;
    std::condition_variable watchCv;
    int exchanges = 0; // under way
    std::chrono::steady_clock::time_point exchangeSince;
    bool stopWatch = false;
    std::thread watcher;

    std::vector<Attribute> attributes;
    std::unordered_map<std::string, size_t> byName;
    std::vector<const char *> names; // what PvAttrList hands out

    // Capture. `mu` guards everything below, and is never held while the
    // library talks to the device or calls a callback; `cv` is woken at
    // every change of phase, receiver or queue.
    std::mutex mu;
    std::condition_variable cv;
    bool closing = false;        // no capture starts any more
    Phase phase = Phase::Idle;   // moved by lifecycle.cpp alone
    ArvStream *stream = nullptr; // while Running and Ending
    Receiver receiver = Receiver::Stopped;
    int clearing = 0;      // queue clears under way
    bool resume = false;   // restart the receiving thread once they are done
    std::thread completer; // hands frames back; ends the capture
    std::deque<Pending> pending;
    std::unordered_map<tPvFrame *, FrameState> frames;
    // Waits sleep on `frameDone`, woken only when a frame that one of them
    // waits for is handed back, not at every frame of a batch.
    std::condition_variable frameDone;
    std::unordered_map<const tPvFrame *, int> awaited; // waits under way, by frame
    uint64_t queued = 0, handedBack = 0;               // frames of this camera so far
    std::chrono::steady_clock::time_point activity;    // last arrival, or first queue call since
    uint64_t idBase = 0, lastId = 0;                   // frame id unwrapping
    uint32_t lastCount = 0, countless = 0;             // last frame count; frames without one since
    Geometry geometry;                                 // of the capture under way
    StreamStats stats;                                 // kept when the stream ends
    uint64_t rateCount = 0;
    std::chrono::steady_clock::time_point rateStart;
    Spares spares;  // of the capture under way
    PagePrep pages; // of the capture under way
};

// Whether this thread is in a frame callback. Called from one, operations
// never wait for a capture's completion thread: what they hand back is
// handed back once the callback has returned.
bool inCallback();

// A control exchange with the device under way, for the camera's watch.
class Exchange {
  public:
    explicit Exchange(Camera &camera);
    ~Exchange();
    Exchange(const Exchange &) = delete;
    Exchange &operator=(const Exchange &) = delete;

  private:
    Camera &camera_;
};

// Loss detection (loss.cpp). The camera's watch thread, from its opening to
// its freeing.
void startWatch(Camera &camera);
void stopWatch(Camera &camera);

// Aravis's control socket of an open device (sockets.cpp), found as the one
// socket that opening the device added. A census before the open holds off
// discovery rounds until the sockets the open added are known.
struct SocketCensus {
    uint32_t local = 0; // the local address of the route to the device
    std::vector<ino_t> before;
};
SocketCensus controlSocketCensus(uint32_t local);
// Copies of the descriptors of the sockets the open added (none when it
// failed); discovery rounds go on.
std::vector<int> newControlSockets(const SocketCensus &census, bool opened);
// Cuts the control socket of a lost camera through its copy, once it can be
// told apart: `severed` then. The caller holds the watch lock.
void cutControlSocket(Camera &camera);
void closeControlSockets(std::vector<int> &sockets);
// Makes the receive buffer of the new stream's socket, bound to `port` and
// kept open by the stream the caller holds, at least `bytes` large where the
// system's limit or the privilege to pass it allow. Returns the bytes it then
// holds for data (0 when the socket was not found).
int growStreamSocket(uint16_t port, int bytes);

// Marks the camera lost: its capture hands every frame back as lost, and its
// control socket is cut, so that what Aravis still sends it fails at once.
void markLost(Camera &camera);
// Whether the error tells that the camera is lost: a control exchange timed
// out (which marks it lost), or it was lost already.
bool lostBy(Camera &camera, const GError *error);

// Attributes (attributes.cpp, features.cpp, mapped.cpp)
void buildAttributes(Camera &camera);
tPvErr attrInfo(Camera &camera, const char *name, tPvAttributeInfo *info);
tPvErr attrList(Camera &camera, tPvAttrListPtr *list, uint32_t *length);
tPvErr attrStringGet(Camera &camera, const char *name, char *buffer, uint32_t size,
                     uint32_t *length, bool enumeration);
tPvErr attrStringSet(Camera &camera, const char *name, const char *value, bool enumeration);
tPvErr attrUint32Get(Camera &camera, const char *name, uint32_t *value);
tPvErr attrUint32Set(Camera &camera, const char *name, uint32_t value);
tPvErr attrInt64Get(Camera &camera, const char *name, int64_t *value);
tPvErr attrInt64Set(Camera &camera, const char *name, int64_t value);
tPvErr attrFloat32Get(Camera &camera, const char *name, float *value);
tPvErr attrFloat32Set(Camera &camera, const char *name, float value);
tPvErr commandRun(Camera &camera, const char *name);
tPvErr adjustPacketSize(Camera &camera, uint32_t maximum);
StreamStats currentStats(Camera &camera);

// A capture's life (lifecycle.cpp). One thread ends a capture; others wait
// for that end.
tPvErr captureStart(Camera &camera);
tPvErr captureEnd(Camera &camera);
// For closing: no capture starts any more, and the capture is asked to end.
void beginClose(Camera &camera);
// Then: waits for that end, and with `join` for its completion thread.
void finishCapture(Camera &camera, bool join);

// A capture's frames (capture.cpp).
tPvErr queueFrame(Camera &camera, tPvFrame *frame, tPvFrameCallback callback);
tPvErr queueClear(Camera &camera);
tPvErr waitForFrame(Camera &camera, tPvFrame *frame, uint32_t timeout);
// What arrived for the frame: status, geometry, frame count (in `info`), time
// stamp. Only the completion thread calls it.
void arrive(Camera &camera, Pending &frame, const Pending &info);
// The queued frame numbered `number` not yet handed back, or null.
Pending *pendingOf(Camera &camera, uint64_t number);
// What the library tells its Aravis buffers by: the number of the caller's
// frame whose memory a buffer is, or the index of a spare.
gpointer frameTag(uint64_t number);
gpointer spareTag(size_t index);
// False for a spare's buffer; else sets the frame's number.
bool frameOfTag(gpointer tag, uint64_t *number);

// Spares (spares.cpp). The callers hold the capture lock.
// The spares of a capture whose frames take `payload` bytes (none for 0), at
// `rate` frames a second (0: not known), where a frame may hold up those
// behind it for `holdSeconds`: those of the floor of memory.
Spares makeSpares(uint64_t payload, double rate, double holdSeconds);
// Completion thread: adds a spare, the lock released meanwhile, while fewer
// than wanted are made and the frames queued allow more memory.
void sparesGrow(Camera &camera, std::unique_lock<std::mutex> &lock);
// Puts free spares into the stream, behind what it holds, while the stream
// runs, until its queue holds the reserve.
void sparesFeed(Camera &camera);
// How long the completion thread may wait for a frame before it tops up.
std::chrono::steady_clock::duration sparesTopUp(const Camera &camera);
// Whether the frame being queued takes the frame of a spare, the first in
// line that no frame has claimed (spares whose frame is older than the grace
// are dropped first). It then sets the frame's `buffer` and `spare`.
bool sparesClaim(Camera &camera, Pending &frame);
// A buffer the stream handed back that is a spare's: keeps what arrived.
// Returns the frame that claimed it while the stream filled it, or null.
Pending *spareArrived(Camera &camera, ArvBuffer *buffer, const Pending &info);
// Completion thread: copies the frames of filled spares into the frames that
// claimed them (the lock released meanwhile), frees those spares and drops
// frames older than the grace.
void sparesWork(Camera &camera, std::unique_lock<std::mutex> &lock);
// Once the stream holds no buffer any more: the spares' frames are dropped.
void sparesReset(Camera &camera);
// Frees them; the stream is gone.
void sparesEnd(Camera &camera);

// Page preparation (pages.cpp). The callers hold the capture lock.
void pagesStart(Camera &camera);
void pagesStop(Camera &camera, std::unique_lock<std::mutex> &lock);
// Frames were queued or arrived: the thread may have more to do.
void pagesNotify(Camera &camera);
// Before frame `number` is handed back: waits while its pages are prepared.
void pagesHandBack(Camera &camera, uint64_t number, std::unique_lock<std::mutex> &lock);

} // namespace pvaravis
