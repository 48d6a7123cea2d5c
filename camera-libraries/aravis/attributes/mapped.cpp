// Names that callers of this interface use and the GenICam standard spells
// otherwise, mapped onto standard features: the frame start trigger, the
// bytes per frame and the stream packet size, and the packet size's
// adjustment to the path.
#include "attributes.h"
#include "net.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace pvaravis {

namespace {

// An implemented enumeration of the camera, or null.
ArvGcNode *enumerationOf(Camera &c, const char *feature) {
    ArvGcNode *node = nodeOf(c, feature);
    return node && ARV_IS_GC_ENUMERATION(node) && implemented(node) ? node : nullptr;
}

void setOptionalBoolean(Camera &c, const char *feature, bool value) {
    ArvGcNode *node = nodeOf(c, feature);
    if (!node || !ARV_IS_GC_BOOLEAN(node) || !implemented(node) || writable(c, node)) return;
    GError *error = nullptr;
    arv_gc_boolean_set_value(ARV_GC_BOOLEAN(node), value, &error);
    if (error) g_error_free(error);
}

// ---------------------------------------------------------------------------
// "FrameStartTriggerMode": "FixedRate" and "Freerun" switch the trigger that
// starts frames off (free running, with or without the frame rate limit
// where the camera has that switch), "Software" and "SyncInN" switch it on
// with that source. The trigger that starts frames is the frame start
// trigger, or on a camera without one the first of these that its trigger
// selector offers.

const char *const kFrameTriggers[] = {"FrameStart", "ExposureStart", "ExposureActive",
                                      "FrameBurstStart"};

bool startsFrames(const char *trigger) {
    for (const char *t : kFrameTriggers)
        if (trigger && strcmp(trigger, t) == 0) return true;
    return false;
}

// The trigger that starts frames, and whether the selector must be written to
// show it. A camera without a selector has one trigger. NotFound: its
// selector offers none; Forbidden: it cannot be selected now.
tPvErr frameTrigger(Camera &c, ArvGcNode *selector, const char **trigger, bool *select) {
    *trigger = nullptr;
    *select = false;
    if (!selector) return ePvErrSuccess;
    std::string current;
    if (tPvErr e = enumerationGet(c, selector, &current))
        if (e != ePvErrOutOfRange)
            return e; // a selector value that names no entry is selected over
    bool canSelect = writable(c, selector) == ePvErrSuccess;
    for (const char *t : kFrameTriggers) {
        if (current == t || (canSelect && entryAvailable(c, selector, t) == ePvErrSuccess)) {
            *trigger = t;
            *select = current != t;
            return ePvErrSuccess;
        }
    }
    return canSelect || !startsFrames(current.c_str()) ? ePvErrNotFound : ePvErrForbidden;
}

} // namespace

tPvErr frameStartSet(Camera &c, const char *value) {
    bool on;
    std::string source;
    if (strcmp(value, "FixedRate") == 0 || strcmp(value, "Freerun") == 0) {
        on = false;
    } else if (strcmp(value, "Software") == 0) {
        on = true;
        source = "Software";
    } else if (strncmp(value, "SyncIn", 6) == 0 && value[6] >= '1' && value[6] <= '9' &&
               value[7] == '\0') {
        on = true;
        source = std::string("Line") + value[6];
    } else {
        return ePvErrOutOfRange;
    }
    ArvGcNode *mode = enumerationOf(c, "TriggerMode");
    // Without a trigger, or without one that starts frames, the camera runs free.
    if (!mode) return on ? ePvErrNotFound : ePvErrSuccess;
    ArvGcNode *selector = enumerationOf(c, "TriggerSelector");
    const char *trigger = nullptr;
    bool select = false;
    if (tPvErr e = frameTrigger(c, selector, &trigger, &select))
        return e == ePvErrNotFound && !on ? ePvErrSuccess : e;
    if (select)
        if (tPvErr e = enumerationSet(c, selector, trigger)) return e;
    if (tPvErr e = enumerationSet(c, mode, on ? "On" : "Off")) return e;
    if (on) {
        ArvGcNode *sources = enumerationOf(c, "TriggerSource");
        return sources ? enumerationSet(c, sources, source.c_str()) : ePvErrNotFound;
    }
    setOptionalBoolean(c, "AcquisitionFrameRateEnable", strcmp(value, "FixedRate") == 0);
    return ePvErrSuccess;
}

// Reads only: where the selector shows another trigger than the one that
// starts frames, that trigger's mode cannot be told without selecting it
// (Unavailable; a set selects it).
tPvErr frameStartGet(Camera &c, std::string *value) {
    ArvGcNode *mode = enumerationOf(c, "TriggerMode");
    ArvGcNode *selector = enumerationOf(c, "TriggerSelector");
    const char *trigger = nullptr;
    bool select = false;
    tPvErr e = mode ? frameTrigger(c, selector, &trigger, &select) : ePvErrNotFound;
    if (e == ePvErrNotFound) {
        *value = "FixedRate"; // nothing starts frames but the camera itself
        return ePvErrSuccess;
    }
    if (e) return e;
    if (select) return ePvErrUnavailable;
    std::string m;
    if (tPvErr e = enumerationGet(c, mode, &m)) return e;
    if (m != "On") {
        ArvGcNode *limit = nodeOf(c, "AcquisitionFrameRateEnable");
        bool limited = true;
        if (limit && ARV_IS_GC_BOOLEAN(limit) && implemented(limit) && !readable(c, limit)) {
            GError *error = nullptr;
            limited = arv_gc_boolean_get_value(ARV_GC_BOOLEAN(limit), &error);
            if (error) {
                g_error_free(error);
                limited = true;
            }
        }
        *value = limited ? "FixedRate" : "Freerun";
        return ePvErrSuccess;
    }
    ArvGcNode *sources = enumerationOf(c, "TriggerSource");
    std::string s = "Software";
    if (sources)
        if (tPvErr e = enumerationGet(c, sources, &s)) return e;
    if (s.size() == 5 && s.compare(0, 4, "Line") == 0 && s[4] >= '1' && s[4] <= '9')
        *value = std::string("SyncIn") + s[4];
    else
        *value = s;
    return ePvErrSuccess;
}

// ---------------------------------------------------------------------------
// "TotalBytesPerFrame": the payload size, or what the image format implies
// on a camera without that feature.

tPvErr payloadSize(Camera &c, uint32_t *value) {
    GError *error = nullptr;
    ArvGcNode *node = nodeOf(c, "PayloadSize");
    gint64 v;
    if (node && ARV_IS_GC_INTEGER(node) && implemented(node)) {
        if (tPvErr e = readable(c, node)) return e;
        v = arv_gc_integer_get_value(ARV_GC_INTEGER(node), &error);
    } else {
        gint64 w = arv_device_get_integer_feature_value(c.device, "Width", &error);
        gint64 h = error ? 0 : arv_device_get_integer_feature_value(c.device, "Height", &error);
        gint64 f =
            error ? 0 : arv_device_get_integer_feature_value(c.device, "PixelFormat", &error);
        v = w * h * ARV_PIXEL_FORMAT_BIT_PER_PIXEL(f) / 8;
    }
    if (error) return failure(c, error);
    if (v < 0 || v > std::numeric_limits<uint32_t>::max()) return ePvErrOutOfRange;
    *value = static_cast<uint32_t>(v);
    return ePvErrSuccess;
}

// ---------------------------------------------------------------------------
// "PacketSize": the camera's own GevSCPSPacketSize, with its range,
// increment and lock, where it has one that gives a range; else Aravis's
// view of the stream channel's register, with the standard's range.

namespace {

struct Steps {
    gint64 lo = 0, hi = 0, inc = 1;
};

// The range and increment; an increment the camera does not give is 1.
tPvErr packetSteps(Camera &c, ArvGcNode *node, Steps *s) {
    GError *error = nullptr;
    s->lo = arv_gc_integer_get_min(ARV_GC_INTEGER(node), &error);
    if (!error) s->hi = arv_gc_integer_get_max(ARV_GC_INTEGER(node), &error);
    if (error) return failure(c, error);
    s->inc = arv_gc_integer_get_inc(ARV_GC_INTEGER(node), &error);
    if (error) g_clear_error(&error);
    if (s->inc < 1) s->inc = 1;
    return ePvErrSuccess;
}

// A camera whose limits read as no packet size at all (an empty range, or
// none above 0) is taken at the standard's limits instead.
ArvGcNode *packetSizeNode(Camera &c) {
    ArvGcNode *own = nodeOf(c, "GevSCPSPacketSize");
    if (own && ARV_IS_GC_INTEGER(own) && implemented(own)) {
        Steps s;
        GError *error = nullptr;
        s.lo = arv_gc_integer_get_min(ARV_GC_INTEGER(own), &error);
        if (!error) s.hi = arv_gc_integer_get_max(ARV_GC_INTEGER(own), &error);
        if (error)
            g_error_free(error);
        else if (s.lo <= s.hi && s.hi > 0)
            return own;
    }
    ArvGcNode *standard = nodeOf(c, "ArvGevSCPSPacketSize");
    return standard && ARV_IS_GC_INTEGER(standard) ? standard : nullptr;
}

} // namespace

tPvErr packetSizeGet(Camera &c, uint32_t *value) {
    ArvGcNode *node = packetSizeNode(c);
    if (!node) return ePvErrNotFound;
    if (tPvErr e = readable(c, node)) return e;
    GError *error = nullptr;
    gint64 v = arv_gc_integer_get_value(ARV_GC_INTEGER(node), &error);
    if (error) return failure(c, error);
    if (v < 0 || v > std::numeric_limits<uint32_t>::max()) return ePvErrOutOfRange;
    *value = static_cast<uint32_t>(v);
    return ePvErrSuccess;
}

tPvErr packetSizeSet(Camera &c, uint32_t value) {
    ArvGcNode *node = packetSizeNode(c);
    if (!node) return ePvErrNotFound;
    if (tPvErr e = writable(c, node)) return e;
    Steps s;
    if (tPvErr e = packetSteps(c, node, &s)) return e;
    // No packet is 0 bytes long, whatever a camera without limits reads as.
    if (value < std::max<gint64>(s.lo, 1) || value > s.hi || (value - s.lo) % s.inc != 0)
        return ePvErrOutOfRange;
    GError *error = nullptr;
    arv_gc_integer_set_value(ARV_GC_INTEGER(node), value, &error);
    return error ? failure(c, error) : ePvErrSuccess;
}

bool packetSizeLocked(Camera &c) {
    ArvGcNode *node = packetSizeNode(c);
    return node && lockedNow(node);
}

// The largest stream packet size up to `maximum` that the device allows,
// that fits the local interface's MTU, and, where the device can send test
// packets, that Aravis's negotiation finds the path to carry.
tPvErr adjustPacketSize(Camera &c, uint32_t maximum) {
    if (c.lost) return ePvErrUnplugged;
    ArvGvDevice *gv = ARV_GV_DEVICE(c.device);
    ArvGcNode *node = packetSizeNode(c);
    if (!node) return ePvErrNotFound;
    if (tPvErr e = writable(c, node)) return e;
    Steps s;
    if (tPvErr e = packetSteps(c, node, &s)) return e;
    gint64 limit = std::min<gint64>(maximum, s.hi);
    uint32_t local = 0;
    if (routeSource(c.address, &local))
        if (unsigned mtu = interfaceMtu(local)) limit = std::min<gint64>(limit, mtu);
    if (limit < s.lo) return ePvErrOutOfRange;
    limit = s.lo + (limit - s.lo) / s.inc * s.inc;
    GError *error = nullptr;
    arv_gc_integer_set_value(ARV_GC_INTEGER(node), limit, &error);
    if (error) return failure(c, error);
    guint negotiated = arv_gv_device_auto_packet_size(gv, &error);
    if (error) {
        g_clear_error(&error);
    } else if (negotiated > limit) {
        arv_gc_integer_set_value(ARV_GC_INTEGER(node), limit, &error);
        if (error) return failure(c, error);
    }
    // The size is settled: creating the stream must not change it again.
    arv_gv_device_set_packet_size_adjustment(gv, ARV_GV_PACKET_SIZE_ADJUSTMENT_NEVER);
    return ePvErrSuccess;
}

} // namespace pvaravis
