// The camera library on Aravis: what its parts share. The exported operations
// of camera/pvapi.h live in library.cpp; discovery, attributes and capture in
// files of their own. Everything here has hidden visibility.
#pragma once

#include "camera/pvapi.h"

#include <arv.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
// Makes the receive buffer of this process's UDP socket bound to `port` at
// least `bytes` large.
bool growReceiveBuffer(uint16_t port, int bytes);

// The device registers of the GigE Vision bootstrap block that this library
// reads without opening the device.
struct Bootstrap {
    uint32_t ipSupport = 0; // IP configuration methods supported (LLA 4, DHCP 2, persistent 1)
    uint32_t ipConfig = 0;  // methods enabled
    uint32_t ip = 0, mask = 0, gateway = 0;
    uint32_t persistentIp = 0, persistentMask = 0, persistentGateway = 0;
    uint32_t privilege = 0; // control channel privilege: 0 when no application controls it
    char userName[17] = {}; // user-defined name
    char version[33] = {};  // device (firmware) version
};

// Reads of the control protocol, each bounded by a few short time-outs. A
// read takes only an acknowledgement of the length it asked for.
bool readBootstrap(uint32_t device, Bootstrap *out);
// `refused`: the device answered, but would not tell (as under another
// application's exclusive access).
bool readRegister(uint32_t device, uint32_t address, uint32_t *value, bool *refused = nullptr);
// Whether the device acknowledges a read at all, even with an error status,
// within `tries` sends `tryMs` apart.
bool deviceAnswers(uint32_t device, int tries = 3, int tryMs = 200);
constexpr uint32_t kPrivilegeRegister = 0x0A00; // non-zero while an application has control

// Aravis's control socket of a device is found as the socket that opening
// the device added: an IPv4 datagram socket bound to the local address and
// connected to no peer. These give the inodes of such sockets, and copies of
// the descriptors of those not among `before`.
std::vector<ino_t> unconnectedSockets(uint32_t local);
std::vector<int> duplicateNewSockets(uint32_t local, const std::vector<ino_t> &before);
// Whether a descriptor other than `mine` refers to the socket `mine` does.
bool sharedElsewhere(int mine);
// Ends the sending side of a control socket (through a copy of its
// descriptor): every later command on it fails at once instead of waiting
// out its time-outs.
bool severSocket(int fd, uint32_t device);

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
    ArvBuffer *buffer = nullptr; // while the stream holds it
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
    uint64_t skipped = 0; // frames the camera sent that no queued frame took
    float rate = 0;
};

// What the camera was set to send when its capture started: the geometry of
// a frame that arrived only in part.
struct Geometry {
    uint32_t width = 0, height = 0, x = 0, y = 0;
    ArvPixelFormat pixelFormat = 0;
};

struct Camera {
    ArvDevice *device = nullptr;
    bool gige = false;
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
    // library talks to the device or calls a callback.
    std::mutex mu;
    std::condition_variable cv;
    bool closing = false;
    bool starting = false; // a capture start talks to the device
    bool ending = false;   // the completion thread ends the capture
    ArvStream *stream = nullptr;
    bool streamRunning = false; // the stream's receiving thread runs
    bool streamBusy = false;    // it is being stopped or started
    int clearing = 0;           // queue clears under way
    bool resume = false;        // restart the receiving thread once they are done
    std::thread completer;      // hands frames back; ends the capture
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

// The camera's watch thread, from its opening to its freeing.
void startWatch(Camera &camera);
void stopWatch(Camera &camera);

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

// Capture (capture.cpp). One caller ends a capture; others wait for that end.
tPvErr captureStart(Camera &camera);
tPvErr captureEnd(Camera &camera);
tPvErr queueFrame(Camera &camera, tPvFrame *frame, tPvFrameCallback callback);
tPvErr queueClear(Camera &camera);
tPvErr waitForFrame(Camera &camera, tPvFrame *frame, uint32_t timeout);
// For closing: no capture starts any more, and the capture is asked to end.
void beginClose(Camera &camera);
// Then: waits for that end, and hands over the completion thread to join.
std::thread finishCapture(Camera &camera);

} // namespace pvaravis
