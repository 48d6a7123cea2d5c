// The camera library on Aravis: the state of an open camera, which its parts
// share, and the map of threads and locks. The exported operations of
// camera/pvapi.h live in library.cpp; the network helpers (net.h), discovery
// (discovery.h), attributes (attributes.h), the capture (capture.h), its
// spares (spares.h) and page preparation (pages.h), and Aravis's sockets
// (sockets.h) each have a header of their own. Everything here has hidden
// visibility.
//
// Threads, and what each owns:
// - callers' threads run the operations; a call on a handle is a use of it;
// - the discovery thread (one) runs discovery rounds, owns the list; up to
//   64 reader threads of a round read devices' bootstrap registers;
// - per open camera, its watch thread probes a stalled control exchange and
//   cuts the control socket of a lost camera;
// - per capture, its completion thread hands frames back, runs callbacks and
//   ends the capture; started by the capture's begin, joined by
//   joinCompletion alone;
// - a detached release thread frees a camera closed from a callback, or lost
//   with its control socket uncut;
// - per capture, its page thread makes the pages of queued frames resident
//   ahead of the stream (pages.cpp); stopped by the completion thread;
// - Aravis's receiving thread per stream writes into callers' buffers and the
//   library's spares; the capture alone starts, stops and restarts it, and
//   stops it before frames are handed back unarrived;
//   its heartbeat thread per device may signal "control-lost".
// Locks, in this order: the library's `mu` (table, uses) before discovery's
// `mu` (list, holds); a camera's `control` (one feature access at a time)
// before its `mu` (its capture) or its `watchMu` (watch, control sockets), which
// are never held together. Only `control` is held while the library talks to
// the device, and none while it calls a callback.
#pragma once

#include "camera/pvapi.h"

#include <arv.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace pvaravis {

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

struct Capture;

// Maps an Aravis error to a result code (library.cpp).
tPvErr errorOf(const GError *error);

struct Camera {
    ArvDevice *device = nullptr; // a GigE Vision device
    uint32_t address = 0;        // host byte order
    std::mutex control;          // one feature access at a time
    gulong lostHandler = 0;
    uint64_t signalId = 0; // the id its loss handler names it by
    std::atomic<bool> lost{false};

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

    // The capture lock: `mu` guards the capture's state, and is never held
    // while the library talks to the device or calls a callback; `cv` is
    // woken at every change of the capture's phase, receiver or queue, and
    // at a loss.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_ptr<Capture> capture; // the camera's one capture

    Camera();
    ~Camera();
    Camera(const Camera &) = delete;
    Camera &operator=(const Camera &) = delete;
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

// Marks the camera lost: its capture hands every frame back as lost, and its
// control socket is cut, so that what Aravis still sends it fails at once.
void markLost(Camera &camera);
// Whether the error tells that the camera is lost: a control exchange timed
// out (which marks it lost), or it was lost already.
bool lostBy(Camera &camera, const GError *error);

} // namespace pvaravis
