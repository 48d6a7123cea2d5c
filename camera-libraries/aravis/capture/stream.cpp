// A capture's stream: made from what the camera is set to send, with a
// receive buffer sized for its rate, and read for its statistics.
#include "attributes.h"
#include "capture_state.h"
#include "filter.h"
#include "sockets.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace pvaravis {

namespace {

// The socket's receive buffer holds a few whole frames, and what the camera
// sends in 50 ms at the frame rate it is set to: so long the receiving thread
// may be kept from reading on a loaded machine without a datagram lost.
constexpr int kMinSocketBuffer = 1 << 20, kMaxSocketBuffer = 128 << 20;
constexpr int kHeldFrames = 4;
constexpr double kHeldSeconds = 0.05;

// The value of the first of two features the camera has with a value above
// 0: the standard feature, or the older "...Abs" one; 0 when it has neither.
// Sets `lost` when reading found the camera lost.
double positiveFloat(Camera &c, const char *standard, const char *older, bool *lost) {
    for (const char *feature : {standard, older}) {
        GError *error = nullptr;
        double rate = arv_device_get_float_feature_value(c.device, feature, &error);
        *lost = error && lostBy(c, error);
        bool read = !error;
        g_clear_error(&error);
        if (*lost) return 0;
        if (read && rate > 0) return rate;
    }
    return 0;
}

// The camera's stream source port, where the camera has the register that
// tells it (SCSP0, stream channel 0); 0 where not. Sets `lost` when reading
// found the camera lost.
constexpr uint64_t kStreamSourcePort = 0x0D1C;

uint16_t streamSourcePort(Camera &c, bool *lost) {
    GError *error = nullptr;
    guint32 value = 0;
    bool read = arv_device_read_register(c.device, kStreamSourcePort, &value, &error);
    *lost = error && lostBy(c, error);
    g_clear_error(&error);
    return read ? static_cast<uint16_t>(value & 0xFFFF) : 0;
}

// Whether frames wait for a trigger other than the camera's own clock, so
// that the stream may be silent as long as no trigger comes.
bool triggered(Camera &c) {
    std::string mode;
    if (frameStartGet(c, &mode) != ePvErrSuccess) return false;
    return mode != "FixedRate" && mode != "Freerun";
}

// Whether frames carry chunk data after the image.
bool chunkData(Camera &c) {
    GError *error = nullptr;
    gboolean active = arv_device_get_boolean_feature_value(c.device, "ChunkModeActive", &error);
    bool read = !error;
    g_clear_error(&error);
    return read && active;
}

// Said at each start it fails: the camera's payload size disagrees with its
// image.
void sayPayload(const Camera &c, const Geometry &g) {
    std::fprintf(stderr,
                 "PvAPI: the camera at %u.%u.%u.%u sends frames of %llu bytes (PayloadSize), "
                 "but its image of %u x %u pixels of %u bits takes %llu; no capture started\n",
                 c.address >> 24, (c.address >> 16) & 0xFF, (c.address >> 8) & 0xFF,
                 c.address & 0xFF, static_cast<unsigned long long>(g.payload), g.width, g.height,
                 ARV_PIXEL_FORMAT_BIT_PER_PIXEL(g.pixelFormat),
                 static_cast<unsigned long long>(imageBytes(g)));
}

// Said once a process: the system's limit keeps the receive buffer below what
// the stream needs, and datagrams may be lost when the receiver falls behind.
void sayCapped(int held, int wanted, double rate) {
    static std::atomic<bool> said{false};
    if (said.exchange(true)) return;
    std::fprintf(stderr,
                 "PvAPI: the stream's receive buffer holds %d KiB, the system's limit "
                 "(net.core.rmem_max); %d KiB would hold %d frames and %.0f ms of the stream at "
                 "%.0f frames a second\n",
                 held / 1024, wanted / 1024, kHeldFrames, 1000 * kHeldSeconds, rate);
}

} // namespace

void sayDropped(const StreamStats &s) {
    if (s.dropped == 0) return;
    std::fprintf(stderr,
                 "PvAPI: the stream's socket dropped %llu datagrams: not the camera's stream "
                 "packets, or more than its receive buffer held\n",
                 static_cast<unsigned long long>(s.dropped));
}

void readStats(ArvStream *stream, StreamStats *s) {
    if (ARV_IS_GV_STREAM(stream)) {
        arv_gv_stream_get_statistics(ARV_GV_STREAM(stream), &s->resent, &s->missing);
        s->received = arv_stream_get_info_uint64_by_name(stream, "n_received_packets");
        s->requested = arv_stream_get_info_uint64_by_name(stream, "n_resend_requests");
        s->dropped = streamSocketDrops(arv_gv_stream_get_port(ARV_GV_STREAM(stream)));
    }
}

tPvErr openStream(Camera &c, ArvStream **out, Geometry *geometry) {
    Exchange exchange(c);
    GError *error = nullptr;
    gint64 payload = arv_device_get_integer_feature_value(c.device, "PayloadSize", &error);
    bool lost = error && lostBy(c, error);
    if (!error && payload > 0) geometry->payload = static_cast<uint64_t>(payload);
    g_clear_error(&error);
    if (lost) return ePvErrUnplugged;
    // A feature the camera lacks leaves its field 0.
    struct {
        const char *feature;
        uint32_t *field;
    } const kGeometry[] = {{"Width", &geometry->width},
                           {"Height", &geometry->height},
                           {"OffsetX", &geometry->x},
                           {"OffsetY", &geometry->y}};
    for (auto [feature, field] : kGeometry) {
        gint64 v = arv_device_get_integer_feature_value(c.device, feature, &error);
        lost = error && lostBy(c, error);
        if (!error && v >= 0 && v <= 0xFFFFFFFF) *field = static_cast<uint32_t>(v);
        g_clear_error(&error);
        if (lost) return ePvErrUnplugged;
    }
    gint64 format = arv_device_get_integer_feature_value(c.device, "PixelFormat", &error);
    lost = error && lostBy(c, error);
    if (!error) geometry->pixelFormat = static_cast<uint32_t>(format);
    g_clear_error(&error);
    if (lost) return ePvErrUnplugged;
    double rate = positiveFloat(c, "AcquisitionFrameRate", "AcquisitionFrameRateAbs", &lost);
    if (lost) return ePvErrUnplugged;
    geometry->rate = rate;
    geometry->exposure = positiveFloat(c, "ExposureTime", "ExposureTimeAbs", &lost) / 1e6;
    if (lost) return ePvErrUnplugged;
    geometry->triggered = triggered(c);
    if (!payloadAgrees(*geometry, chunkData(c))) {
        sayPayload(c, *geometry);
        return ePvErrInvalidSetup;
    }
    StreamSource source;
    source.address = c.address;
    source.payload = geometry->payload;
    source.packetSize = arv_gv_device_get_packet_size(ARV_GV_DEVICE(c.device), &error);
    lost = error && lostBy(c, error);
    g_clear_error(&error);
    if (lost) return ePvErrUnplugged;
    source.port = streamSourcePort(c, &lost);
    if (lost) return ePvErrUnplugged;
    // Aravis's UDP socket, never its packet socket: that one takes every
    // packet of the link until Aravis's own filter is in place, which a
    // receiving thread already holding buffers reads as frames, and it is
    // beyond the reach of the filter below.
    arv_gv_device_set_stream_options(ARV_GV_DEVICE(c.device),
                                     ARV_GV_STREAM_OPTION_PACKET_SOCKET_DISABLED);
    ArvStream *stream = arv_device_create_stream(c.device, nullptr, nullptr, &error);
    if (!stream) {
        tPvErr code = lostBy(c, error) ? ePvErrUnplugged : error ? errorOf(error) : ePvErrResources;
        g_clear_error(&error);
        return code ? code : ePvErrResources;
    }
    if (c.lost) {
        g_object_unref(stream);
        return ePvErrUnplugged;
    }
    if (ARV_IS_GV_STREAM(stream)) {
        // A frame that waits for resent packets holds the frames behind it
        // back for up to this long (microseconds).
        guint retention = 0;
        g_object_get(stream, "frame-retention", &retention, nullptr);
        geometry->hold = retention / 1e6;
        // Room before the first frame comes: a fast camera overruns the
        // system's default at once (on loopback it does). Aravis's own
        // "socket-buffer-size" comes too late for that: its receiving thread
        // applies it when a frame's first packet is read, and the first
        // frame's burst has overrun the default by then. Left at its fixed
        // size of 0, Aravis does not touch the size afterwards.
        double bytes = std::max(kHeldFrames * double(payload), kHeldSeconds * rate * payload);
        int want = static_cast<int>(std::clamp<double>(bytes, kMinSocketBuffer, kMaxSocketBuffer));
        uint16_t port = arv_gv_stream_get_port(ARV_GV_STREAM(stream));
        int held = growStreamSocket(port, want);
        if (held > 0 && held < want) sayCapped(held, want, rate);
        // Before the acquisition starts: from then on only the camera's
        // stream reaches Aravis's parser.
        filterStreamSocket(port, source);
    }
    *out = stream;
    return ePvErrSuccess;
}

} // namespace pvaravis
