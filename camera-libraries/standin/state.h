// The stand-in camera library's state, shared by the operations (camera.cpp)
// and the side that tests drive (control.cpp). One mutex guards all of it; the
// only work done without it is a frame thread writing the frame it has taken
// and the frame-done callbacks.
#pragma once

#include "pvstub.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pvstub::detail {

// Time stamps start just below a carry into the high half, so that the high
// half changes with the second frame.
inline constexpr uint64_t kFirstTimestamp = 0xFFFFFF00u;
inline constexpr uint64_t kTimestampStep = 1000;

// A camera that tests added, open or not.
struct CameraState {
    Camera def;
    bool customNames = false; // names set by setAttributeNames
    std::vector<std::string> names;
    // What the last PvAttrList handed out: the names and a null-ended pointer array.
    std::vector<std::string> listed;
    std::vector<const char *> listedPointers;
    bool open = false;
    bool unplugged = false;
    bool streaming = false;   // between the commands AcquisitionStart and AcquisitionStop
    uint32_t unplugAfter = 0; // frames until the camera unplugs itself; 0 = not scheduled
    uint32_t frameCount = 0;
    uint64_t timestamp = kFirstTimestamp;
};

struct Pending {
    tPvFrame *frame;
    tPvFrameCallback callback;
};

// What a wait on a frame finds: queued (and not completed yet) or done with a status.
struct FrameRecord {
    bool done = false;
    tPvErr status = ePvErrSuccess;
};

// An open camera: the handle's side.
struct Session {
    int number = 0; // the n of "#n"
    int camera = 0; // index into State::cameras
    bool closed = false;
    bool started = false;    // capture started; then `thread` runs
    uint64_t generation = 0; // bumped by each capture end: tells a frame thread to stop
    int busy = 0;            // frames being written or handed back right now
    int holdOff = 0;         // clears and unplugs waiting for the frame in work
    std::thread thread;
    std::deque<Pending> queue;
    std::map<const tPvFrame *, FrameRecord> frames;
    // Waits under way, by frame: the frame thread wakes the waiters only when
    // one of these completes, not at every frame.
    std::map<const tPvFrame *, int> awaited;
};

struct Script {
    tPvErr code;
    int nth; // 0 = every call
};

struct IpRecord {
    tPvIpSettings settings;
    tPvErr result;
};

struct State {
    std::mutex mu;
    std::condition_variable cv; // every change of frames, captures or sessions

    bool initialized = false;
    uint32_t major = 1, minor = 4;

    std::vector<CameraState> cameras;
    std::map<int, std::shared_ptr<Session>> sessions; // by handle number
    int opens = 0;                                    // successful opens since reset
    int liveThreads = 0;
    bool hold = false;
    bool fast = false; // fastFrames

    std::map<std::string, int> opCalls; // calls per operation since reset
    std::map<std::string, std::vector<Script>> scripts;
    std::map<std::pair<std::string, uint32_t>, tPvErr> frameScripts;

    std::vector<uint32_t> counts;
    size_t countQueries = 0;
    std::vector<tPvCameraInfoEx> reachable, unreachable;
    uint32_t overreport = 0;
    std::map<uint32_t, IpRecord> ipSettings;
    uintptr_t lastList = 0; // buffer of the last PvCameraListEx, 0 = none yet

    std::vector<std::string> log;

    ~State();
};

State &state();

// TotalBytesPerFrame = Width x Height x bytes per pixel ("Mono8" 1, others 2).
void recomputeFrameSize(std::vector<Attribute> &attributes);

// Ends the capture of `s` and joins its frame thread; the lock is released
// while joining. No-op when the capture is not started.
void endCapture(std::unique_lock<std::mutex> &lock, const std::shared_ptr<Session> &s);
// Completes every queued frame of `s` with `status`: writes the status, calls
// the callbacks without the lock, marks the frames done and wakes the waiters.
void completeQueued(std::unique_lock<std::mutex> &lock, const std::shared_ptr<Session> &s,
                    tPvErr status);
// Unplugs camera `index` and completes its queued frames with ePvErrUnplugged.
void unplugCamera(std::unique_lock<std::mutex> &lock, int index);
// Closes the session: out of the handle table, capture ended, queue cancelled.
void closeSession(std::unique_lock<std::mutex> &lock, const std::shared_ptr<Session> &s);

} // namespace pvstub::detail
