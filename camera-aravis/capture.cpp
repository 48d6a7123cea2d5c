// A capture's frames. Each queued frame's own buffer is wrapped in an Aravis
// buffer and pushed to the stream, so the image lands straight in the
// caller's memory. A completion thread of the capture pops the finished
// buffers and hands the frames back in the order they were queued:
// descriptor filled, frame marked done (which ends its waits), then its
// callback. That thread alone hands frames back, so callbacks run on it only,
// and it alone ends the capture (lifecycle.cpp has the capture's phases).
// A frame queued while a spare buffer of the library holds or waits for a
// frame takes that frame instead (spares.cpp); a thread of the capture makes
// the pages of queued frames resident ahead of the stream (pages.cpp).
//
// Frames end in one of three ways besides arriving: cancelled (queue clear,
// capture end, close), or lost with the camera (loss.cpp), which the
// completion thread also finds out itself by probing a camera that has sent
// nothing for a second while frames are queued. Frames are handed back
// without arriving only through settleAll, whose callers first stop the
// stream's receiving thread and drop its buffers (stopStream), so nothing
// writes into a caller's buffer again.
#include "capture.h"

#include <unistd.h>

#include <algorithm>

namespace pvaravis {

namespace {

// How long the completion thread waits while the receiver is stopped or the
// camera lost; it waits for a buffer at most as long (spares.cpp tops the
// stream up at least that often), which is how soon it takes up the end of a
// capture.
constexpr auto kPopTimeout = std::chrono::microseconds(20000);
constexpr auto kQuiet = std::chrono::seconds(1); // silence before probing the camera

// Frame formats of the descriptor, and Bayer patterns (RGGB 0, GBRG 1,
// GRBG 2, BGGR 3).
enum : uint32_t {
    kMono8 = 0,
    kMono16 = 1,
    kBayer8 = 2,
    kBayer16 = 3,
    kRgb24 = 4,
    kRgb48 = 5,
    kYuv411 = 6,
    kYuv422 = 7,
    kYuv444 = 8,
    kBgr24 = 9,
    kRgba32 = 10,
    kBgra32 = 11,
    kMono12Packed = 12,
    kBayer12Packed = 13,
};

struct FormatRow {
    ArvPixelFormat pixelFormat;
    uint32_t format;
    uint32_t bitDepth; // significant bits per pixel or channel
    uint32_t bayer;
};

const FormatRow kFormats[] = {
    {ARV_PIXEL_FORMAT_MONO_8, kMono8, 8, 0},
    {ARV_PIXEL_FORMAT_MONO_10, kMono16, 10, 0},
    {ARV_PIXEL_FORMAT_MONO_12, kMono16, 12, 0},
    {ARV_PIXEL_FORMAT_MONO_14, kMono16, 14, 0},
    {ARV_PIXEL_FORMAT_MONO_16, kMono16, 16, 0},
    {ARV_PIXEL_FORMAT_BAYER_RG_8, kBayer8, 8, 0},
    {ARV_PIXEL_FORMAT_BAYER_GB_8, kBayer8, 8, 1},
    {ARV_PIXEL_FORMAT_BAYER_GR_8, kBayer8, 8, 2},
    {ARV_PIXEL_FORMAT_BAYER_BG_8, kBayer8, 8, 3},
    {ARV_PIXEL_FORMAT_BAYER_RG_10, kBayer16, 10, 0},
    {ARV_PIXEL_FORMAT_BAYER_GB_10, kBayer16, 10, 1},
    {ARV_PIXEL_FORMAT_BAYER_GR_10, kBayer16, 10, 2},
    {ARV_PIXEL_FORMAT_BAYER_BG_10, kBayer16, 10, 3},
    {ARV_PIXEL_FORMAT_BAYER_RG_12, kBayer16, 12, 0},
    {ARV_PIXEL_FORMAT_BAYER_GB_12, kBayer16, 12, 1},
    {ARV_PIXEL_FORMAT_BAYER_GR_12, kBayer16, 12, 2},
    {ARV_PIXEL_FORMAT_BAYER_BG_12, kBayer16, 12, 3},
    {ARV_PIXEL_FORMAT_BAYER_RG_16, kBayer16, 16, 0},
    {ARV_PIXEL_FORMAT_BAYER_GB_16, kBayer16, 16, 1},
    {ARV_PIXEL_FORMAT_BAYER_GR_16, kBayer16, 16, 2},
    {ARV_PIXEL_FORMAT_BAYER_BG_16, kBayer16, 16, 3},
    {ARV_PIXEL_FORMAT_RGB_8_PACKED, kRgb24, 8, 0},
    {static_cast<ArvPixelFormat>(0x02300033u), kRgb48, 16, 0}, // RGB16
    {ARV_PIXEL_FORMAT_YUV_411_PACKED, kYuv411, 8, 0},
    {ARV_PIXEL_FORMAT_YUV_422_PACKED, kYuv422, 8, 0},
    {ARV_PIXEL_FORMAT_YUV_444_PACKED, kYuv444, 8, 0},
    {ARV_PIXEL_FORMAT_BGR_8_PACKED, kBgr24, 8, 0},
    {ARV_PIXEL_FORMAT_RGBA_8_PACKED, kRgba32, 8, 0},
    {ARV_PIXEL_FORMAT_BGRA_8_PACKED, kBgra32, 8, 0},
    {ARV_PIXEL_FORMAT_MONO_12_PACKED, kMono12Packed, 12, 0},
    {ARV_PIXEL_FORMAT_BAYER_RG_12_PACKED, kBayer12Packed, 12, 0},
    {ARV_PIXEL_FORMAT_BAYER_GB_12_PACKED, kBayer12Packed, 12, 1},
    {ARV_PIXEL_FORMAT_BAYER_GR_12_PACKED, kBayer12Packed, 12, 2},
    {ARV_PIXEL_FORMAT_BAYER_BG_12_PACKED, kBayer12Packed, 12, 3},
};

tPvErr statusOf(ArvBufferStatus status) {
    switch (status) {
    case ARV_BUFFER_STATUS_SUCCESS:
        return ePvErrSuccess;
    case ARV_BUFFER_STATUS_CLEARED:
    case ARV_BUFFER_STATUS_ABORTED:
        return ePvErrCancelled;
    case ARV_BUFFER_STATUS_TIMEOUT:
    case ARV_BUFFER_STATUS_MISSING_PACKETS:
    case ARV_BUFFER_STATUS_WRONG_PACKET_ID:
        return ePvErrDataMissing;
    case ARV_BUFFER_STATUS_SIZE_MISMATCH:
        return ePvErrBufferTooSmall;
    default:
        return ePvErrDataLost;
    }
}

// Whether Aravis hands out the geometry and format of the buffer's first
// part: only for a complete frame whose payload holds an image there. It
// asserts (a GLib critical on the console) on any other, incomplete frames
// included, whose leader still told the part's type.
bool holdsImage(ArvBuffer *buffer) {
    if (arv_buffer_get_status(buffer) != ARV_BUFFER_STATUS_SUCCESS) return false;
    ArvBufferPayloadType type = arv_buffer_get_payload_type(buffer);
    if (type != ARV_BUFFER_PAYLOAD_TYPE_IMAGE &&
        type != ARV_BUFFER_PAYLOAD_TYPE_EXTENDED_CHUNK_DATA &&
        type != ARV_BUFFER_PAYLOAD_TYPE_MULTIPART)
        return false;
    return arv_buffer_get_n_parts(buffer) > 0 &&
           arv_buffer_get_part_data_type(buffer, 0) == ARV_BUFFER_PART_DATA_TYPE_2D_IMAGE;
}

void setFormat(Pending *p, ArvPixelFormat f) {
    p->format = static_cast<uint32_t>(f); // a format without a code of its own keeps its number
    p->bitDepth = ARV_PIXEL_FORMAT_BIT_PER_PIXEL(f);
    for (const FormatRow &row : kFormats)
        if (row.pixelFormat == f) {
            p->format = row.format;
            p->bitDepth = row.bitDepth;
            p->bayer = row.bayer;
        }
}

// Aravis counts a frame complete once each of its packets came, whatever
// their lengths: a packet cut short leaves stale bytes in the caller's image.
// The bytes it received (the sum of the packets' data) must hold at least
// the image the leader announced: its lines of whole bytes with their
// padding. Multipart frames are left to Aravis.
bool cutShort(ArvBuffer *buffer, size_t received, uint32_t width, uint32_t height) {
    if (arv_buffer_get_payload_type(buffer) == ARV_BUFFER_PAYLOAD_TYPE_MULTIPART) return false;
    gint padX = 0, padY = 0;
    arv_buffer_get_part_padding(buffer, 0, &padX, &padY);
    uint64_t bits = ARV_PIXEL_FORMAT_BIT_PER_PIXEL(arv_buffer_get_part_pixel_format(buffer, 0));
    uint64_t line = uint64_t(width) * bits / 8 + uint64_t(std::max(padX, 0));
    return received < uint64_t(height) * line + uint64_t(std::max(padY, 0));
}

// What a finished buffer tells about its frame. An incomplete frame has its
// status, size and time stamp, and no geometry or format here. True when it
// was cut short: Aravis took it for complete.
bool readBuffer(ArvBuffer *buffer, Pending *p) {
    p->status = statusOf(arv_buffer_get_status(buffer));
    size_t size = 0;
    arv_buffer_get_data(buffer, &size);
    p->imageSize = static_cast<uint32_t>(size);
    p->timestamp = arv_buffer_get_timestamp(buffer);
    if (!holdsImage(buffer)) return false;
    gint x = 0, y = 0, w = 0, h = 0;
    arv_buffer_get_part_region(buffer, 0, &x, &y, &w, &h);
    p->x = static_cast<uint32_t>(x);
    p->y = static_cast<uint32_t>(y);
    p->width = static_cast<uint32_t>(w);
    p->height = static_cast<uint32_t>(h);
    setFormat(p, arv_buffer_get_part_pixel_format(buffer, 0));
    if (!cutShort(buffer, size, p->width, p->height)) return false;
    // Aravis reads the leader whatever its length, so the geometry of a frame
    // cut short may be stale bytes: it gets the camera's own, as any frame
    // that arrived in part.
    p->x = p->y = p->width = p->height = 0;
    p->format = p->bitDepth = p->bayer = 0;
    p->status = ePvErrDataMissing;
    return true;
}

// GigE Vision frame ids of 16 bits run from 1 to 65535 and start again at 1;
// the frame count keeps rising across that.
uint32_t frameCountOf(Camera &c, uint64_t id) {
    if (id == 0) return 0; // a frame that never got its leader
    if (id <= 0xFFFF && c.lastId != 0 && id < c.lastId && c.lastId - id > 0x8000)
        c.idBase += 0xFFFF;
    if (id <= 0xFFFF) c.lastId = id;
    return static_cast<uint32_t>(c.idBase + id);
}

void fillDescriptor(const Pending &p) {
    tPvFrame *f = p.frame;
    f->Status = p.status;
    f->ImageSize = p.imageSize;
    f->AncillarySize = 0;
    f->Width = p.width;
    f->Height = p.height;
    f->RegionX = p.x;
    f->RegionY = p.y;
    f->Format = p.format;
    f->BitDepth = p.bitDepth;
    f->BayerPattern = p.bayer;
    f->FrameCount = p.frameCount;
    f->TimestampLo = static_cast<uint32_t>(p.timestamp);
    f->TimestampHi = static_cast<uint32_t>(p.timestamp >> 32);
}

thread_local int callbackDepth = 0;

// Hands back, in queue order, every frame whose result is known and whose
// predecessors are all handed back. Only the completion thread does.
void deliver(Camera &c, std::unique_lock<std::mutex> &lock) {
    while (!c.pending.empty() && c.pending.front().ready) {
        pagesHandBack(c, c.pending.front().number, lock);
        Pending p = c.pending.front();
        c.pending.pop_front();
        lock.unlock();
        fillDescriptor(p);
        lock.lock();
        c.frames[p.frame] = p.outcome;
        if (c.awaited.count(p.frame)) c.frameDone.notify_all();
        if (p.callback) {
            lock.unlock();
            ++callbackDepth;
            p.callback(p.frame);
            --callbackDepth;
            lock.lock();
        }
        c.handedBack = p.number + 1;
        c.cv.notify_all();
    }
}

// The stream's receiving thread: stopped (dropping every buffer it holds)
// and started again, one change at a time; neither talks to the device.
bool receiverSettled(const Camera &c) {
    return c.receiver == Receiver::Stopped || c.receiver == Receiver::Running;
}

void stopStream(Camera &c, std::unique_lock<std::mutex> &lock) {
    c.cv.wait(lock, [&c] { return receiverSettled(c); });
    if (!c.stream || c.receiver != Receiver::Running) return;
    c.receiver = Receiver::Stopping;
    ArvStream *stream = c.stream;
    lock.unlock();
    arv_stream_stop_thread(stream, TRUE);
    lock.lock();
    c.receiver = Receiver::Stopped;
    c.cv.notify_all();
}

// Starts it again, unless the capture is over or its camera lost.
void restartStream(Camera &c, std::unique_lock<std::mutex> &lock) {
    c.cv.wait(lock, [&c] { return receiverSettled(c); });
    if (!c.stream || c.receiver == Receiver::Running || c.lost || c.closing ||
        c.phase != Phase::Running)
        return;
    c.receiver = Receiver::Starting;
    ArvStream *stream = c.stream;
    lock.unlock();
    arv_stream_start_thread(stream);
    lock.lock();
    c.receiver = Receiver::Running;
    c.cv.notify_all();
}

// Ends every frame still without a result as lost or cancelled, once the
// receiving thread is stopped and holds none of their buffers.
void settleAll(Camera &c, std::unique_lock<std::mutex> &lock, FrameState outcome) {
    stopStream(c, lock);
    for (Pending &p : c.pending) {
        if (p.ready) continue;
        p.ready = true;
        p.outcome = outcome;
        p.status = outcome == FrameState::Lost ? ePvErrUnplugged : ePvErrCancelled;
        p.buffer = nullptr;
    }
    sparesReset(c);
    c.cv.notify_all();
}

// Frames the camera sent that no queued frame took show as gaps in the frame
// counts of the frames handed back; a frame caught without its leader has no
// count and is one of the gap, counted already as a failure.
void countFrame(Camera &c, uint32_t count) {
    if (count == 0) {
        c.countless++;
        return;
    }
    if (c.lastCount != 0 && count > c.lastCount + 1) {
        uint64_t gap = count - c.lastCount - 1;
        if (gap > c.countless) c.stats.skipped += gap - c.countless;
    }
    c.lastCount = count;
    c.countless = 0;
}

} // namespace

gpointer frameTag(uint64_t number) {
    return reinterpret_cast<gpointer>(static_cast<uintptr_t>(number << 1));
}

gpointer spareTag(size_t index) {
    return reinterpret_cast<gpointer>(static_cast<uintptr_t>(index << 1 | 1));
}

bool frameOfTag(gpointer tag, uint64_t *number) {
    auto bits = reinterpret_cast<uintptr_t>(tag);
    if (bits & 1) return false;
    *number = bits >> 1;
    return true;
}

Pending *pendingOf(Camera &c, uint64_t number) {
    if (c.pending.empty()) return nullptr;
    uint64_t first = c.pending.front().number;
    if (number < first || number - first >= c.pending.size()) return nullptr;
    return &c.pending[static_cast<size_t>(number - first)];
}

void arrive(Camera &c, Pending &p, const Pending &info) {
    {
        p.ready = true;
        p.buffer = nullptr;
        p.status = info.status;
        p.imageSize = std::min(info.imageSize, p.size);
        p.width = info.width;
        p.height = info.height;
        p.x = info.x;
        p.y = info.y;
        p.format = info.format;
        p.bitDepth = info.bitDepth;
        p.bayer = info.bayer;
        p.timestamp = info.timestamp;
        p.frameCount = info.frameCount;
        // A frame that arrived in part is the frame the camera was set to
        // send: it keeps that geometry, so that it is told apart from a frame
        // that never came (width 0).
        if (p.width == 0 && (p.status == ePvErrDataMissing || p.status == ePvErrBufferTooSmall)) {
            p.width = c.geometry.width;
            p.height = c.geometry.height;
            p.x = c.geometry.x;
            p.y = c.geometry.y;
            if (c.geometry.pixelFormat != 0) setFormat(&p, c.geometry.pixelFormat);
        }
        countFrame(c, p.frameCount);
    }
}

namespace {

// The frame rate of the frames that arrived whole, once a second.
void countRate(Camera &c, const Pending &info) {
    if (info.status != ePvErrSuccess) return;
    Clock::time_point now = Clock::now();
    if (c.rateCount++ == 0) c.rateStart = now;
    double seconds = std::chrono::duration<double>(now - c.rateStart).count();
    if (seconds >= 1.0) {
        c.stats.rate = static_cast<float>((c.rateCount - 1) / seconds);
        c.rateCount = 1;
        c.rateStart = now;
    }
}

// The end of a capture, on its completion thread: every frame still queued
// handed back cancelled, then the stream let go, then the capture Idle. A
// lost camera's capture is Idle before its stream is let go, which waits out
// Aravis's control time-outs where the control socket could not be cut, once
// no buffer around a caller's memory is left.
void endCapture(Camera &c, std::unique_lock<std::mutex> &lock) {
    settleAll(c, lock, FrameState::Cancelled);
    deliver(c, lock);
    pagesStop(c, lock);
    ArvStream *stream = c.stream;
    StreamStats last = c.stats; // with what the library counts itself
    readStats(stream, &last);
    c.stats = last;
    c.stream = nullptr;
    gint input = -1, output = -1;
    arv_stream_get_n_buffers(stream, &input, &output);
    bool early = c.lost && input == 0 && output == 0 && c.buffers == 0;
    if (early) captureEnded(c);
    c.receiver = Receiver::Stopped; // by settleAll, and no restart in Ending
    lock.unlock();
    // Aravis stops the receiving thread itself when the stream goes and
    // complains if it is stopped already; with no buffers left it writes
    // nowhere.
    arv_stream_start_thread(stream);
    {
        Exchange exchange(c);
        g_object_unref(stream);
    }
    lock.lock();
    sparesEnd(c);
    if (!early) captureEnded(c);
}

// Counts the Aravis buffers that still point into a caller's memory.
void bufferFreed(gpointer data, GObject *) {
    --static_cast<Camera *>(data)->buffers;
}

} // namespace

void completion(Camera *camera) {
    Camera &c = *camera;
    Clock::time_point lastProbe{};
    std::unique_lock<std::mutex> lock(c.mu);
    for (;;) {
        deliver(c, lock);
        if (c.phase == Phase::Ending) break;
        if (c.lost) {
            // The camera is gone: nothing more arrives.
            settleAll(c, lock, FrameState::Lost);
            if (c.pending.empty()) c.cv.wait_for(lock, kPopTimeout);
            continue;
        }
        if (c.receiver != Receiver::Running) {
            c.cv.wait_for(lock, kPopTimeout);
            continue;
        }
        sparesGrow(c, lock);
        sparesFeed(c);
        ArvStream *stream = c.stream; // stays until this thread ends the capture
        lock.unlock();
        auto wait = std::chrono::duration_cast<std::chrono::microseconds>(sparesTopUp(c));
        ArvBuffer *buffer = arv_stream_timeout_pop_buffer(stream, wait.count());
        Pending info;
        bool cut = buffer && readBuffer(buffer, &info);
        lock.lock();
        Clock::time_point now = Clock::now();
        if (cut) ++c.stats.cut;
        if (buffer) {
            info.frameCount = frameCountOf(c, arv_buffer_get_frame_id(buffer));
            Pending *p = spareArrived(c, buffer, info);
            uint64_t number = 0;
            if (!p && frameOfTag(const_cast<gpointer>(arv_buffer_get_user_data(buffer)), &number)) {
                p = pendingOf(c, number);
                if (p && p->buffer != buffer) p = nullptr;
            }
            if (p) arrive(c, *p, info);
            countRate(c, info);
            g_object_unref(buffer);
            sparesWork(c, lock);
            pagesNotify(c);
            c.activity = now;
            continue;
        }
        sparesWork(c, lock); // frames claimed at their queue call, stale ones
        // Frames are waiting and nothing came for a while: is the camera there?
        if (!c.pending.empty() && now - c.activity > kQuiet && now - lastProbe > kQuiet) {
            lastProbe = now;
            uint32_t address = c.address;
            lock.unlock();
            bool answers = deviceAnswers(address);
            if (!answers) markLost(c);
            lock.lock();
        }
    }
    endCapture(c, lock);
}

bool inCallback() {
    return callbackDepth > 0;
}

StreamStats currentStats(Camera &c) {
    std::lock_guard<std::mutex> lock(c.mu);
    StreamStats s = c.stats;
    if (c.stream) readStats(c.stream, &s);
    return s;
}

tPvErr queueFrame(Camera &c, tPvFrame *frame, tPvFrameCallback callback) {
    if (!frame || !frame->ImageBuffer || frame->ImageBufferSize == 0) return ePvErrBadParameter;
    std::unique_lock<std::mutex> lock(c.mu);
    if (c.closing) return ePvErrBadHandle;
    if (c.lost) return ePvErrUnplugged;
    // No capture, or one being cleared or ended.
    if (c.phase != Phase::Running || c.receiver != Receiver::Running || c.clearing)
        return ePvErrBadSequence;
    auto known = c.frames.find(frame);
    if (known != c.frames.end() && known->second == FrameState::Queued) return ePvErrBadParameter;
    Pending p;
    p.number = c.queued++;
    p.frame = frame;
    p.callback = callback;
    p.data = static_cast<uint8_t *>(frame->ImageBuffer);
    p.size = frame->ImageBufferSize;
    // The frame of a spare in line, if there is one; else its own buffer.
    bool own = !sparesClaim(c, p);
    if (own) {
        p.buffer = arv_buffer_new_full(frame->ImageBufferSize, frame->ImageBuffer,
                                       frameTag(p.number), nullptr);
        ++c.buffers;
        g_object_weak_ref(G_OBJECT(p.buffer), bufferFreed, &c);
    }
    if (c.pending.empty()) c.activity = Clock::now();
    c.pending.push_back(p);
    c.frames[frame] = FrameState::Queued;
    if (own) arv_stream_push_buffer(c.stream, p.buffer);
    pagesNotify(c);
    return ePvErrSuccess;
}

tPvErr queueClear(Camera &c) {
    std::unique_lock<std::mutex> lock(c.mu);
    if (c.clearing++ == 0) c.resume = c.stream && c.receiver == Receiver::Running;
    settleAll(c, lock, FrameState::Cancelled);
    // Every frame queued so far is handed back by the completion thread.
    uint64_t cleared = c.queued;
    if (!inCallback()) c.cv.wait(lock, [&] { return c.handedBack >= cleared; });
    // Handed back frames are forgotten: a wait on one now fails at once.
    for (auto it = c.frames.begin(); it != c.frames.end();)
        it = it->second == FrameState::Queued ? std::next(it) : c.frames.erase(it);
    if (--c.clearing == 0 && c.resume) {
        c.resume = false;
        restartStream(c, lock);
    }
    return ePvErrSuccess;
}

tPvErr waitForFrame(Camera &c, tPvFrame *frame, uint32_t timeout) {
    if (!frame) return ePvErrBadParameter;
    std::unique_lock<std::mutex> lock(c.mu);
    struct Awaiting {
        Camera &c;
        const tPvFrame *frame;
        ~Awaiting() {
            if (--c.awaited[frame] == 0) c.awaited.erase(frame);
        }
    } awaiting{c, frame};
    ++c.awaited[frame];
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
        auto it = c.frames.find(frame);
        if (it == c.frames.end()) return ePvErrBadParameter; // not queued
        switch (it->second) {
        case FrameState::Done:
            return ePvErrSuccess;
        case FrameState::Lost:
            return ePvErrUnplugged;
        case FrameState::Cancelled:
            return ePvErrCancelled;
        case FrameState::Queued:
            break;
        }
        // A callback holds up the handing back of frames: it cannot wait.
        if (inCallback()) return ePvErrBadSequence;
        if (timeout != PVINFINITE && Clock::now() >= deadline) return ePvErrTimeout;
        // Every change it waits for is a handing back of this frame
        // (deliver), which wakes it: a loss too comes as one.
        if (timeout == PVINFINITE)
            c.frameDone.wait(lock);
        else
            c.frameDone.wait_until(lock, deadline);
    }
}

} // namespace pvaravis