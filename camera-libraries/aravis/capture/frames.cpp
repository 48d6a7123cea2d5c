// A queued frame's life: the moves it allows, and the one function that makes
// them.
#include "frames.h"

#include <algorithm>
#include <cstdio>

namespace pvaravis {

namespace {

const char *const kLifeNames[] = {"queued", "active", "spare", "done", "error"};

bool allowed(Life from, Life to) {
    switch (from) {
    case Life::Queued:
        return to == Life::Active || to == Life::Spare;
    case Life::Active:
    case Life::Spare:
        return to == Life::Done || to == Life::Error;
    case Life::Done:
    case Life::Error:
        return false;
    }
    return false;
}

tPvErr statusOf(Outcome outcome) {
    switch (outcome) {
    case Outcome::Lost:
        return ePvErrUnplugged;
    case Outcome::Stopped:
        return ePvErrDataLost;
    default:
        return ePvErrCancelled;
    }
}

} // namespace

bool moveFrame(Frame &f, Life to) {
    if (!allowed(f.life, to)) {
        std::fprintf(stderr, "PvAPI: internal: frame %llu not moved from %s to %s\n",
                     static_cast<unsigned long long>(f.number),
                     kLifeNames[static_cast<int>(f.life)], kLifeNames[static_cast<int>(to)]);
        return false;
    }
    f.life = to;
    if (to != Life::Active) f.buffer = nullptr;
    if (to != Life::Spare) f.spare = -1;
    return true;
}

bool frameArrived(Frame &f, const Arrival &arrival) {
    if (!moveFrame(f, Life::Done)) return false;
    f.outcome = Outcome::Done;
    f.result = arrival;
    // More than its buffer holds (a spare's frame, larger than the frame
    // that takes it) is a frame not whole, as it would be in its own buffer.
    if (arrival.imageSize > f.size && arrival.status == ePvErrSuccess)
        f.result.status = ePvErrDataMissing;
    f.result.imageSize = std::min(arrival.imageSize, f.size);
    return true;
}

bool frameFailed(Frame &f, Outcome outcome) {
    if (!moveFrame(f, Life::Error)) return false;
    f.outcome = outcome;
    f.result = Arrival();
    f.result.status = statusOf(outcome);
    return true;
}

} // namespace pvaravis
