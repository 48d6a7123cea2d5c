// A capture's stream: made from what the camera is set to send, with a
// receive buffer that holds a few whole frames, and read for its statistics.
#include "capture.h"

#include <algorithm>

namespace pvaravis {

namespace {

constexpr int kMinSocketBuffer = 1 << 20, kMaxSocketBuffer = 64 << 20;

} // namespace

void readStats(ArvStream *stream, StreamStats *s) {
    arv_stream_get_statistics(stream, &s->completed, &s->failures, &s->underruns);
    if (ARV_IS_GV_STREAM(stream)) {
        arv_gv_stream_get_statistics(ARV_GV_STREAM(stream), &s->resent, &s->missing);
        s->received = arv_stream_get_info_uint64_by_name(stream, "n_received_packets");
        s->requested = arv_stream_get_info_uint64_by_name(stream, "n_resend_requests");
    }
}

tPvErr openStream(Camera &c, ArvStream **out, Geometry *geometry) {
    Exchange exchange(c);
    GError *error = nullptr;
    gint64 payload = arv_device_get_integer_feature_value(c.device, "PayloadSize", &error);
    bool lost = error && lostBy(c, error);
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
    if (!error) geometry->pixelFormat = static_cast<ArvPixelFormat>(format);
    g_clear_error(&error);
    if (lost) return ePvErrUnplugged;
    // On loopback Aravis's packet socket sees no stream packets.
    arv_gv_device_set_stream_options(ARV_GV_DEVICE(c.device),
                                     c.loopback ? ARV_GV_STREAM_OPTION_PACKET_SOCKET_DISABLED
                                                : ARV_GV_STREAM_OPTION_NONE);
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
        // Room for a few whole frames before the first one comes: a fast
        // camera overruns the system's default at once (on loopback it does).
        // Aravis's own "socket-buffer-size" comes too late for that: its
        // receiving thread applies it when a frame's first packet is read,
        // and the first frame's burst has overrun the default by then. Left
        // at its fixed size of 0, Aravis does not touch the size afterwards.
        gint64 want = std::clamp<gint64>(4 * payload, kMinSocketBuffer, kMaxSocketBuffer);
        growStreamSocket(arv_gv_stream_get_port(ARV_GV_STREAM(stream)), static_cast<int>(want));
    }
    *out = stream;
    return ePvErrSuccess;
}

} // namespace pvaravis
