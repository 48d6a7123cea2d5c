// The usual stream path of the description the camera serves: the image
// size, offsets and pixel format, PayloadSize, the acquisition mode and
// commands, the frame trigger, the packet size and the frame rate. A real
// camera's description says through registers whether each is implemented,
// available or locked, and a real camera holds those registers; here the
// memory starts at 0, so at start the camera sets them (solver.h) as its
// description shows, and while it streams it sets the locks the description
// computes from its own registers.
#pragma once

#include "engine.h"

#include <string>
#include <vector>

namespace testcam {

class StreamPath {
  public:
    explicit StreamPath(Engine *engine) : engine_(engine) {}

    // At start: the features and entries of the stream path made implemented,
    // available and unlocked, and the usual first values chosen (FrameStart
    // selected, Mono8, Continuous, trigger Off). Returns what could not be
    // made so, with why, or "" when everything could.
    std::string prepare();
    // The image size's and offsets' ranges made to hold what they hold, as a
    // sensor's do: the increment 1 or more, the maximum the sensor's size
    // (SensorWidth, SensorHeight where they read above 0, else the larger of
    // the size and 4096), less the image's for an offset, through the
    // camera's own registers. Returns what could not be made so, or "".
    std::string fitRanges();
    // PayloadSize made to read the frame's size where it reads another and
    // its value comes from the camera's own registers; false when it then
    // reads less than the frame.
    bool fitPayload();
    // While it streams: the locks of the image size and format that the
    // description computes from the camera's own registers are set.
    void lock();
    void unlock();

  private:
    // Whether the lock reads false once the host has locked the transport
    // parameters, as a lock of the acquisition start does.
    bool lockedOnlyUntilHostLocks(ArvGcNode *lock);

    Engine *engine_;
    std::vector<Effect> lockWrites_;
};

} // namespace testcam
