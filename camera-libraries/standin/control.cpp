// The side of the stand-in camera library that tests drive: cameras,
// attributes, scripted results, listings, frames and the call log.
#include "state.h"

#include <algorithm>
#include <cstring>

using namespace pvstub::detail;

namespace pvstub::detail {

// Holds the single shared state behind the library and the functions with which tests fill, script
// and inspect it. The state is built on first use and destroyed at process exit. Public functions
// that read or change it take its mutex themselves, while the helpers recomputeFrameSize and
// cameraAt expect the caller to hold it. A test normally calls reset, adds cameras, sets scripts
// and listings by the returned index, runs the code under test, and then reads the log and the
// counters.
State &state() {
    static State s;
    return s;
}

// Ends the frame threads still running when the process goes, so that none
// outlives the state it works on.
State::~State() {
    std::unique_lock<std::mutex> lock(mu);
    std::map<int, std::shared_ptr<Session>> open;
    // Swapping first empties the shared map, so the loop walks a local map that no other call can
    // change, and the shared pointers keep the sessions alive until it ends.
    open.swap(sessions);
    for (auto &[number, s] : open)
        endCapture(lock, s);
}

// Works on the table in place and does nothing unless the total, width and height are all present.
// A missing PixelFormat counts as two bytes per pixel, like any text other than "Mono8": 64 x 48
// gives 6144, or 3072 with "Mono8".
void recomputeFrameSize(std::vector<Attribute> &attributes) {
    auto find = [&](const char *name) -> Attribute * {
        for (Attribute &a : attributes)
            if (a.name == name) return &a;
        return nullptr;
    };
    Attribute *total = find("TotalBytesPerFrame");
    Attribute *width = find("Width");
    Attribute *height = find("Height");
    Attribute *format = find("PixelFormat");
    if (!total || !width || !height) return;
    uint32_t bytesPerPixel = format && format->text == "Mono8" ? 1 : 2;
    total->uint = width->uint * height->uint * bytesPerPixel;
}

} // namespace pvstub::detail

namespace pvstub {

namespace {

// Value fields keep their defaults; number and enumeration each fill the one that fits their
// datatype, and a command needs none.
Attribute make(const char *name, uint32_t datatype, const char *category) {
    Attribute a;
    a.name = name;
    a.datatype = datatype;
    a.category = category;
    return a;
}

Attribute number(const char *name, const char *category, uint32_t value) {
    Attribute a = make(name, ePvDatatypeUint32, category);
    a.uint = value;
    return a;
}

Attribute enumeration(const char *name, const char *category, const char *value) {
    Attribute a = make(name, ePvDatatypeEnum, category);
    a.text = value;
    return a;
}

// Clearing the whole field first and copying at most 31 bytes guarantees a terminating zero: a
// text of 40 characters keeps its first 31.
void copyCut(char (&field)[32], const std::string &text) {
    std::memset(field, 0, sizeof field);
    std::memcpy(field, text.data(), std::min(text.size(), sizeof field - 1));
}

// The sign is tested before the cast, since a negative index would turn into a huge size_t. The
// pointer leads into g.cameras, so use it only while the lock is held; null means no such camera.
CameraState *cameraAt(State &g, int index) {
    if (index < 0 || static_cast<size_t>(index) >= g.cameras.size()) return nullptr;
    return &g.cameras[static_cast<size_t>(index)];
}

} // namespace

// The total is written out as 64 * 48 * 2 because nothing recomputes it until a size or format
// attribute is set; change it together with Width, Height or PixelFormat.
std::vector<Attribute> defaultAttributes() {
    return {
        number("Width", "/ImageSize", 64),
        number("Height", "/ImageSize", 48),
        enumeration("PixelFormat", "/ImageFormat", "Mono16"),
        number("TotalBytesPerFrame", "/ImageFormat", 64 * 48 * 2),
        number("PacketSize", "/GigE", 1500),
        enumeration("AcquisitionMode", "/Acquisition", "SingleFrame"),
        enumeration("FrameStartTriggerMode", "/Acquisition/Trigger", "Freerun"),
        make("AcquisitionStart", ePvDatatypeCommand, "/Acquisition"),
        make("AcquisitionStop", ePvDatatypeCommand, "/Acquisition"),
        number("StatFramesCompleted", "/Stats", 0),
    };
}

// Captures are ended before the rest is cleared, so that frame threads do not work on cameras or
// scripts that are being dropped.
void reset() {
    State &g = state();
    std::unique_lock<std::mutex> lock(g.mu);
    std::map<int, std::shared_ptr<Session>> open;
    open.swap(g.sessions);
    for (auto &[number, s] : open)
        endCapture(lock, s);
    // Queued frames are forgotten, not written: their descriptors may be gone.
    for (auto &[number, s] : open) {
        s->queue.clear();
        s->closed = true;
    }
    // Wakes whoever waits on the condition variable, so that they can see their session is closed.
    g.cv.notify_all();
    g.initialized = false;
    g.major = 1;
    g.minor = 4;
    g.cameras.clear();
    g.opens = 0;
    g.hold = false;
    g.fast = false;
    // The call counters go together with the scripts, so the nth of a later failOp counts from 1
    // again.
    g.opCalls.clear();
    g.scripts.clear();
    g.frameScripts.clear();
    g.counts.clear();
    g.countQueries = 0;
    g.reachable.clear();
    g.unreachable.clear();
    g.overreport = 0;
    g.ipSettings.clear();
    g.lastList = 0;
    g.log.clear();
}

int addCamera(const Camera &camera) {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    CameraState c;
    c.def = camera;
    g.cameras.push_back(std::move(c));
    // The index stays valid until reset, as cameras are only appended here and cleared there.
    return static_cast<int>(g.cameras.size() - 1);
}

void setAttribute(int index, const Attribute &attribute) {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    CameraState *c = cameraAt(g, index);
    if (!c) return;
    auto &table = c->def.attributes;
    auto it = std::find_if(table.begin(), table.end(),
                           [&](const Attribute &a) { return a.name == attribute.name; });
    if (it == table.end())
        table.push_back(attribute);
    else
        *it = attribute;
    // TotalBytesPerFrame is left out on purpose: a value set directly stays until one of these
    // three is set again.
    if (attribute.name == "Width" || attribute.name == "Height" || attribute.name == "PixelFormat")
        recomputeFrameSize(table);
}

Attribute attribute(int index, const std::string &name) {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    if (CameraState *c = cameraAt(g, index))
        for (const Attribute &a : c->def.attributes)
            if (a.name == name) return a;
    Attribute none;
    none.name = name;
    none.datatype = ePvDatatypeUnknown;
    // A new Attribute starts in "/Controls", so the category is cleared to keep an unknown name
    // from looking like a real entry.
    none.category.clear();
    return none;
}

void setAttributeNames(int index, const std::vector<std::string> &names) {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    if (CameraState *c = cameraAt(g, index)) {
        // The flag is separate from the list so that an empty list can be told from no list at
        // all.
        c->customNames = true;
        c->names = names;
    }
}

void failOp(const std::string &op, tPvErr code, int nth) {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    std::vector<Script> &list = g.scripts[op];
    // A new script replaces the one with the same nth, so each nth has at most one. Code 0 with
    // nth 2 removes only that script, code 0 with nth 0 removes all of them, and a failure with
    // nth 0 leaves the numbered ones in place.
    std::erase_if(list, [&](const Script &s) { return s.nth == nth || (code == 0 && nth == 0); });
    if (code != ePvErrSuccess) list.push_back(Script{code, nth});
}

void failFrame(const std::string &op, uint32_t index, tPvErr code) {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    if (code == ePvErrSuccess)
        g.frameScripts.erase({op, index});
    else
        g.frameScripts[{op, index}] = code;
}

void setVersion(uint32_t major, uint32_t minor) {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    g.major = major;
    g.minor = minor;
}

void setCameraCounts(const std::vector<uint32_t> &counts) {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    g.counts = counts;
    // Restarts the sequence, so the next query gets the first of the new counts.
    g.countQueries = 0;
}

void setReachable(const std::vector<tPvCameraInfoEx> &entries) {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    g.reachable = entries;
}

void setUnreachable(const std::vector<tPvCameraInfoEx> &entries) {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    g.unreachable = entries;
}

void setListOverreport(uint32_t extra) {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    g.overreport = extra;
}

void setIpSettings(uint32_t uniqueId, const tPvIpSettings &settings, tPvErr result) {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    g.ipSettings[uniqueId] = IpRecord{settings, result};
}

tPvCameraInfoEx entry(uint32_t uniqueId, const std::string &serial, const std::string &name) {
    tPvCameraInfoEx e{};
    e.StructVer = 3;
    e.UniqueId = uniqueId;
    copyCut(e.CameraName, name);
    copyCut(e.ModelName, "Mono GigE");
    copyCut(e.PartNumber, "02-2140A");
    copyCut(e.SerialNumber, serial);
    copyCut(e.FirmwareVersion, "1.48.0");
    e.PermittedAccess = ePvAccessMonitor | ePvAccessMaster;
    e.InterfaceId = 2;
    e.InterfaceType = 1;
    return e;
}

uint8_t patternByte(uint32_t frameCount, size_t offset) {
    // Results run from 1 to 251, so a zero byte is never part of the pattern. Frame 1 starts at 38
    // and frame 2 at 75; in frame 1, offset 213 gives 251 and offset 214 wraps to 1. Widening to
    // 64 bits keeps the product from overflowing for large frame counts.
    return static_cast<uint8_t>(1 + (static_cast<uint64_t>(frameCount) * 37 + offset) % 251);
}

void fastFrames(bool on) {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    g.fast = on;
}

void holdFrames(bool hold) {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    g.hold = hold;
    // Waiting threads must be woken to notice that the hold was lifted.
    g.cv.notify_all();
}

void unplug(int index) {
    State &g = state();
    std::unique_lock<std::mutex> lock(g.mu);
    unplugCamera(lock, index);
}

void unplugAfterFrames(int index, uint32_t frames) {
    State &g = state();
    std::unique_lock<std::mutex> lock(g.mu);
    // Zero means now; it is not stored as a countdown.
    if (frames == 0) {
        unplugCamera(lock, index);
    } else if (CameraState *c = cameraAt(g, index)) {
        c->unplugAfter = frames;
    }
}

std::vector<std::string> calls() {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    return g.log;
}

std::vector<std::string> calls(const std::string &op) {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    // The bracket ends the name, so asking for "PvCameraList" does not also match
    // "PvCameraListEx(".
    std::string prefix = op + "(";
    std::vector<std::string> lines;
    for (const std::string &line : g.log)
        if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
    return lines;
}

// Takes no lock of its own, because calls does and the mutex cannot be locked twice by one thread.
int count(const std::string &op) {
    return static_cast<int>(calls(op).size());
}

void clearCalls() {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    g.log.clear();
}

int openCameras() {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    return static_cast<int>(g.sessions.size());
}

int queuedFrames() {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    int n = 0;
    for (const auto &[number, s] : g.sessions)
        for (const auto &[frame, record] : s->frames)
            n += record.done ? 0 : 1;
    return n;
}

int liveThreads() {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    return g.liveThreads;
}

bool initialized() {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    return g.initialized;
}

} // namespace pvstub
