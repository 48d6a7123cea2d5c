// Capture. Each queued frame's own buffer is wrapped in an Aravis buffer and
// pushed to the stream, so the image lands straight in the caller's memory.
// A completion thread of the camera pops the finished buffers and hands the
// frames back in the order they were queued: descriptor filled, frame marked
// done (which ends its waits), then its callback.
//
// Frames end in one of three ways besides arriving: cancelled (queue clear,
// capture end, close), or lost with the camera, which the completion thread
// learns from Aravis's "control-lost" or finds out itself by probing a camera
// that has sent nothing for a second while frames are queued. Before frames
// are handed back without arriving, the stream's receiving thread is stopped
// and its buffers dropped, so nothing writes into a caller's buffer again.
#include "library.h"

#include <algorithm>

namespace pvaravis {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPopTimeout = std::chrono::microseconds(100000);
constexpr auto kQuiet = std::chrono::seconds(1); // silence before probing the camera
constexpr int kMinSocketBuffer = 1 << 20, kMaxSocketBuffer = 64 << 20;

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

// What a finished buffer tells about its frame. An incomplete frame has its
// status, size and time stamp, and no geometry or format.
void readBuffer(ArvBuffer *buffer, Pending *p) {
    p->status = statusOf(arv_buffer_get_status(buffer));
    size_t size = 0;
    arv_buffer_get_data(buffer, &size);
    p->imageSize = static_cast<uint32_t>(size);
    p->timestamp = arv_buffer_get_timestamp(buffer);
    if (holdsImage(buffer)) {
        gint x = 0, y = 0, w = 0, h = 0;
        arv_buffer_get_part_region(buffer, 0, &x, &y, &w, &h);
        p->x = static_cast<uint32_t>(x);
        p->y = static_cast<uint32_t>(y);
        p->width = static_cast<uint32_t>(w);
        p->height = static_cast<uint32_t>(h);
        ArvPixelFormat f = arv_buffer_get_part_pixel_format(buffer, 0);
        p->format = static_cast<uint32_t>(f); // a format without a code of its own keeps its number
        p->bitDepth = ARV_PIXEL_FORMAT_BIT_PER_PIXEL(f);
        for (const FormatRow &row : kFormats)
            if (row.pixelFormat == f) {
                p->format = row.format;
                p->bitDepth = row.bitDepth;
                p->bayer = row.bayer;
            }
    }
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

// Hands back, in queue order, every frame whose result is known and whose
// predecessors are all handed back. One thread delivers at a time; a frame
// made ready meanwhile is picked up by the thread already delivering.
void deliver(Camera &c, std::unique_lock<std::mutex> &lock) {
    if (c.delivering) return;
    c.delivering = true;
    c.deliverer = std::this_thread::get_id();
    while (!c.pending.empty() && c.pending.front().ready) {
        Pending p = c.pending.front();
        c.pending.pop_front();
        lock.unlock();
        fillDescriptor(p);
        lock.lock();
        c.frames[p.frame] = p.outcome;
        if (c.awaited.count(p.frame)) c.frameDone.notify_all();
        if (p.callback) {
            lock.unlock();
            p.callback(p.frame);
            lock.lock();
        }
    }
    c.delivering = false;
    c.deliverer = std::thread::id();
    c.cv.notify_all();
}

// Ends every frame still without a result as lost or cancelled. The stream
// must no longer hold their buffers.
void settleAll(Camera &c, FrameState outcome) {
    for (Pending &p : c.pending) {
        if (p.ready) continue;
        p.ready = true;
        p.outcome = outcome;
        p.status = outcome == FrameState::Lost ? ePvErrUnplugged : ePvErrCancelled;
        p.buffer = nullptr;
    }
}

// Stops the stream's receiving thread and drops every buffer it holds.
void stopStream(Camera &c, std::unique_lock<std::mutex> &lock) {
    if (!c.stream || !c.streamRunning) return;
    c.streamRunning = false;
    ArvStream *stream = c.stream;
    lock.unlock();
    arv_stream_stop_thread(stream, TRUE);
    lock.lock();
}

// Cancels every queued frame and waits until all are handed back (unless
// this thread is the one handing them back, from a callback).
void cancelAll(Camera &c, std::unique_lock<std::mutex> &lock) {
    stopStream(c, lock);
    settleAll(c, FrameState::Cancelled);
    deliver(c, lock);
    c.cv.wait(lock, [&c] {
        return (c.pending.empty() && !c.delivering) ||
               (c.delivering && c.deliverer == std::this_thread::get_id());
    });
}

void arrive(Camera &c, ArvBuffer *buffer, Pending &info) {
    for (Pending &p : c.pending) {
        if (p.buffer != buffer) continue;
        p.ready = true;
        p.buffer = nullptr;
        p.status = info.status;
        p.imageSize = std::min(info.imageSize, p.frame->ImageBufferSize);
        p.width = info.width;
        p.height = info.height;
        p.x = info.x;
        p.y = info.y;
        p.format = info.format;
        p.bitDepth = info.bitDepth;
        p.bayer = info.bayer;
        p.timestamp = info.timestamp;
        p.frameCount = frameCountOf(c, arv_buffer_get_frame_id(buffer));
        break;
    }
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

void completion(Camera *camera) {
    Camera &c = *camera;
    Clock::time_point lastProbe{};
    std::unique_lock<std::mutex> lock(c.mu);
    while (!c.stopCompleter) {
        if (c.lost) {
            // The camera is gone: nothing more arrives.
            stopStream(c, lock);
            settleAll(c, FrameState::Lost);
            deliver(c, lock);
            c.cv.wait_for(lock, kPopTimeout);
            continue;
        }
        if (!c.streamRunning) {
            c.cv.wait_for(lock, kPopTimeout);
            continue;
        }
        ArvStream *stream = c.stream;
        lock.unlock();
        ArvBuffer *buffer = arv_stream_timeout_pop_buffer(stream, kPopTimeout.count());
        Pending info;
        if (buffer) readBuffer(buffer, &info);
        lock.lock();
        Clock::time_point now = Clock::now();
        if (buffer) {
            arrive(c, buffer, info);
            g_object_unref(buffer);
            c.activity = now;
            deliver(c, lock);
            continue;
        }
        // Frames are waiting and nothing came for a while: is the camera there?
        if (c.gige && !c.pending.empty() && now - c.activity > kQuiet && now - lastProbe > kQuiet) {
            lastProbe = now;
            uint32_t address = c.address;
            lock.unlock();
            bool answers = deviceAnswers(address);
            lock.lock();
            if (!answers) c.lost = true;
        }
    }
}

// Counts the Aravis buffers that still point into a caller's memory.
void bufferFreed(gpointer data, GObject *) {
    --static_cast<Camera *>(data)->buffers;
}

} // namespace

void markLost(Camera &c) {
    c.lost = true;
    c.cv.notify_all();
}

StreamStats currentStats(Camera &c) {
    std::lock_guard<std::mutex> lock(c.mu);
    StreamStats s = c.stats;
    if (!c.stream) return s;
    arv_stream_get_statistics(c.stream, &s.completed, &s.failures, &s.underruns);
    if (ARV_IS_GV_STREAM(c.stream)) {
        arv_gv_stream_get_statistics(ARV_GV_STREAM(c.stream), &s.resent, &s.missing);
        s.received = arv_stream_get_info_uint64_by_name(c.stream, "n_received_packets");
        s.requested = arv_stream_get_info_uint64_by_name(c.stream, "n_resend_requests");
    }
    return s;
}

tPvErr captureStart(Camera &c) {
    std::unique_lock<std::mutex> lock(c.mu);
    if (c.closing) return ePvErrBadHandle;
    if (c.stream) return ePvErrSuccess;
    if (c.lost) return ePvErrUnplugged;
    GError *error = nullptr;
    gint64 payload = arv_device_get_integer_feature_value(c.device, "PayloadSize", &error);
    g_clear_error(&error);
    if (c.gige) {
        // On loopback Aravis's packet socket sees no stream packets.
        arv_gv_device_set_stream_options(ARV_GV_DEVICE(c.device),
                                         c.loopback ? ARV_GV_STREAM_OPTION_PACKET_SOCKET_DISABLED
                                                    : ARV_GV_STREAM_OPTION_NONE);
    }
    ArvStream *stream = arv_device_create_stream(c.device, nullptr, nullptr, &error);
    if (!stream) {
        tPvErr code = error ? errorOf(error) : ePvErrResources;
        g_clear_error(&error);
        return code ? code : ePvErrResources;
    }
    if (ARV_IS_GV_STREAM(stream)) {
        // Room for a few whole frames before the first one comes: a fast
        // camera overruns the system's default at once (on loopback it does).
        // Aravis, left at its fixed size of 0, does not touch it afterwards.
        gint64 want = std::clamp<gint64>(4 * payload, kMinSocketBuffer, kMaxSocketBuffer);
        growReceiveBuffer(arv_gv_stream_get_port(ARV_GV_STREAM(stream)), static_cast<int>(want));
    }
    c.stream = stream;
    c.streamRunning = true;
    c.stopCompleter = false;
    c.idBase = c.lastId = 0;
    c.stats = StreamStats();
    c.rateCount = 0;
    c.activity = Clock::now();
    // Frames handed back in an earlier capture are forgotten.
    c.frames.clear();
    try {
        c.completer = std::thread(completion, &c);
    } catch (...) {
        c.stream = nullptr;
        c.streamRunning = false;
        lock.unlock();
        g_object_unref(stream);
        return ePvErrResources;
    }
    return ePvErrSuccess;
}

tPvErr captureEnd(Camera &c) {
    std::unique_lock<std::mutex> lock(c.mu);
    if (!c.stream) return ePvErrSuccess;
    if (std::this_thread::get_id() == c.completer.get_id()) return ePvErrBadSequence;
    c.stopCompleter = true;
    c.cv.notify_all();
    lock.unlock();
    if (c.completer.joinable()) c.completer.join();
    lock.lock();
    cancelAll(c, lock);
    ArvStream *stream = c.stream;
    float rate = c.stats.rate;
    lock.unlock();
    StreamStats last = currentStats(c);
    lock.lock();
    c.stats = last;
    c.stats.rate = rate;
    c.stream = nullptr;
    // A lost camera's stream can end in the background only once no buffer
    // around a caller's memory is left: none queued, none with the stopped
    // receiving thread, none anywhere else.
    gint input = -1, output = -1;
    arv_stream_get_n_buffers(stream, &input, &output);
    bool background = c.lost && input == 0 && output == 0 && c.buffers == 0;
    // Aravis stops the receiving thread itself when the stream goes and
    // complains if it is stopped already; with no buffers left it writes
    // nowhere.
    if (!c.streamRunning) arv_stream_start_thread(stream);
    ArvDevice *device = background ? ARV_DEVICE(g_object_ref(c.device)) : nullptr;
    lock.unlock();
    if (background)
        releaseLostStream(&c, stream, device);
    else
        g_object_unref(stream);
    return ePvErrSuccess;
}

tPvErr queueFrame(Camera &c, tPvFrame *frame, tPvFrameCallback callback) {
    if (!frame || !frame->ImageBuffer || frame->ImageBufferSize == 0) return ePvErrBadParameter;
    std::unique_lock<std::mutex> lock(c.mu);
    if (c.closing) return ePvErrBadHandle;
    if (c.lost) return ePvErrUnplugged;
    if (!c.stream || !c.streamRunning) return ePvErrBadSequence; // no capture, or being cleared
    auto known = c.frames.find(frame);
    if (known != c.frames.end() && known->second == FrameState::Queued) return ePvErrBadParameter;
    Pending p;
    p.frame = frame;
    p.callback = callback;
    p.buffer = arv_buffer_new(frame->ImageBufferSize, frame->ImageBuffer);
    ++c.buffers;
    g_object_weak_ref(G_OBJECT(p.buffer), bufferFreed, &c);
    if (c.pending.empty()) c.activity = Clock::now();
    c.pending.push_back(p);
    c.frames[frame] = FrameState::Queued;
    arv_stream_push_buffer(c.stream, p.buffer);
    return ePvErrSuccess;
}

tPvErr queueClear(Camera &c) {
    std::unique_lock<std::mutex> lock(c.mu);
    if (c.delivering && c.deliverer == std::this_thread::get_id()) return ePvErrBadSequence;
    bool restart = c.stream && c.streamRunning;
    cancelAll(c, lock);
    // Handed back frames are forgotten: a wait on one now fails at once.
    for (auto it = c.frames.begin(); it != c.frames.end();)
        it = it->second == FrameState::Queued ? std::next(it) : c.frames.erase(it);
    if (restart && !c.lost && !c.closing) {
        arv_stream_start_thread(c.stream);
        c.streamRunning = true;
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
        if (timeout != PVINFINITE && Clock::now() >= deadline) return ePvErrTimeout;
        // In slices, so that a loss flagged from another thread is seen soon.
        Clock::time_point until = Clock::now() + kPopTimeout;
        if (timeout != PVINFINITE && deadline < until) until = deadline;
        c.frameDone.wait_until(lock, until);
    }
}

} // namespace pvaravis
