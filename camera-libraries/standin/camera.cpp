// The camera library operations of the stand-in: every operation of
// camera/pvapi.h, driven by what tests set up through pvstub.h.
//
// Each operation logs its call, counts it and looks for a scripted result
// first; a scripted result is returned at once and changes nothing. Then:
// - before PvInitialize (and after PvUnInitialize) operations that return a
//   result code give ePvErrBadSequence, the camera count and the list
//   operations 0;
// - a handle that is not open gives ePvErrBadHandle;
// - on an unplugged camera every handle operation gives ePvErrUnplugged;
//   PvCaptureEnd, PvCaptureQueueClear and PvCameraClose still do their work
//   (so no thread or frame is left behind) and then give ePvErrUnplugged; a
//   wait first lets a frame whose completion is under way finish.
//   Opening an unplugged camera gives ePvErrUnplugged too.
// - PvAttrStringGet and PvAttrEnumGet with a buffer too small for the value
//   and its terminator write nothing and give ePvErrBufferTooSmall.
// - PvCameraIpSettingsGet writes the scripted record also when its scripted
//   result is a failure, as a careless library might.
// - a queue call that fails forgets an earlier completion of that frame, so
//   a later wait on it gives ePvErrBadParameter at once.
// - a camera sends frames only between its commands "AcquisitionStart" and
//   "AcquisitionStop": queued frames complete while it streams and the
//   capture is started, and otherwise stay queued. Closing the camera stops
//   its stream.
// Callbacks may queue frames, but must not end, clear or close the capture
// that calls them.
#include "state.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

using namespace pvstub::detail;

namespace {

// Session number n travels to the caller as 0x10000 + 0x10 * n, so number 3 becomes 0x10030. The
// handle is never dereferenced; numberOf turns it back into a number, and sessionOf looks that
// number up.
constexpr uintptr_t kHandleBase = 0x10000;
constexpr uintptr_t kHandleStep = 0x10;

// Number 0 would map to the base itself, which numberOf refuses, so a usable session number starts
// at 1.
tPvHandle handleOf(int number) {
    return reinterpret_cast<tPvHandle>(kHandleBase + kHandleStep * static_cast<uintptr_t>(number));
}

// The handle number n of a value that looks like a handle we issued, else 0.
int numberOf(tPvHandle handle) {
    // Inverts handleOf: 0x10030 gives 3. The base or anything below it, null included, gives 0,
    // and so does a value off the grid such as 0x10018. Testing against the base first keeps the
    // unsigned subtraction from wrapping.
    uintptr_t v = reinterpret_cast<uintptr_t>(handle);
    if (v <= kHandleBase || (v - kHandleBase) % kHandleStep != 0) return 0;
    uintptr_t n = (v - kHandleBase) / kHandleStep;
    // On a 64-bit platform the quotient can exceed an int; such a value is refused rather than
    // narrowed to a number that might belong to an open session.
    return n <= 0x7FFFFFFF ? static_cast<int>(n) : 0;
}

#ifdef __GNUC__
__attribute__((format(printf, 1, 2)))
#endif
std::string
format(const char *fmt, ...) {
    // Text of up to 255 characters fits here with its terminator. Longer text is formatted a
    // second time into a string of the exact size that the first pass reported.
    char small[256];
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(small, sizeof small, fmt, args);
    va_end(args);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string text(static_cast<size_t>(n) + 1, '\0');
    // The first vsnprintf has used up the argument list, so it must be started afresh before the
    // second pass.
    va_start(args, fmt);
    std::vsnprintf(text.data(), text.size(), fmt, args);
    va_end(args);
    // Drops the extra byte that was there only for the terminator vsnprintf writes.
    text.resize(static_cast<size_t>(n));
    return text;
}

// A 32-bit IPv4 address in network byte order as dotted text.
std::string dotted(uint32_t address) {
    // Network byte order puts the first number of the address at the lowest memory address, so
    // copying the bytes out gives the right order on any host.
    unsigned char b[4];
    std::memcpy(b, &address, sizeof b);
    return format("%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

// Logs show the session number instead of the raw handle: 0x10030 reads "#3", and a value handleOf
// could not have made reads "#?". The number may belong to a session already closed.
std::string handleText(tPvHandle handle) {
    int n = numberOf(handle);
    return n ? format("#%d", n) : std::string("#?");
}

// Passing a null pointer to %s is undefined, so names and values coming from callers go through
// here before they are logged.
const char *text(const char *s) {
    return s ? s : "(null)";
}

// A frame is identified in the log by the integer its owner stored in Context[0], the same number
// frameScripted looks up. A non-null frame must therefore point to a readable descriptor, even in
// a call that is going to be refused.
std::string frameText(const tPvFrame *frame) {
    if (!frame) return "(null)";
    return format("%lu",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(frame->Context[0])));
}

// Logs and counts the call; true, with the code, when a script decides its result.
bool enter(State &g, const char *op, const std::string &args, tPvErr &code) {
    // The caller holds the lock, since the log, the counters and the scripts are shared. The call
    // is logged and counted before any check, so refused and scripted calls also advance the
    // number that scripts match against.
    g.log.push_back(std::string(op) + "(" + args + ")");
    int call = ++g.opCalls[op];
    auto it = g.scripts.find(op);
    if (it == g.scripts.end()) return false;
    // A script for this exact call beats one for every call (nth 0), wherever they stand in the
    // list. With scripts nth 0 and nth 3, call 3 gets the second and other calls the first. Among
    // several nth 0 entries the last one counts. When the result is false, `code` is left unset
    // and must not be read.
    const Script *every = nullptr;
    for (const Script &s : it->second) {
        if (s.nth == call) {
            code = s.code;
            return true;
        }
        if (s.nth == 0) every = &s;
    }
    if (!every) return false;
    code = every->code;
    return true;
}

// A second kind of script, keyed by operation and frame number instead of call number. It is not
// used up, so it applies to each call with that frame. Callers ask it only after `enter` has
// returned false, so a script on the call takes precedence.
bool frameScripted(State &g, const char *op, const tPvFrame *frame, tPvErr &code) {
    if (!frame) return false;
    auto index = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(frame->Context[0]));
    auto it = g.frameScripts.find({op, index});
    if (it == g.frameScripts.end()) return false;
    code = it->second;
    return true;
}

// Hands out a shared pointer, so a session stays alive for an operation that releases the lock
// while another thread closes it and removes it from the table.
std::shared_ptr<Session> sessionOf(State &g, tPvHandle handle) {
    auto it = g.sessions.find(numberOf(handle));
    return it == g.sessions.end() ? nullptr : it->second;
}

// The open session of a handle operation, or the result code that refuses it.
// With `unplugged` non-null an unplugged camera is handed back all the same,
// with the flag set, for the operations that still clean up.
tPvErr lookup(State &g, tPvHandle handle, std::shared_ptr<Session> &s, bool *unplugged = nullptr) {
    // The order decides which refusal a caller sees: first the missing initialization, then the
    // bad handle, then the unplugged camera. Callers rely on success being zero when they write
    // `if (tPvErr e = lookup(...))`.
    if (!g.initialized) return ePvErrBadSequence;
    s = sessionOf(g, handle);
    if (!s) return ePvErrBadHandle;
    bool gone = g.cameras[static_cast<size_t>(s->camera)].unplugged;
    if (unplugged) {
        *unplugged = gone;
        // Success here means only that the session was found; the caller finishes its cleanup and
        // then turns the flag into ePvErrUnplugged itself.
        return ePvErrSuccess;
    }
    return gone ? ePvErrUnplugged : ePvErrSuccess;
}

// The result points into the camera's attribute vector, so it may be used only while the lock is
// held and the vector is not resized. With duplicate names the first one is found.
pvstub::Attribute *findAttribute(CameraState &c, const char *name) {
    if (!name) return nullptr;
    for (pvstub::Attribute &a : c.def.attributes)
        if (a.name == name) return &a;
    return nullptr;
}

// Attribute `name` of the session's camera if it has `datatype`; else the refusal.
tPvErr typed(State &g, const Session &s, const char *name, uint32_t datatype,
             pvstub::Attribute *&attribute) {
    // On a type mismatch `attribute` is set even though the call is refused, so the result code,
    // not the pointer, tells whether it may be used.
    attribute = findAttribute(g.cameras[static_cast<size_t>(s.camera)], name);
    if (!attribute) return ePvErrNotFound;
    return attribute->datatype == datatype ? ePvErrSuccess : ePvErrWrongType;
}

// A missing attribute or one of another type reads as 0. A camera without a TotalBytesPerFrame
// number therefore still completes frames, but with an ImageSize of 0 and an untouched buffer.
uint32_t uintValue(CameraState &c, const char *name) {
    pvstub::Attribute *a = findAttribute(c, name);
    return a && a->datatype == ePvDatatypeUint32 ? a->uint : 0;
}

// Any other format, or no PixelFormat at all, counts as not Mono8, and writeFrame then reports 16
// bits per pixel.
bool isMono8(CameraState &c) {
    pvstub::Attribute *a = findAttribute(c, "PixelFormat");
    return a && a->text == "Mono8";
}

// The length, without the terminator, is reported even when the copy is refused, so a caller can
// size its next buffer from it. A value of 5 characters needs a size of 6; with 5 nothing is
// written. A null buffer is refused in the same way.
tPvErr copyText(const std::string &value, char *buffer, uint32_t size, uint32_t *length) {
    if (length) *length = static_cast<uint32_t>(value.size());
    if (!buffer || value.size() >= size) return ePvErrBufferTooSmall;
    std::memcpy(buffer, value.c_str(), value.size() + 1);
    return ePvErrSuccess;
}

// The size of a frame depends on the pixel format, so it is recomputed when that attribute
// changes; PvAttrUint32Set does the same for the width and height.
void setText(CameraState &c, pvstub::Attribute &a, const char *value) {
    a.text = value;
    if (a.name == "PixelFormat") recomputeFrameSize(c.def.attributes);
}

// ---- frames -----------------------------------------------------------------

struct FrameFacts {
    // A copy of what writeFrame needs, taken under the lock, so that the frame can be written
    // after the lock is released while other threads change attributes.
    uint32_t count;
    uint64_t timestamp;
    uint32_t width, height, total;
    bool mono8;
    bool fast; // written at memory speed (fastFrames)
};

// Sets n bytes at p to v at memory speed, as a network card's DMA writes:
// past the caches (non-temporal stores) where the processor has them, so
// that no line is read before it is written.
void dmaFill(uint8_t *p, uint8_t v, size_t n) {
#ifdef __SSE2__
    // Streaming stores need an address that is a multiple of 16, so the bytes before the first
    // such address are set normally. An address ending in 5 gives (16 - 5) & 15 = 11 bytes, an
    // aligned one gives 0, and a short buffer limits it to n.
    size_t head = std::min(n, (16 - (reinterpret_cast<uintptr_t>(p) & 15)) & 15);
    std::memset(p, v, head);
    p += head;
    n -= head;
    const __m128i x = _mm_set1_epi8(static_cast<char>(v));
    // Each round covers 64 bytes with four aligned stores; the remaining 0 to 63 bytes are left to
    // the memset below.
    for (; n >= 64; p += 64, n -= 64) {
        _mm_stream_si128(reinterpret_cast<__m128i *>(p), x);
        _mm_stream_si128(reinterpret_cast<__m128i *>(p + 16), x);
        _mm_stream_si128(reinterpret_cast<__m128i *>(p + 32), x);
        _mm_stream_si128(reinterpret_cast<__m128i *>(p + 48), x);
    }
    std::memset(p, v, n);
    // Non-temporal stores are weakly ordered. The fence puts them ahead of the later stores that
    // announce the frame, so another thread that sees it completed also sees its pixels.
    _mm_sfence();
#else
    std::memset(p, v, n);
#endif
}

// Writes a completed frame straight into the caller's descriptor and buffer.
void writeFrame(tPvFrame *frame, const FrameFacts &f) {
    // A buffer smaller than the frame gets only the part that fits, and ImageSize then reports
    // that part, still with ePvErrSuccess. A null buffer gets no bytes, but the descriptor is
    // filled in all the same.
    uint32_t n = frame->ImageBuffer ? std::min(frame->ImageBufferSize, f.total) : 0;
    auto *bytes = static_cast<uint8_t *>(frame->ImageBuffer);
    // The starting value depends on the frame count, so neighbouring frames differ: frame 7 gives
    // 7 * 37 = 259, modulo 251 is 8, and the first byte is 9. The product is taken in 64 bits so
    // that a large count cannot wrap.
    uint32_t v = static_cast<uint32_t>((static_cast<uint64_t>(f.count) * 37) % 251);
    if (f.fast) {
        // In fast mode the whole image holds the one value 1 + v, so a check of the pixels must
        // know which mode wrote them.
        if (bytes) dmaFill(bytes, static_cast<uint8_t>(1 + v), n);
    } else {
        // Byte k holds 1 + (start + k) % 251. The values run from 1 to 251, so a zero byte within
        // the written part shows that it was not filled.
        for (uint32_t k = 0; k < n; k++) {
            bytes[k] = static_cast<uint8_t>(1 + v);
            v = v == 250 ? 0 : v + 1;
        }
    }
    // These fields are written without the lock. A thread waiting for the frame goes by the
    // session's record of it, which frameLoop updates under the lock afterwards.
    frame->Status = ePvErrSuccess;
    frame->ImageSize = n;
    frame->Width = f.width;
    frame->Height = f.height;
    frame->RegionX = 0;
    frame->RegionY = 0;
    frame->Format = f.mono8 ? 0 : 1;
    frame->BitDepth = f.mono8 ? 8 : 16;
    frame->BayerPattern = 0;
    frame->FrameCount = f.count;
    // The 64-bit timestamp is split over two fields: 0x100000002 becomes Lo 2 and Hi 1.
    frame->TimestampLo = static_cast<uint32_t>(f.timestamp);
    frame->TimestampHi = static_cast<uint32_t>(f.timestamp >> 32);
}

// The frame thread of one capture: completes queued frames in queue order
// until the capture that started it ends.
void frameLoop(std::shared_ptr<Session> s, uint64_t generation) {
    State &g = state();
    std::unique_lock<std::mutex> lock(g.mu);
    for (;;) {
        // The generation comes first, so ending the capture wakes the thread even while frames are
        // held back, the queue is empty or the camera does not stream. Whoever changes one of the
        // other conditions must notify g.cv, or a queued frame stays where it is.
        g.cv.wait(lock, [&] {
            const CameraState &c = g.cameras[static_cast<size_t>(s->camera)];
            return s->generation != generation ||
                   (!g.hold && s->busy == 0 && s->holdOff == 0 && !s->queue.empty() &&
                    !c.unplugged && c.streaming);
        });
        // Leaves before taking a frame, so what is still queued stays in the queue for a clear, a
        // close or the next capture.
        if (s->generation != generation) break;
        Pending p = s->queue.front();
        s->queue.pop_front();
        // Raised before the lock is released, so that withFrameThreadIdle and closeSession can
        // tell that a frame already out of the queue is still being written or is in its callback.
        s->busy++;
        CameraState &c = g.cameras[static_cast<size_t>(s->camera)];
        // Members of a braced list are evaluated in order. The count is raised before it is
        // stored, while the timestamp is stored before it is advanced, so the frame carries the
        // time from before this step.
        FrameFacts f{++c.frameCount,
                     c.timestamp,
                     uintValue(c, "Width"),
                     uintValue(c, "Height"),
                     uintValue(c, "TotalBytesPerFrame"),
                     isMono8(c),
                     g.fast};
        c.timestamp += kTimestampStep;
        // The callback may call PvCaptureQueueFrame, which takes this same non-recursive mutex;
        // holding it here would deadlock.
        lock.unlock();
        writeFrame(p.frame, f);
        if (p.callback) p.callback(p.frame);
        lock.lock();
        // The frame is marked done only now, so a wait for it returns after its callback has
        // returned, not merely after its pixels are written.
        s->busy--;
        s->frames[p.frame] = FrameRecord{true, ePvErrSuccess};
        // Looked up again instead of reusing `c`, because the lock was released in between.
        CameraState &after = g.cameras[static_cast<size_t>(s->camera)];
        pvstub::Attribute *stat = findAttribute(after, "StatFramesCompleted");
        if (stat && stat->datatype == ePvDatatypeUint32) stat->uint++;
        // Someone waits for this frame, or for the frame thread to be idle.
        if (s->awaited.count(p.frame) || s->holdOff > 0) g.cv.notify_all();
        // Counts completed frames down to an unplugging; 0 means none is planned. With 2, the
        // first frame leaves 1 and the second reaches 0 and unplugs the camera. This runs on the
        // frame thread after its own frame has left `busy`.
        if (after.unplugAfter > 0 && --after.unplugAfter == 0) unplugCamera(lock, s->camera);
    }
    g.liveThreads--;
    g.cv.notify_all();
}

// Lets the frame in work finish and keeps the frame thread from taking another
// while `work` runs; for clear and unplug, which must find no frame half written.
template <typename Work>
void withFrameThreadIdle(std::unique_lock<std::mutex> &lock, const std::shared_ptr<Session> &s,
                         Work work) {
    State &g = state();
    // The frame thread cannot take another frame while it is in here, and if called from a
    // callback it would wait for its own frame to leave `busy`, which could never happen. It
    // therefore skips the wait.
    bool onFrameThread = s->thread.get_id() == std::this_thread::get_id();
    // Raised before the wait, because waiting releases the lock and the frame thread could
    // otherwise start on the next frame. It is a count, not a flag, so that overlapping callers
    // each keep the thread back until the last one is through.
    s->holdOff++;
    if (!onFrameThread) g.cv.wait(lock, [&] { return s->busy == 0; });
    work();
    s->holdOff--;
    // Wakes the frame thread, whose wait depends on `holdOff`, for frames that were queued in the
    // meantime.
    g.cv.notify_all();
}

} // namespace

namespace pvstub::detail {

// Stops the frame thread and returns once the frame in work and its callback are finished; queued
// frames are left alone. The lock must be held on entry and is held again on return, but is
// released in between. It must not run on the frame thread, which would then join itself.
void endCapture(std::unique_lock<std::mutex> &lock, const std::shared_ptr<Session> &s) {
    if (!s->started) return;
    State &g = state();
    // Cleared under the lock, so a second thread ending the same capture returns at once instead
    // of joining twice.
    s->started = false;
    // A running thread keeps the generation it was started with. If that was 4, it sees 5 and
    // leaves, while a capture started during the join gets a thread of its own with 5.
    s->generation++;
    std::thread t = std::move(s->thread);
    g.cv.notify_all();
    // The frame thread needs the lock to notice the new generation and to finish its frame, so
    // joining with the lock held would deadlock.
    lock.unlock();
    t.join();
    lock.lock();
}

// Hands back all frames queued at this moment with `status`, without writing pixels. It releases
// the lock around the callbacks, so the caller must look afresh at shared state afterwards.
void completeQueued(std::unique_lock<std::mutex> &lock, const std::shared_ptr<Session> &s,
                    tPvErr status) {
    State &g = state();
    // Emptying the queue first means no other thread can take these frames too, and frames that a
    // callback queues meanwhile are not swept up in this round.
    std::vector<Pending> taken(s->queue.begin(), s->queue.end());
    s->queue.clear();
    if (taken.empty()) return;
    for (const Pending &p : taken)
        p.frame->Status = status;
    // Counted as frames in work, so that a clear or close on another thread
    // returns only once these are handed back.
    s->busy++;
    lock.unlock();
    for (const Pending &p : taken)
        if (p.callback) p.callback(p.frame);
    lock.lock();
    // Marked done only after all the callbacks have returned, so a wait for the first of these
    // frames also lasts until the last callback is over.
    for (const Pending &p : taken)
        s->frames[p.frame] = FrameRecord{true, status};
    s->busy--;
    g.cv.notify_all();
}

// Marks the camera unplugged and hands its queued frames back. The session stays open and its
// thread keeps running until the caller ends or closes it. An index out of range is ignored.
void unplugCamera(std::unique_lock<std::mutex> &lock, int index) {
    State &g = state();
    if (index < 0 || static_cast<size_t>(index) >= g.cameras.size()) return;
    g.cameras[static_cast<size_t>(index)].unplugged = true;
    // Cancels a planned unplugging, so that a frame still completing does not trigger it a second
    // time.
    g.cameras[static_cast<size_t>(index)].unplugAfter = 0;
    g.cv.notify_all();
    for (auto &[number, s] : g.sessions) {
        if (s->camera != index) continue;
        std::shared_ptr<Session> keep = s; // the table may change while the lock is released
        withFrameThreadIdle(lock, keep, [&] { completeQueued(lock, keep, ePvErrUnplugged); });
        // Leaving is required, since the table may have changed while the lock was released and
        // the iterator may no longer be valid. One session is enough, because PvCameraOpenByAddr
        // refuses a camera that is already open.
        break;
    }
}

// The order matters: the handle becomes invalid first, so callbacks that run during the close
// cannot queue more frames. Then the thread is joined, and the queue is cancelled once nothing is
// in work. The caller needs its own shared pointer, as the table's is erased here.
void closeSession(std::unique_lock<std::mutex> &lock, const std::shared_ptr<Session> &s) {
    State &g = state();
    g.sessions.erase(s->number);
    g.cameras[static_cast<size_t>(s->camera)].open = false;
    g.cameras[static_cast<size_t>(s->camera)].streaming = false;
    endCapture(lock, s);
    // The join covers the frame thread only; a clear on another thread may still be running
    // callbacks, and it counts in `busy` too.
    g.cv.wait(lock, [&] { return s->busy == 0; });
    completeQueued(lock, s, ePvErrCancelled);
    // Releases waits that still find an unfinished frame: they return ePvErrCancelled instead of
    // sleeping on a session that completes nothing more.
    s->closed = true;
    g.cv.notify_all();
}

} // namespace pvstub::detail

// ---- operations ---------------------------------------------------------------

extern "C" {

PVSTUB_API void PVDECL PvVersion(uint32_t *major, uint32_t *minor) {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    tPvErr code;
    // With no result code to return, a scripted result has no effect here; the call is only logged
    // and counted. The version can be read before PvInitialize.
    enter(g, "PvVersion", "", code);
    if (major) *major = g.major;
    if (minor) *minor = g.minor;
}

// A scripted failure returns before the flag is set, so the operations after it behave as if the
// library had not been started. Calling it again while initialized succeeds and changes nothing.
PVSTUB_API tPvErr PVDECL PvInitialize(void) {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    tPvErr code;
    if (enter(g, "PvInitialize", "", code)) return code;
    g.initialized = true;
    return ePvErrSuccess;
}

PVSTUB_API void PVDECL PvUnInitialize(void) {
    State &g = state();
    std::unique_lock<std::mutex> lock(g.mu);
    tPvErr code;
    enter(g, "PvUnInitialize", "", code);
    // Takes the first entry afresh each round, because closeSession erases it and releases the
    // lock, after which an iterator could be stale. The copied pointer keeps the session alive
    // past its removal.
    while (!g.sessions.empty()) {
        std::shared_ptr<Session> s = g.sessions.begin()->second;
        closeSession(lock, s);
    }
    // Cleared last, so that callbacks running during the closes still find the library
    // initialized.
    g.initialized = false;
}

PVSTUB_API uint32_t PVDECL PvCameraCount(void) {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    tPvErr code;
    enter(g, "PvCameraCount", "", code);
    if (!g.initialized) return 0;
    if (g.counts.empty()) return static_cast<uint32_t>(g.reachable.size() + g.unreachable.size());
    // Scripted counts are given out in turn and the last one repeats: with {2, 3} the answers are
    // 2, 3, 3 and so on. The list is not empty here, so size() - 1 cannot wrap.
    size_t k = std::min(g.countQueries, g.counts.size() - 1);
    g.countQueries++;
    return g.counts[k];
}

} // extern "C"

namespace {

uint32_t listCameras(State &g, const std::vector<tPvCameraInfoEx> &source, tPvCameraInfoEx *list,
                     uint32_t length, uint32_t *connected, uint32_t size) {
    // A record size other than this build's gives 0 and leaves `connected` untouched, since
    // records of another layout could not be filled correctly.
    if (!g.initialized || size != sizeof(tPvCameraInfoEx)) return 0;
    uint32_t filled = 0;
    if (list)
        for (; filled < length && filled < source.size(); filled++)
            list[filled] = source[filled];
    if (connected) *connected = static_cast<uint32_t>(source.size());
    // The return value can be set to claim more records than were written. With 3 cameras, room
    // for 2 and an overreport of 1, two records are filled, `connected` is 3 and the result is 3.
    return filled + g.overreport;
}

} // namespace

extern "C" {

PVSTUB_API uint32_t PVDECL PvCameraListEx(tPvCameraInfoEx *list, uint32_t length,
                                          uint32_t *connected, uint32_t size) {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    tPvErr code;
    enter(g, "PvCameraListEx", format("%u,%u", length, size), code);
    // Kept as a plain number for the next PvCameraListUnreachableEx, which logs where its own list
    // lies relative to this one; it is never used to reach the memory.
    g.lastList = reinterpret_cast<uintptr_t>(list);
    return listCameras(g, g.reachable, list, length, connected, size);
}

PVSTUB_API uint32_t PVDECL PvCameraListUnreachableEx(tPvCameraInfoEx *list, uint32_t length,
                                                     uint32_t *connected, uint32_t size) {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    std::string offset = "+?";
    if (g.lastList && list) {
        // Logs the distance in records, not bytes: a list that starts three records after the
        // earlier one reads "+3". The cast to a signed type makes an earlier position come out
        // negative. Without an earlier list, or with a null one, "+?" is logged.
        auto bytes = static_cast<intptr_t>(reinterpret_cast<uintptr_t>(list) - g.lastList);
        offset = format("%+ld",
                        static_cast<long>(bytes / static_cast<intptr_t>(sizeof(tPvCameraInfoEx))));
    }
    tPvErr code;
    enter(g, "PvCameraListUnreachableEx", format("%s,%u,%u", offset.c_str(), length, size), code);
    return listCameras(g, g.unreachable, list, length, connected, size);
}

PVSTUB_API tPvErr PVDECL PvCameraIpSettingsGet(uint32_t uniqueId, tPvIpSettings *settings) {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    tPvErr code;
    // A result scripted for the call returns here with nothing written; only the result stored
    // with the record itself comes together with the settings.
    if (enter(g, "PvCameraIpSettingsGet", format("%u", uniqueId), code)) return code;
    if (!g.initialized) return ePvErrBadSequence;
    if (!settings) return ePvErrBadParameter;
    auto it = g.ipSettings.find(uniqueId);
    if (it == g.ipSettings.end()) return ePvErrNotFound;
    *settings = it->second.settings;
    return it->second.result;
}

PVSTUB_API tPvErr PVDECL PvCameraOpenByAddr(uint32_t ipAddr, uint32_t access, tPvHandle *camera) {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    std::string address = dotted(ipAddr);
    tPvErr code;
    if (enter(g, "PvCameraOpenByAddr", format("%s,%u", address.c_str(), access), code)) return code;
    if (!g.initialized) return ePvErrBadSequence;
    if (!camera) return ePvErrBadParameter;
    for (size_t i = 0; i < g.cameras.size(); i++) {
        CameraState &c = g.cameras[i];
        if (c.def.address != address) continue;
        // An unplugged camera is reported as such even if a session still holds it open; access is
        // denied only for one that is plugged in.
        if (c.unplugged) return ePvErrUnplugged;
        if (c.open) return ePvErrAccessDenied;
        auto s = std::make_shared<Session>();
        // Each open takes the next number, so the handle of a closed session does not come to mean
        // a later session on the same camera.
        s->number = ++g.opens;
        s->camera = static_cast<int>(i);
        g.sessions[s->number] = s;
        c.open = true;
        *camera = handleOf(s->number);
        return ePvErrSuccess;
    }
    return ePvErrNotFound;
}

PVSTUB_API tPvErr PVDECL PvCameraClose(tPvHandle camera) {
    State &g = state();
    std::unique_lock<std::mutex> lock(g.mu);
    tPvErr code;
    if (enter(g, "PvCameraClose", handleText(camera), code)) return code;
    std::shared_ptr<Session> s;
    bool unplugged = false;
    // Passing the flag lets an unplugged camera through, so its thread and frames are still
    // cleaned up before ePvErrUnplugged is returned.
    if (tPvErr e = lookup(g, camera, s, &unplugged)) return e;
    closeSession(lock, s);
    return unplugged ? ePvErrUnplugged : ePvErrSuccess;
}

PVSTUB_API tPvErr PVDECL PvCaptureAdjustPacketSize(tPvHandle camera, uint32_t maximum) {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    tPvErr code;
    if (enter(g, "PvCaptureAdjustPacketSize", format("%s,%u", handleText(camera).c_str(), maximum),
              code))
        return code;
    std::shared_ptr<Session> s;
    if (tPvErr e = lookup(g, camera, s)) return e;
    // The packet size settles at the largest size allowed.
    pvstub::Attribute *a = nullptr;
    // A camera without a PacketSize number is left as it is, and the call still succeeds.
    if (typed(g, *s, "PacketSize", ePvDatatypeUint32, a) == ePvErrSuccess) a->uint = maximum;
    return ePvErrSuccess;
}

PVSTUB_API tPvErr PVDECL PvAttrInfo(tPvHandle camera, const char *name, tPvAttributeInfo *info) {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    tPvErr code;
    if (enter(g, "PvAttrInfo", format("%s,%s", handleText(camera).c_str(), text(name)), code))
        return code;
    std::shared_ptr<Session> s;
    if (tPvErr e = lookup(g, camera, s)) return e;
    if (!info) return ePvErrBadParameter;
    pvstub::Attribute *a = findAttribute(g.cameras[static_cast<size_t>(s->camera)], name);
    if (!a) return ePvErrNotFound;
    *info = tPvAttributeInfo{};
    info->Datatype = a->datatype;
    info->Flags = 0;
    // The caller gets a pointer into the stored attribute, not a copy, so it lasts only as long as
    // that string is unchanged. A null category can be set up to see how callers cope with one.
    info->Category = a->nullCategory ? nullptr : a->category.c_str();
    info->Impact = "";
    return ePvErrSuccess;
}

PVSTUB_API tPvErr PVDECL PvAttrList(tPvHandle camera, tPvAttrListPtr *list, uint32_t *length) {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    tPvErr code;
    if (enter(g, "PvAttrList", handleText(camera), code)) return code;
    std::shared_ptr<Session> s;
    if (tPvErr e = lookup(g, camera, s)) return e;
    if (!list || !length) return ePvErrBadParameter;
    CameraState &c = g.cameras[static_cast<size_t>(s->camera)];
    // The list belongs to the camera and is rebuilt on each call, so pointers from an earlier call
    // must not be used after this.
    c.listed.clear();
    // Custom names replace the real ones, so the list may name attributes that a lookup does not
    // find, or leave out some that it does.
    if (c.customNames) {
        c.listed = c.names;
    } else {
        for (const pvstub::Attribute &a : c.def.attributes)
            c.listed.push_back(a.name);
    }
    // Pointers are collected only once all names are in place. Adding a name can reallocate the
    // vector and move short strings, which would leave earlier pointers dangling.
    c.listedPointers.clear();
    for (const std::string &n : c.listed)
        c.listedPointers.push_back(n.c_str());
    // A terminating null follows the last name, but the reported length does not count it.
    c.listedPointers.push_back(nullptr);
    *list = c.listedPointers.data();
    *length = static_cast<uint32_t>(c.listed.size());
    return ePvErrSuccess;
}

} // extern "C"

namespace {

// The common body of the string and enum reads, which differ only in the name logged and the
// datatype demanded. Reading an enum through PvAttrStringGet thus gives ePvErrWrongType.
tPvErr textGet(const char *op, uint32_t datatype, tPvHandle camera, const char *name, char *buffer,
               uint32_t size, uint32_t *length) {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    tPvErr code;
    if (enter(g, op, format("%s,%s,%u", handleText(camera).c_str(), text(name), size), code))
        return code;
    std::shared_ptr<Session> s;
    if (tPvErr e = lookup(g, camera, s)) return e;
    pvstub::Attribute *a = nullptr;
    if (tPvErr e = typed(g, *s, name, datatype, a)) return e;
    return copyText(a->text, buffer, size, length);
}

tPvErr textSet(const char *op, uint32_t datatype, tPvHandle camera, const char *name,
               const char *value) {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    tPvErr code;
    if (enter(g, op, format("%s,%s,%s", handleText(camera).c_str(), text(name), text(value)), code))
        return code;
    std::shared_ptr<Session> s;
    if (tPvErr e = lookup(g, camera, s)) return e;
    pvstub::Attribute *a = nullptr;
    if (tPvErr e = typed(g, *s, name, datatype, a)) return e;
    // Checked after the name and type, so an unknown attribute gives ePvErrNotFound even with a
    // null value. Text is stored as given, without comparing an enum against a set of choices.
    if (!value) return ePvErrBadParameter;
    setText(g.cameras[static_cast<size_t>(s->camera)], *a, value);
    return ePvErrSuccess;
}

// The common front of the typed number operations: log, script, handle, datatype.
tPvErr numberFront(State &g, const char *op, const std::string &args, tPvHandle camera,
                   const char *name, uint32_t datatype, std::shared_ptr<Session> &s,
                   pvstub::Attribute *&a) {
    // The caller holds the lock and keeps it while it uses `a`, which points into the camera's
    // attributes. Checks of the value or its pointer are left to the caller and so come after
    // these refusals.
    tPvErr code;
    if (enter(g, op, args, code)) return code;
    if (tPvErr e = lookup(g, camera, s)) return e;
    return typed(g, *s, name, datatype, a);
}

} // namespace

extern "C" {

PVSTUB_API tPvErr PVDECL PvAttrStringGet(tPvHandle camera, const char *name, char *buffer,
                                         uint32_t size, uint32_t *length) {
    return textGet("PvAttrStringGet", ePvDatatypeString, camera, name, buffer, size, length);
}

PVSTUB_API tPvErr PVDECL PvAttrStringSet(tPvHandle camera, const char *name, const char *value) {
    return textSet("PvAttrStringSet", ePvDatatypeString, camera, name, value);
}

PVSTUB_API tPvErr PVDECL PvAttrEnumGet(tPvHandle camera, const char *name, char *buffer,
                                       uint32_t size, uint32_t *length) {
    return textGet("PvAttrEnumGet", ePvDatatypeEnum, camera, name, buffer, size, length);
}

PVSTUB_API tPvErr PVDECL PvAttrEnumSet(tPvHandle camera, const char *name, const char *value) {
    return textSet("PvAttrEnumSet", ePvDatatypeEnum, camera, name, value);
}

PVSTUB_API tPvErr PVDECL PvAttrUint32Get(tPvHandle camera, const char *name, uint32_t *value) {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    std::shared_ptr<Session> s;
    pvstub::Attribute *a = nullptr;
    if (tPvErr e = numberFront(g, "PvAttrUint32Get",
                               format("%s,%s", handleText(camera).c_str(), text(name)), camera,
                               name, ePvDatatypeUint32, s, a))
        return e;
    if (!value) return ePvErrBadParameter;
    *value = a->uint;
    return ePvErrSuccess;
}

PVSTUB_API tPvErr PVDECL PvAttrUint32Set(tPvHandle camera, const char *name, uint32_t value) {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    std::shared_ptr<Session> s;
    pvstub::Attribute *a = nullptr;
    if (tPvErr e = numberFront(g, "PvAttrUint32Set",
                               format("%s,%s,%u", handleText(camera).c_str(), text(name), value),
                               camera, name, ePvDatatypeUint32, s, a))
        return e;
    a->uint = value;
    // Both enter into the bytes per frame, so the total is recomputed at once and the next frame
    // completed uses it.
    if (a->name == "Width" || a->name == "Height")
        recomputeFrameSize(g.cameras[static_cast<size_t>(s->camera)].def.attributes);
    return ePvErrSuccess;
}

PVSTUB_API tPvErr PVDECL PvAttrFloat32Get(tPvHandle camera, const char *name, float *value) {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    std::shared_ptr<Session> s;
    pvstub::Attribute *a = nullptr;
    if (tPvErr e = numberFront(g, "PvAttrFloat32Get",
                               format("%s,%s", handleText(camera).c_str(), text(name)), camera,
                               name, ePvDatatypeFloat32, s, a))
        return e;
    if (!value) return ePvErrBadParameter;
    *value = a->real;
    return ePvErrSuccess;
}

PVSTUB_API tPvErr PVDECL PvAttrFloat32Set(tPvHandle camera, const char *name, float value) {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    std::shared_ptr<Session> s;
    pvstub::Attribute *a = nullptr;
    // Nine significant digits are enough to tell any two floats apart, so the log identifies the
    // exact value: 0.1f reads 0.100000001.
    if (tPvErr e = numberFront(g, "PvAttrFloat32Set",
                               format("%s,%s,%.9g", handleText(camera).c_str(), text(name),
                                      static_cast<double>(value)),
                               camera, name, ePvDatatypeFloat32, s, a))
        return e;
    a->real = value;
    return ePvErrSuccess;
}

#ifndef PVSTUB_NO_INT64 // a library of the kind that has no 64-bit operations
PVSTUB_API tPvErr PVDECL PvAttrInt64Get(tPvHandle camera, const char *name, int64_t *value) {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    std::shared_ptr<Session> s;
    pvstub::Attribute *a = nullptr;
    if (tPvErr e = numberFront(g, "PvAttrInt64Get",
                               format("%s,%s", handleText(camera).c_str(), text(name)), camera,
                               name, ePvDatatypeInt64, s, a))
        return e;
    if (!value) return ePvErrBadParameter;
    *value = a->wide;
    return ePvErrSuccess;
}

PVSTUB_API tPvErr PVDECL PvAttrInt64Set(tPvHandle camera, const char *name, int64_t value) {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    std::shared_ptr<Session> s;
    pvstub::Attribute *a = nullptr;
    if (tPvErr e =
            numberFront(g, "PvAttrInt64Set",
                        format("%s,%s,%" PRId64, handleText(camera).c_str(), text(name), value),
                        camera, name, ePvDatatypeInt64, s, a))
        return e;
    // Both limits are themselves allowed, and a refused value leaves the attribute unchanged. Of
    // the number setters here, this is the one that checks a range.
    if (value < a->wideMin || value > a->wideMax) return ePvErrOutOfRange;
    a->wide = value;
    return ePvErrSuccess;
}
#endif

PVSTUB_API tPvErr PVDECL PvCommandRun(tPvHandle camera, const char *name) {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    tPvErr code;
    if (enter(g, "PvCommandRun", format("%s,%s", handleText(camera).c_str(), text(name)), code))
        return code;
    std::shared_ptr<Session> s;
    if (tPvErr e = lookup(g, camera, s)) return e;
    pvstub::Attribute *a = nullptr;
    if (tPvErr e = typed(g, *s, name, ePvDatatypeCommand, a)) return e;
    // The camera streams from "AcquisitionStart" to "AcquisitionStop".
    CameraState &c = g.cameras[static_cast<size_t>(s->camera)];
    // Any other command attribute succeeds without an effect. Stopping does not interrupt a frame
    // already in work; it keeps the thread from taking the next one.
    if (a->name == "AcquisitionStart") c.streaming = true;
    if (a->name == "AcquisitionStop") c.streaming = false;
    // Whether the camera streams is part of the condition frameLoop sleeps on, so without this
    // wake-up queued frames would not start to complete.
    g.cv.notify_all();
    return ePvErrSuccess;
}

PVSTUB_API tPvErr PVDECL PvCaptureStart(tPvHandle camera) {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    tPvErr code;
    if (enter(g, "PvCaptureStart", handleText(camera), code)) return code;
    std::shared_ptr<Session> s;
    if (tPvErr e = lookup(g, camera, s)) return e;
    // Starting twice is accepted, but must not reach the assignment below: replacing a std::thread
    // that is still joinable terminates the program.
    if (s->started) return ePvErrSuccess;
    s->started = true;
    g.liveThreads++;
    // The new thread blocks on the lock until this call returns. It gets its own shared pointer to
    // the session and the current generation, which endCapture later makes stale.
    s->thread = std::thread(frameLoop, s, s->generation);
    return ePvErrSuccess;
}

PVSTUB_API tPvErr PVDECL PvCaptureEnd(tPvHandle camera) {
    State &g = state();
    std::unique_lock<std::mutex> lock(g.mu);
    tPvErr code;
    if (enter(g, "PvCaptureEnd", handleText(camera), code)) return code;
    std::shared_ptr<Session> s;
    bool unplugged = false;
    if (tPvErr e = lookup(g, camera, s, &unplugged)) return e;
    endCapture(lock, s);
    return unplugged ? ePvErrUnplugged : ePvErrSuccess;
}

PVSTUB_API tPvErr PVDECL PvCaptureQueueFrame(tPvHandle camera, tPvFrame *frame,
                                             tPvFrameCallback callback) {
    State &g = state();
    std::lock_guard<std::mutex> lock(g.mu);
    // Looked up ahead of the scripts, so that a scripted failure can also forget the frame's
    // earlier completion.
    std::shared_ptr<Session> s = sessionOf(g, camera);
    // A frame whose queue call fails counts as never queued.
    auto refuse = [&](tPvErr e) {
        if (s && frame) {
            auto it = s->frames.find(frame);
            // Only a finished record is dropped. A frame still queued from an earlier call keeps
            // its record, because its completion is still to come.
            if (it != s->frames.end() && it->second.done) s->frames.erase(it);
        }
        return e;
    };
    tPvErr code;
    if (enter(g, "PvCaptureQueueFrame",
              format("%s,%s", handleText(camera).c_str(), frameText(frame).c_str()), code) ||
        frameScripted(g, "PvCaptureQueueFrame", frame, code))
        return refuse(code);
    if (tPvErr e = lookup(g, camera, s)) return refuse(e);
    if (!frame) return ePvErrBadParameter;
    if (!s->started) return refuse(ePvErrBadSequence);
    auto it = s->frames.find(frame);
    // The library still holds this frame, in the queue or in its callback, and queueing it twice
    // would complete it twice. The earlier queueing stays valid.
    if (it != s->frames.end() && !it->second.done) return ePvErrBadParameter;
    s->frames[frame] = FrameRecord{false, ePvErrSuccess};
    s->queue.push_back(Pending{frame, callback});
    g.cv.notify_all();
    return ePvErrSuccess;
}

PVSTUB_API tPvErr PVDECL PvCaptureQueueClear(tPvHandle camera) {
    State &g = state();
    std::unique_lock<std::mutex> lock(g.mu);
    tPvErr code;
    if (enter(g, "PvCaptureQueueClear", handleText(camera), code)) return code;
    std::shared_ptr<Session> s;
    bool unplugged = false;
    if (tPvErr e = lookup(g, camera, s, &unplugged)) return e;
    // Cancels what is queued while the capture itself goes on, so frames queued later complete as
    // usual.
    withFrameThreadIdle(lock, s, [&] { completeQueued(lock, s, ePvErrCancelled); });
    return unplugged ? ePvErrUnplugged : ePvErrSuccess;
}

PVSTUB_API tPvErr PVDECL PvCaptureWaitForFrameDone(tPvHandle camera, tPvFrame *frame,
                                                   uint32_t timeout) {
    State &g = state();
    std::unique_lock<std::mutex> lock(g.mu);
    tPvErr code;
    if (enter(g, "PvCaptureWaitForFrameDone",
              format("%s,%s,%u", handleText(camera).c_str(), frameText(frame).c_str(), timeout),
              code) ||
        frameScripted(g, "PvCaptureWaitForFrameDone", frame, code))
        return code;
    std::shared_ptr<Session> s;
    bool unplugged = false;
    if (tPvErr e = lookup(g, camera, s, &unplugged)) return e;
    // On an unplugged camera the answer is ePvErrUnplugged, but only once the
    // frame is no longer the library's: its completion may still be under way.
    if (!s->frames.count(frame)) return unplugged ? ePvErrUnplugged : ePvErrBadParameter;
    // Takes the count back on each way out of the function. It is declared after `lock`, so it is
    // destroyed first and changes the table while the lock is still held. Several threads may wait
    // for one frame, hence a count.
    struct Awaiting {
        Session &s;
        const tPvFrame *frame;
        ~Awaiting() {
            if (--s.awaited[frame] == 0) s.awaited.erase(frame);
        }
    } awaiting{*s, frame};
    // Tells frameLoop that someone waits for this frame; it does not notify for completed frames
    // that nobody awaits.
    s->awaited[frame]++;
    // A fixed point in time, so wake-ups meant for other frames do not lengthen the wait. A
    // timeout of 0 gives a short poll.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
        // Looked up again after each wake-up, because the record may have been erased or replaced
        // while the lock was released.
        auto it = s->frames.find(frame);
        if (it == s->frames.end()) return unplugged ? ePvErrUnplugged : ePvErrBadParameter;
        if (it->second.done) return unplugged ? ePvErrUnplugged : it->second.status;
        // Forgotten by reset: the frame will never complete.
        if (s->closed) return ePvErrCancelled;
        if (timeout == PVINFINITE) {
            g.cv.wait(lock);
        } else if (g.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
            // The frame may have completed just as the time ran out, so its record is checked once
            // more before a timeout is reported.
            it = s->frames.find(frame);
            if (it != s->frames.end() && it->second.done) return it->second.status;
            return ePvErrTimeout;
        }
    }
}

} // extern "C"
