// Attributes: the features a user of the camera sees, typed by their kind,
// with the category path from the root: implemented, in the category tree,
// not invisible, and readable outside an event or a frame's chunk data.
// Helper nodes outside the tree are no attributes, but any implemented
// feature can be reached by its name. Booleans are enumerations of "False"
// and "True". Reads and writes follow the camera's availability and locks,
// and a value is never cut to fit: an integer is unsigned 32-bit or signed
// 64-bit by its range, or by its value when the camera gives no range. Names that callers of this
// interface use and the GenICam standard spells otherwise are mapped onto standard features
// (mapped.cpp), and the stream statistics are attributes of "/Stats".
#include "attributes.h"
#include "capture.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

namespace pvaravis {

namespace {

constexpr uint32_t kFlagRead = 1, kFlagWrite = 2, kFlagVolatile = 4;
const char kNoImpact[] = "";
const char kRootCategory[] = "/";
const char kFalse[] = "False", kTrue[] = "True"; // a boolean's two values

struct StatRow {
    const char *name;
    uint32_t datatype;
    uint64_t (*count)(const StreamStats &); // for the unsigned ones
};

// The "/Stats" attributes, in the order they are listed.
const StatRow kStats[] = {
    {"StatFramesCompleted", ePvDatatypeUint32, [](const StreamStats &s) { return s.completed; }},
    {"StatFramesDropped", ePvDatatypeUint32,
     [](const StreamStats &s) { return s.failures + s.skipped + s.stopped; }},
    {"StatPacketsMissed", ePvDatatypeUint32, [](const StreamStats &s) { return s.missing; }},
    {"StatPacketsReceived", ePvDatatypeUint32, [](const StreamStats &s) { return s.received; }},
    {"StatPacketsRequested", ePvDatatypeUint32, [](const StreamStats &s) { return s.requested; }},
    {"StatPacketsResent", ePvDatatypeUint32, [](const StreamStats &s) { return s.resent; }},
    {"StatFrameRate", ePvDatatypeFloat32, nullptr},
};

bool visible(ArvGcNode *node) {
    return arv_gc_feature_node_get_visibility(ARV_GC_FEATURE_NODE(node)) !=
           ARV_GC_VISIBILITY_INVISIBLE;
}

// Features in the order of the category tree, depth first, each with the
// path of the categories above it. A category that is not implemented, or
// invisible, hides what it holds.
void walkCategories(ArvGc *gc, const char *name, const std::string &path,
                    std::unordered_set<std::string> &seen, std::vector<Attribute> &out) {
    ArvGcNode *node = arv_gc_get_node(gc, name);
    if (!node || !ARV_IS_GC_CATEGORY(node)) return;
    for (const GSList *f = arv_gc_category_get_features(ARV_GC_CATEGORY(node)); f; f = f->next) {
        const char *feature = static_cast<const char *>(f->data);
        ArvGcNode *child = arv_gc_get_node(gc, feature);
        if (!child || !seen.insert(feature).second) continue;
        if (!ARV_IS_GC_FEATURE_NODE(child) || !visible(child) || !implemented(child)) continue;
        if (ARV_IS_GC_CATEGORY(child)) {
            walkCategories(gc, feature, path + "/" + feature, seen, out);
        } else if (uint32_t type = eventOrChunk(child) ? 0 : datatypeOf(child)) {
            Attribute a;
            a.name = feature;
            a.category = path.empty() ? kRootCategory : path;
            a.datatype = type;
            out.push_back(a);
        }
    }
}

struct Target {
    const Attribute *attribute = nullptr; // null for features outside the list
    Source source = Source::Feature;
    ArvGcNode *node = nullptr;
    uint32_t datatype = 0;
};

tPvErr resolve(Camera &c, const char *name, Target *t) {
    if (!name) return ePvErrBadParameter;
    auto it = c.byName.find(name);
    if (it != c.byName.end()) {
        t->attribute = &c.attributes[it->second];
        t->source = t->attribute->source;
        t->datatype = t->attribute->datatype;
        if (t->source == Source::Feature) t->node = nodeOf(c, name);
        return ePvErrSuccess;
    }
    // Any other implemented feature of the camera can be reached by its name as well.
    t->node = nodeOf(c, name);
    if (!t->node || !ARV_IS_GC_FEATURE_NODE(t->node) || !implemented(t->node))
        return ePvErrNotFound;
    t->datatype = datatypeOf(t->node);
    return t->datatype ? ePvErrSuccess : ePvErrNotFound;
}

tPvErr copyOut(const char *value, char *buffer, uint32_t size, uint32_t *length) {
    size_t n = strlen(value);
    if (length) *length = static_cast<uint32_t>(n);
    if (n + 1 > size) return ePvErrBufferTooSmall;
    memcpy(buffer, value, n + 1);
    return ePvErrSuccess;
}

// A string's value. A string register of length 0 holds the empty string.
tPvErr stringGet(Camera &c, ArvGcNode *node, std::string *value) {
    GError *error = nullptr;
    if (ARV_IS_GC_REGISTER(node)) {
        guint64 length = arv_gc_register_get_length(ARV_GC_REGISTER(node), &error);
        if (error) return failure(c, error);
        if (length == 0) {
            value->clear();
            return ePvErrSuccess;
        }
    }
    const char *v = arv_gc_string_get_value(ARV_GC_STRING(node), &error);
    if (error) return failure(c, error);
    *value = v ? v : "";
    return ePvErrSuccess;
}

// Writes a string whole, or not at all: one longer than the feature holds
// is out of range.
tPvErr stringSet(Camera &c, ArvGcNode *node, const char *value) {
    GError *error = nullptr;
    gint64 room = arv_gc_string_get_max_length(ARV_GC_STRING(node), &error);
    if (error) return failure(c, error);
    if (strlen(value) > static_cast<uint64_t>(std::max<gint64>(room, 0))) return ePvErrOutOfRange;
    arv_gc_string_set_value(ARV_GC_STRING(node), value, &error);
    return error ? failure(c, error) : ePvErrSuccess;
}

tPvErr integerGet(Camera &c, ArvGcNode *node, gint64 *value) {
    if (tPvErr e = readable(c, node)) return e;
    GError *error = nullptr;
    *value = arv_gc_integer_get_value(ARV_GC_INTEGER(node), &error);
    return error ? failure(c, error) : ePvErrSuccess;
}

tPvErr integerSet(Camera &c, ArvGcNode *node, gint64 value) {
    if (tPvErr e = writable(c, node)) return e;
    if (tPvErr e = checkRange(c, node, value)) return e;
    GError *error = nullptr;
    arv_gc_integer_set_value(ARV_GC_INTEGER(node), value, &error);
    return error ? failure(c, error) : ePvErrSuccess;
}

} // namespace

void buildAttributes(Camera &c) {
    ArvGc *gc = arv_device_get_genicam(c.device);
    std::unordered_set<std::string> seen{"Root"};
    std::vector<Attribute> list;
    walkCategories(gc, "Root", "", seen, list);

    auto categoryOf = [&list](const char *feature, const char *otherwise) {
        for (const Attribute &a : list)
            if (a.name == feature) return a.category;
        return std::string(otherwise);
    };
    auto addMapped = [&](const char *name, const std::string &category, uint32_t type,
                         Source source) {
        // A camera that implements a feature of that name keeps its own.
        ArvGcNode *own = arv_gc_get_node(gc, name);
        if (seen.count(name) || (own && ARV_IS_GC_FEATURE_NODE(own) && implemented(own))) return;
        seen.insert(name);
        Attribute a;
        a.name = name;
        a.category = category;
        a.datatype = type;
        a.source = source;
        list.push_back(a);
    };
    addMapped("TotalBytesPerFrame", categoryOf("PayloadSize", "/ImageFormatControl"),
              ePvDatatypeUint32, Source::PayloadSize);
    addMapped("PacketSize", categoryOf("GevSCPSPacketSize", "/TransportLayerControl"),
              ePvDatatypeUint32, Source::PacketSize);
    addMapped("FrameStartTriggerMode", categoryOf("TriggerMode", "/AcquisitionControl"),
              ePvDatatypeEnum, Source::FrameStartTrigger);
    addMapped("AcquisitionMode", "/AcquisitionControl", ePvDatatypeEnum, Source::AcquisitionMode);
    for (int i = 0; i < static_cast<int>(std::size(kStats)); ++i) {
        addMapped(kStats[i].name, "/Stats", kStats[i].datatype, Source::Stat);
        if (!list.empty() && list.back().name == kStats[i].name) list.back().stat = i;
    }

    c.attributes = std::move(list);
    c.byName.clear();
    c.names.clear();
    for (size_t i = 0; i < c.attributes.size(); ++i) {
        c.byName.emplace(c.attributes[i].name, i);
        c.names.push_back(c.attributes[i].name.c_str());
    }
}

tPvErr attrInfo(Camera &c, const char *name, tPvAttributeInfo *info) {
    if (!info) return ePvErrBadParameter;
    Target t;
    if (tPvErr e = resolve(c, name, &t)) return e;
    tPvAttributeInfo out{};
    out.Datatype = t.datatype;
    out.Category = t.attribute ? t.attribute->category.c_str() : kRootCategory;
    out.Impact = kNoImpact;
    switch (t.source) {
    case Source::Feature:
        switch (arv_gc_feature_node_get_actual_access_mode(ARV_GC_FEATURE_NODE(t.node))) {
        case ARV_GC_ACCESS_MODE_RO:
            out.Flags = kFlagRead;
            break;
        case ARV_GC_ACCESS_MODE_WO:
            out.Flags = kFlagWrite;
            break;
        default:
            out.Flags = kFlagRead | kFlagWrite;
            break;
        }
        // Locked (as transport parameters are during a capture): read-only while it lasts.
        if ((out.Flags & kFlagWrite) && lockedNow(t.node)) out.Flags &= ~kFlagWrite;
        break;
    case Source::PayloadSize:
        out.Flags = kFlagRead;
        break;
    case Source::PacketSize:
        out.Flags = packetSizeLocked(c) ? kFlagRead : kFlagRead | kFlagWrite;
        break;
    case Source::Stat:
        out.Flags = kFlagRead | kFlagVolatile;
        break;
    default:
        out.Flags = kFlagRead | kFlagWrite;
        break;
    }
    *info = out;
    return ePvErrSuccess;
}

tPvErr attrList(Camera &c, tPvAttrListPtr *list, uint32_t *length) {
    if (!list || !length) return ePvErrBadParameter;
    *list = c.names.data();
    *length = static_cast<uint32_t>(c.names.size());
    return ePvErrSuccess;
}

tPvErr attrStringGet(Camera &c, const char *name, char *buffer, uint32_t size, uint32_t *length,
                     bool enumeration) {
    if (!buffer) return ePvErrBadParameter;
    Target t;
    if (tPvErr e = resolve(c, name, &t)) return e;
    if (t.datatype != (enumeration ? ePvDatatypeEnum : ePvDatatypeString)) return ePvErrWrongType;
    if (c.lost) return ePvErrUnplugged;
    std::string value;
    if (t.source == Source::FrameStartTrigger) {
        if (tPvErr e = frameStartGet(c, &value)) return e;
    } else if (t.source == Source::AcquisitionMode) {
        value = "Continuous";
    } else if (tPvErr e = readable(c, t.node)) {
        return e;
    } else if (enumeration && ARV_IS_GC_BOOLEAN(t.node)) {
        GError *error = nullptr;
        gboolean on = arv_gc_boolean_get_value(ARV_GC_BOOLEAN(t.node), &error);
        if (error) return failure(c, error);
        value = on ? kTrue : kFalse;
    } else if (enumeration) {
        if (tPvErr e = enumerationGet(c, t.node, &value)) return e;
    } else if (tPvErr e = stringGet(c, t.node, &value)) {
        return e;
    }
    return copyOut(value.c_str(), buffer, size, length);
}

tPvErr attrStringSet(Camera &c, const char *name, const char *value, bool enumeration) {
    if (!value) return ePvErrBadParameter;
    Target t;
    if (tPvErr e = resolve(c, name, &t)) return e;
    if (t.datatype != (enumeration ? ePvDatatypeEnum : ePvDatatypeString)) return ePvErrWrongType;
    if (c.lost) return ePvErrUnplugged;
    if (t.source == Source::FrameStartTrigger) return frameStartSet(c, value);
    // A camera without an acquisition mode runs continuously anyway.
    if (t.source == Source::AcquisitionMode)
        return strcmp(value, "Continuous") == 0 ? ePvErrSuccess : ePvErrOutOfRange;
    if (enumeration && !ARV_IS_GC_BOOLEAN(t.node)) return enumerationSet(c, t.node, value);
    GError *error = nullptr;
    if (enumeration) {
        bool on = strcmp(value, kTrue) == 0;
        if (!on && strcmp(value, kFalse) != 0) return ePvErrOutOfRange;
        tPvErr e = writable(c, t.node);
        if (e == ePvErrForbidden) { // already so is success
            gboolean now = arv_gc_boolean_get_value(ARV_GC_BOOLEAN(t.node), &error);
            if (error) return failure(c, error);
            return bool(now) == on ? ePvErrSuccess : e;
        }
        if (e) return e;
        arv_gc_boolean_set_value(ARV_GC_BOOLEAN(t.node), on, &error);
        return error ? failure(c, error) : ePvErrSuccess;
    }
    if (tPvErr e = writable(c, t.node)) return e;
    return stringSet(c, t.node, value);
}

tPvErr attrUint32Get(Camera &c, const char *name, uint32_t *value) {
    if (!value) return ePvErrBadParameter;
    Target t;
    if (tPvErr e = resolve(c, name, &t)) return e;
    if (t.datatype != ePvDatatypeUint32) return ePvErrWrongType;
    if (t.source == Source::Stat) {
        uint64_t v = kStats[t.attribute->stat].count(currentStats(c));
        *value = static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
        return ePvErrSuccess;
    }
    if (c.lost) return ePvErrUnplugged;
    if (t.source == Source::PayloadSize) return payloadSize(c, value);
    if (t.source == Source::PacketSize) return packetSizeGet(c, value);
    gint64 v = 0;
    if (tPvErr e = integerGet(c, t.node, &v)) return e;
    // A value outside the range the feature gave when it was typed.
    if (v < 0 || v > std::numeric_limits<uint32_t>::max()) return ePvErrOutOfRange;
    *value = static_cast<uint32_t>(v);
    return ePvErrSuccess;
}

tPvErr attrUint32Set(Camera &c, const char *name, uint32_t value) {
    Target t;
    if (tPvErr e = resolve(c, name, &t)) return e;
    if (t.datatype != ePvDatatypeUint32) return ePvErrWrongType;
    if (t.source == Source::Stat || t.source == Source::PayloadSize) return ePvErrForbidden;
    if (c.lost) return ePvErrUnplugged;
    if (t.source == Source::PacketSize) return packetSizeSet(c, value);
    return integerSet(c, t.node, value);
}

tPvErr attrInt64Get(Camera &c, const char *name, int64_t *value) {
    if (!value) return ePvErrBadParameter;
    Target t;
    if (tPvErr e = resolve(c, name, &t)) return e;
    if (t.datatype != ePvDatatypeInt64) return ePvErrWrongType;
    if (c.lost) return ePvErrUnplugged;
    gint64 v = 0;
    if (tPvErr e = integerGet(c, t.node, &v)) return e;
    *value = v;
    return ePvErrSuccess;
}

tPvErr attrInt64Set(Camera &c, const char *name, int64_t value) {
    Target t;
    if (tPvErr e = resolve(c, name, &t)) return e;
    if (t.datatype != ePvDatatypeInt64) return ePvErrWrongType;
    if (c.lost) return ePvErrUnplugged;
    return integerSet(c, t.node, value);
}

tPvErr attrFloat32Get(Camera &c, const char *name, float *value) {
    if (!value) return ePvErrBadParameter;
    Target t;
    if (tPvErr e = resolve(c, name, &t)) return e;
    if (t.datatype != ePvDatatypeFloat32) return ePvErrWrongType;
    if (t.source == Source::Stat) {
        *value = currentStats(c).rate;
        return ePvErrSuccess;
    }
    if (c.lost) return ePvErrUnplugged;
    if (tPvErr e = readable(c, t.node)) return e;
    GError *error = nullptr;
    double v = arv_gc_float_get_value(ARV_GC_FLOAT(t.node), &error);
    if (error) return failure(c, error);
    *value = static_cast<float>(v);
    return ePvErrSuccess;
}

tPvErr attrFloat32Set(Camera &c, const char *name, float value) {
    Target t;
    if (tPvErr e = resolve(c, name, &t)) return e;
    if (t.datatype != ePvDatatypeFloat32) return ePvErrWrongType;
    if (t.source == Source::Stat) return ePvErrForbidden;
    if (!std::isfinite(value)) return ePvErrOutOfRange;
    if (c.lost) return ePvErrUnplugged;
    if (tPvErr e = writable(c, t.node)) return e;
    GError *error = nullptr;
    arv_gc_float_set_value(ARV_GC_FLOAT(t.node), value, &error);
    return error ? failure(c, error) : ePvErrSuccess;
}

tPvErr commandRun(Camera &c, const char *name) {
    Target t;
    if (tPvErr e = resolve(c, name, &t)) return e;
    if (t.datatype != ePvDatatypeCommand) return ePvErrWrongType;
    if (c.lost) return ePvErrUnplugged;
    // Aravis gives many commands the access mode of a register they only
    // write: availability and lock alone decide.
    if (tPvErr e = readable(c, t.node)) return e;
    bool start = strcmp(name, "AcquisitionStart") == 0;
    bool stop = strcmp(name, "AcquisitionStop") == 0;
    // As the standard asks: transport parameters are locked before an
    // acquisition starts and stay locked until it stops. Many cameras lock
    // AcquisitionStart itself until then, so its lock is judged after.
    ArvGcNode *lock = start || stop ? nodeOf(c, "TLParamsLocked") : nullptr;
    if (lock && (!ARV_IS_GC_INTEGER(lock) || !implemented(lock))) lock = nullptr;
    GError *error = nullptr;
    auto setLock = [&](gint64 value) {
        arv_gc_integer_set_value(ARV_GC_INTEGER(lock), value, &error);
        g_clear_error(&error);
    };
    if (start && lock) setLock(1);
    tPvErr result = ePvErrSuccess;
    if (lockedNow(t.node)) {
        result = ePvErrForbidden;
    } else {
        arv_gc_command_execute(ARV_GC_COMMAND(t.node), &error);
        if (error) result = failure(c, error);
    }
    // A start that did not happen leaves the parameters free again.
    if (lock && ((start && result != ePvErrSuccess) || (stop && result == ePvErrSuccess)))
        setLock(0);
    return result;
}

} // namespace pvaravis
