// Attributes: the camera's GenICam features, typed by their kind, with the
// category path from the root. Booleans are enumerations of "False" and
// "True"; integers are unsigned 32-bit, and a value outside that range is
// refused, never cut to fit. Three names that callers of this interface
// use and the GenICam standard spells otherwise are mapped onto standard
// features, and the stream statistics are attributes of "/Stats".
#include "library.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

namespace pvaravis {

namespace {

// Bits for tPvAttributeInfo::Flags, combined in attrInfo: a feature that reads and writes gives 1
// | 2 = 3, a statistic gives 1 | 4 = 5.
constexpr uint32_t kFlagRead = 1, kFlagWrite = 2, kFlagVolatile = 4;
// attrInfo hands out pointers to these arrays, so they need static storage: the caller still reads
// them after the call has returned.
const char kNoImpact[] = "";
const char kRootCategory[] = "/";
const char kFalse[] = "False", kTrue[] = "True"; // a boolean's two values

// One statistic. Its position in kStats is stored in Attribute::stat by buildAttributes, and
// attrUint32Get uses that position to find the function again. A row that is not unsigned has a
// null count, so the datatype must be checked before count is called.
struct StatRow {
    const char *name;
    uint32_t datatype;
    uint64_t (*count)(const StreamStats &); // for the unsigned ones
};

// The "/Stats" attributes, in the order they are listed.
const StatRow kStats[] = {
    {"StatFramesCompleted", ePvDatatypeUint32,
     [](const StreamStats &s) { return s.completed - s.cut; }},
    {"StatFramesDropped", ePvDatatypeUint32,
     [](const StreamStats &s) { return s.failures + s.skipped + s.cut; }},
    {"StatPacketsMissed", ePvDatatypeUint32, [](const StreamStats &s) { return s.missing; }},
    {"StatPacketsReceived", ePvDatatypeUint32, [](const StreamStats &s) { return s.received; }},
    {"StatPacketsRequested", ePvDatatypeUint32, [](const StreamStats &s) { return s.requested; }},
    {"StatPacketsResent", ePvDatatypeUint32, [](const StreamStats &s) { return s.resent; }},
    {"StatFrameRate", ePvDatatypeFloat32, nullptr},
};

// The datatype code of a node; 0 for nodes that are no attribute (categories,
// enumeration entries, ports). Enumerations also count as integers and
// strings, and string registers as registers, so the order matters.
uint32_t datatypeOf(ArvGcNode *node) {
    if (!node || !ARV_IS_GC_FEATURE_NODE(node) || ARV_IS_GC_CATEGORY(node)) return 0;
    if (ARV_IS_GC_COMMAND(node)) return ePvDatatypeCommand;
    if (ARV_IS_GC_ENUMERATION(node)) return ePvDatatypeEnum;
    // Since booleans come out as enumerations, code that gets ePvDatatypeEnum must still test
    // ARV_IS_GC_BOOLEAN before it treats the node as an ArvGcEnumeration.
    if (ARV_IS_GC_BOOLEAN(node)) return ePvDatatypeEnum;
    if (ARV_IS_GC_STRING(node)) return ePvDatatypeString;
    if (ARV_IS_GC_FLOAT(node)) return ePvDatatypeFloat32;
    if (ARV_IS_GC_INTEGER(node)) return ePvDatatypeUint32;
    if (ARV_IS_GC_REGISTER(node)) return ePvDatatypeRaw;
    return 0;
}

// Nodes outside the category tree that still read as attributes: the plain
// value kinds, not the registers and formulas behind them.
bool isValueNode(ArvGcNode *node) {
    // The _NODE macros test for the concrete class. ARV_IS_GC_INTEGER and ARV_IS_GC_FLOAT test for
    // the interface, which registers and formulas implement too, and would let those through.
    return ARV_IS_GC_INTEGER_NODE(node) || ARV_IS_GC_FLOAT_NODE(node) ||
           ARV_IS_GC_ENUMERATION(node) || ARV_IS_GC_BOOLEAN(node) || ARV_IS_GC_COMMAND(node) ||
           ARV_IS_GC_STRING(node);
}

// Null when the camera's description has no node of that name, so callers check before use. The
// node belongs to the GenICam document and must not be unreferenced here.
ArvGcNode *nodeOf(Camera &c, const char *name) {
    return arv_gc_get_node(arv_device_get_genicam(c.device), name);
}

// Features in the order of the category tree, depth first, each with the
// path of the categories above it.
void walkCategories(ArvGc *gc, const char *name, const std::string &path,
                    std::unordered_set<std::string> &seen, std::vector<Attribute> &out) {
    ArvGcNode *node = arv_gc_get_node(gc, name);
    if (!node || !ARV_IS_GC_CATEGORY(node)) return;
    for (const GSList *f = arv_gc_category_get_features(ARV_GC_CATEGORY(node)); f; f = f->next) {
        const char *feature = static_cast<const char *>(f->data);
        ArvGcNode *child = arv_gc_get_node(gc, feature);
        // The name is marked before its kind is known. A feature listed by two categories thus
        // keeps the first path found, and categories that name each other cannot recurse without
        // end.
        if (!child || !seen.insert(feature).second) continue;
        if (ARV_IS_GC_CATEGORY(child)) {
            // The root is entered with an empty path, so a category A below it gets "/A" and a
            // category B inside that "/A/B".
            walkCategories(gc, feature, path + "/" + feature, seen, out);
        } else if (uint32_t type = datatypeOf(child)) {
            Attribute a;
            a.name = feature;
            // Only features directly below the root still have an empty path here.
            a.category = path.empty() ? kRootCategory : path;
            a.datatype = type;
            out.push_back(a);
        }
    }
}

// Maps an Aravis failure to a result code; a control time-out marks the
// camera lost, so that later calls fail at once.
tPvErr failure(Camera &c, GError *error) {
    // Takes over the error, which must not be null: it is read by lostBy or errorOf first and then
    // freed, so the caller may not touch it afterwards.
    tPvErr code = lostBy(c, error) ? ePvErrUnplugged : errorOf(error);
    g_error_free(error);
    return code;
}

// What resolve finds for a name. The node is set for Source::Feature only, so the other sources
// have to be handled before node is used. The attribute points into Camera::attributes and is good
// only until that list is rebuilt.
struct Target {
    const Attribute *attribute = nullptr; // null for features outside the list
    Source source = Source::Feature;
    ArvGcNode *node = nullptr;
    uint32_t datatype = 0;
};

// Looks in the attribute list first, because the mapped names and the statistics exist only there
// and have no node behind them. The datatype then comes from the list, while the node is looked up
// on each call.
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
    // Any other feature of the camera can be reached by its name as well.
    t->node = nodeOf(c, name);
    // A missing node and a node that is no attribute, such as a category, both give datatype 0 and
    // so end as "not found".
    t->datatype = datatypeOf(t->node);
    return t->datatype ? ePvErrSuccess : ePvErrNotFound;
}

// The length excludes the terminating zero and is written even when the buffer is too small, so a
// caller can learn the size it needs. "True" gives length 4 and needs a size of 5; with size 4 the
// buffer stays untouched.
tPvErr copyOut(const char *value, char *buffer, uint32_t size, uint32_t *length) {
    size_t n = strlen(value);
    if (length) *length = static_cast<uint32_t>(n);
    if (n + 1 > size) return ePvErrBufferTooSmall;
    memcpy(buffer, value, n + 1);
    return ePvErrSuccess;
}

// ---------------------------------------------------------------------------
// "FrameStartTriggerMode": the frame start trigger of the standard features.
// "FixedRate" and "Freerun" switch the trigger off (free running, with or
// without the frame rate limit where the camera has that switch),
// "Software" and "SyncInN" switch it on with that source.

tPvErr setEnumFeature(Camera &c, const char *feature, const char *value) {
    // A value the enumeration does not have comes back as ePvErrOutOfRange by way of failure and
    // errorOf; a missing feature, or one of another kind, is ePvErrNotFound.
    ArvGcNode *node = nodeOf(c, feature);
    if (!node || !ARV_IS_GC_ENUMERATION(node)) return ePvErrNotFound;
    GError *error = nullptr;
    arv_gc_enumeration_set_string_value(ARV_GC_ENUMERATION(node), value, &error);
    return error ? failure(c, error) : ePvErrSuccess;
}

// Best effort: a camera without the switch is left alone, and an error is dropped without passing
// through failure, so it neither reaches the caller nor marks the camera lost.
void setOptionalBoolean(Camera &c, const char *feature, bool value) {
    ArvGcNode *node = nodeOf(c, feature);
    if (!node || !ARV_IS_GC_BOOLEAN(node)) return;
    GError *error = nullptr;
    arv_gc_boolean_set_value(ARV_GC_BOOLEAN(node), value, &error);
    if (error) g_error_free(error);
}

// TriggerMode and TriggerSource apply to whichever trigger the selector names, so this has to run
// before either is read or written. A camera without the selector needs no choice.
tPvErr selectFrameStart(Camera &c) {
    if (!nodeOf(c, "TriggerSelector")) return ePvErrSuccess;
    return setEnumFeature(c, "TriggerSelector", "FrameStart");
}

// The value is checked in full before the camera is touched, so an unknown word changes nothing
// there.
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
        // "SyncIn2" becomes "Line2". "SyncIn0" and "SyncIn10" do not get here, as just one digit
        // from 1 to 9 is accepted.
        source = std::string("Line") + value[6];
    } else {
        return ePvErrOutOfRange;
    }
    // Without a trigger mode the camera is already free running, so switching the trigger off
    // succeeds with nothing to do, while switching it on cannot be done.
    if (!nodeOf(c, "TriggerMode")) return on ? ePvErrNotFound : ePvErrSuccess;
    // The tests of this form rely on ePvErrSuccess being zero: any other code ends the function.
    if (tPvErr e = selectFrameStart(c)) return e;
    if (tPvErr e = setEnumFeature(c, "TriggerMode", on ? "On" : "Off")) return e;
    if (on) return setEnumFeature(c, "TriggerSource", source.c_str());
    // True for "FixedRate" and false for "Freerun"; this switch is all that tells the two apart on
    // the camera.
    setOptionalBoolean(c, "AcquisitionFrameRateEnable", strcmp(value, "FixedRate") == 0);
    return ePvErrSuccess;
}

// The reverse of frameStartSet: it rebuilds the word from the trigger mode, the frame rate switch
// and the trigger source.
tPvErr frameStartGet(Camera &c, std::string *value) {
    ArvGcNode *mode = nodeOf(c, "TriggerMode");
    if (!mode || !ARV_IS_GC_ENUMERATION(mode)) {
        *value = "FixedRate";
        return ePvErrSuccess;
    }
    // Reading this attribute therefore writes to the camera: the selector is left on "FrameStart".
    if (tPvErr e = selectFrameStart(c)) return e;
    GError *error = nullptr;
    const char *m = arv_gc_enumeration_get_string_value(ARV_GC_ENUMERATION(mode), &error);
    if (error) return failure(c, error);
    // Whatever is not exactly "On", a null text included, counts as trigger off.
    if (!m || strcmp(m, "On") != 0) {
        ArvGcNode *limit = nodeOf(c, "AcquisitionFrameRateEnable");
        // Stays true when the camera has no such switch or the switch cannot be read, so "Freerun"
        // is reported only when the camera itself says that the limit is off.
        bool limited = true;
        if (limit && ARV_IS_GC_BOOLEAN(limit)) {
            limited = arv_gc_boolean_get_value(ARV_GC_BOOLEAN(limit), &error);
            if (error) {
                g_error_free(error);
                // GLib wants a null error pointer at the next call that takes it, so a freed error
                // may not be left in the variable.
                error = nullptr;
                limited = true;
            }
        }
        *value = limited ? "FixedRate" : "Freerun";
        return ePvErrSuccess;
    }
    // A camera with a trigger mode but no source to choose is reported as "Software".
    ArvGcNode *source = nodeOf(c, "TriggerSource");
    const char *s = source && ARV_IS_GC_ENUMERATION(source)
                        ? arv_gc_enumeration_get_string_value(ARV_GC_ENUMERATION(source), &error)
                        : "Software";
    if (error) return failure(c, error);
    // "Line3" becomes "SyncIn3". Other sources keep the camera's own name, such as "Line10", which
    // frameStartSet does not accept back.
    if (s && strncmp(s, "Line", 4) == 0 && s[4] >= '1' && s[4] <= '9' && s[5] == '\0')
        *value = std::string("SyncIn") + s[4];
    else
        *value = s ? s : "";
    return ePvErrSuccess;
}

// "TotalBytesPerFrame": the payload size, or what the image format implies
// on a camera without that feature.
tPvErr payloadSize(Camera &c, uint32_t *value) {
    GError *error = nullptr;
    ArvGcNode *node = nodeOf(c, "PayloadSize");
    gint64 v;
    if (node && ARV_IS_GC_INTEGER(node)) {
        v = arv_gc_integer_get_value(ARV_GC_INTEGER(node), &error);
    } else {
        // Each later read is skipped once one has failed, since the error variable may be filled
        // only once. The zeros put in their place are never used, because the error is returned
        // below.
        gint64 w = arv_device_get_integer_feature_value(c.device, "Width", &error);
        gint64 h = error ? 0 : arv_device_get_integer_feature_value(c.device, "Height", &error);
        gint64 f =
            error ? 0 : arv_device_get_integer_feature_value(c.device, "PixelFormat", &error);
        // The pixel format code carries its bits per pixel: 640 x 480 at 16 bits gives 307200 * 16
        // / 8 = 614400 bytes. Dividing last keeps the half bytes of 12-bit packed formats, where
        // 12 / 8 alone would be cut to 1.
        v = w * h * ARV_PIXEL_FORMAT_BIT_PER_PIXEL(f) / 8;
    }
    if (error) return failure(c, error);
    if (v < 0 || v > std::numeric_limits<uint32_t>::max()) return ePvErrOutOfRange;
    *value = static_cast<uint32_t>(v);
    return ePvErrSuccess;
}

} // namespace

// Only translates and leaves the error to its owner; it does not mark the camera as lost, which is
// why calls that have a Camera go through failure instead. Codes are compared only after the
// domain, since the numbers of two GLib error domains overlap.
tPvErr errorOf(const GError *error) {
    if (!error) return ePvErrSuccess;
    if (error->domain == arv_gc_error_quark()) {
        switch (error->code) {
        case ARV_GC_ERROR_OUT_OF_RANGE:
        case ARV_GC_ERROR_ENUM_ENTRY_NOT_FOUND:
            return ePvErrOutOfRange;
        case ARV_GC_ERROR_READ_ONLY:
            // A feature that is read-only by nature is "forbidden", whereas a device that refuses
            // this program control is "access denied" below.
            return ePvErrForbidden;
        case ARV_GC_ERROR_NODE_NOT_FOUND:
            return ePvErrNotFound;
        default:
            return ePvErrCameraFault;
        }
    }
    if (error->domain == arv_device_error_quark()) {
        switch (error->code) {
        case ARV_DEVICE_ERROR_TIMEOUT:
            return ePvErrTimeout;
        case ARV_DEVICE_ERROR_NOT_CONNECTED:
        case ARV_DEVICE_ERROR_TRANSFER_ERROR:
            return ePvErrUnplugged;
        case ARV_DEVICE_ERROR_FEATURE_NOT_FOUND:
        case ARV_DEVICE_ERROR_NOT_FOUND:
            return ePvErrNotFound;
        case ARV_DEVICE_ERROR_WRONG_FEATURE:
            return ePvErrWrongType;
        case ARV_DEVICE_ERROR_NOT_CONTROLLER:
        case ARV_DEVICE_ERROR_PROTOCOL_ERROR_ACCESS_DENIED:
        case ARV_DEVICE_ERROR_PROTOCOL_ERROR_WRITE_PROTECT:
            return ePvErrAccessDenied;
        case ARV_DEVICE_ERROR_PROTOCOL_ERROR_BUSY:
            return ePvErrUnavailable;
        case ARV_DEVICE_ERROR_INVALID_PARAMETER:
        case ARV_DEVICE_ERROR_PROTOCOL_ERROR_INVALID_PARAMETER:
        case ARV_DEVICE_ERROR_PROTOCOL_ERROR_INVALID_ADDRESS:
            return ePvErrBadParameter;
        default:
            return ePvErrCameraFault;
        }
    }
    // Errors of any other domain did not come from the feature tree or the device.
    return ePvErrInternalFault;
}

// Builds the list in three steps whose order counts: the category tree first, so that its paths
// win, then loose value nodes, then the mapped names and statistics, which give way to what the
// camera has. The lookup tables are made last, from the finished list.
void buildAttributes(Camera &c) {
    ArvGc *gc = arv_device_get_genicam(c.device);
    // With "Root" marked from the start, a category that lists it cannot start the walk over
    // again.
    std::unordered_set<std::string> seen{"Root"};
    std::vector<Attribute> list;
    walkCategories(gc, "Root", "", seen, list);

    // Then the value nodes that no category names, in document order, but
    // not the ones hidden from every user nor Aravis's own "Arv" features.
    ArvDomElement *root = arv_dom_document_get_document_element(ARV_DOM_DOCUMENT(gc));
    for (ArvDomNode *n = root ? arv_dom_node_get_first_child(ARV_DOM_NODE(root)) : nullptr; n;
         n = arv_dom_node_get_next_sibling(n)) {
        if (!ARV_IS_GC_FEATURE_NODE(n) || !isValueNode(ARV_GC_NODE(n))) continue;
        const char *name = arv_gc_feature_node_get_name(ARV_GC_FEATURE_NODE(n));
        // Names found in the tree are already in the set, so a feature that has a category is not
        // listed a second time under "/".
        if (!name || strncmp(name, "Arv", 3) == 0 || seen.count(name)) continue;
        if (arv_gc_feature_node_get_visibility(ARV_GC_FEATURE_NODE(n)) ==
            ARV_GC_VISIBILITY_INVISIBLE)
            continue;
        seen.insert(name);
        // Made in place: assigning the texts trips GCC 12's false -Wrestrict at -O3.
        list.push_back({name, kRootCategory, datatypeOf(ARV_GC_NODE(n))});
    }

    // Puts a mapped name beside the standard feature it stands for, or in the given category when
    // that feature is not listed. The text is returned as a copy, because addMapped goes on to
    // grow the list and may move its elements.
    auto categoryOf = [&list](const char *feature, const char *otherwise) {
        for (const Attribute &a : list)
            if (a.name == feature) return a.category;
        return std::string(otherwise);
    };
    auto addMapped = [&](const char *name, const std::string &category, uint32_t type,
                         Source source) {
        // A camera that has a feature of that name keeps its own.
        if (seen.count(name) || arv_gc_get_node(gc, name)) return;
        // Getting here took two checks: the set covers what is listed, and the node lookup covers
        // features the list left out, such as invisible ones.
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
        // addMapped may have skipped the row, so the last entry is compared by name before it
        // receives the row's index.
        if (!list.empty() && list.back().name == kStats[i].name) list.back().stat = i;
    }

    // From here on the list must not change: byName holds positions in it and names holds pointers
    // to its strings. Those pointers are taken after the move, and adding or removing an attribute
    // later would mean filling both again.
    c.attributes = std::move(list);
    c.byName.clear();
    c.names.clear();
    for (size_t i = 0; i < c.attributes.size(); ++i) {
        c.byName.emplace(c.attributes[i].name, i);
        c.names.push_back(c.attributes[i].name.c_str());
    }
}

// The result is put together in a local and copied out only on success, so the caller's structure
// is untouched after an error. The category text is not copied: it points into the attribute list
// and lasts as long as that.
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
        // Every access mode other than read-only and write-only is reported as both readable and
        // writable.
        default:
            out.Flags = kFlagRead | kFlagWrite;
            break;
        }
        break;
    case Source::PayloadSize:
        out.Flags = kFlagRead;
        break;
    case Source::Stat:
        out.Flags = kFlagRead | kFlagVolatile;
        break;
    // The packet size, the frame start trigger and the acquisition mode, which all have a setter.
    default:
        out.Flags = kFlagRead | kFlagWrite;
        break;
    }
    *info = out;
    return ePvErrSuccess;
}

// Hands out the camera's own array of names without copying: the caller must not free it, and it
// holds only until the attributes are built again.
tPvErr attrList(Camera &c, tPvAttrListPtr *list, uint32_t *length) {
    if (!list || !length) return ePvErrBadParameter;
    *list = c.names.data();
    *length = static_cast<uint32_t>(c.names.size());
    return ePvErrSuccess;
}

// Serves both strings and enumerations; the flag says which one the caller means, and an attribute
// of the other kind is a wrong type. A bad name or type is reported even on a lost camera, since
// those checks need no traffic.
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
        // This source exists only on cameras without an AcquisitionMode feature of their own, so
        // there is nothing to ask the camera.
        value = "Continuous";
    } else if (enumeration && ARV_IS_GC_BOOLEAN(t.node)) {
        GError *error = nullptr;
        gboolean on = arv_gc_boolean_get_value(ARV_GC_BOOLEAN(t.node), &error);
        if (error) return failure(c, error);
        value = on ? kTrue : kFalse;
    } else {
        GError *error = nullptr;
        const char *v =
            enumeration ? arv_gc_enumeration_get_string_value(ARV_GC_ENUMERATION(t.node), &error)
                        : arv_gc_string_get_value(ARV_GC_STRING(t.node), &error);
        if (error) return failure(c, error);
        value = v ? v : "";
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
    GError *error = nullptr;
    if (enumeration && ARV_IS_GC_BOOLEAN(t.node)) {
        // Only the exact words are taken: "true" or "1" is out of range, and the camera is not
        // written to.
        bool on = strcmp(value, kTrue) == 0;
        if (!on && strcmp(value, kFalse) != 0) return ePvErrOutOfRange;
        arv_gc_boolean_set_value(ARV_GC_BOOLEAN(t.node), on, &error);
    } else if (enumeration)
        arv_gc_enumeration_set_string_value(ARV_GC_ENUMERATION(t.node), value, &error);
    else
        arv_gc_string_set_value(ARV_GC_STRING(t.node), value, &error);
    return error ? failure(c, error) : ePvErrSuccess;
}

tPvErr attrUint32Get(Camera &c, const char *name, uint32_t *value) {
    if (!value) return ePvErrBadParameter;
    Target t;
    if (tPvErr e = resolve(c, name, &t)) return e;
    if (t.datatype != ePvDatatypeUint32) return ePvErrWrongType;
    // Answered before the test for a lost camera, so the counts can still be read after the
    // connection is gone. The datatype check above has ruled out the row with no count function.
    if (t.source == Source::Stat) {
        uint64_t v = kStats[t.attribute->stat].count(currentStats(c));
        *value = static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
        return ePvErrSuccess;
    }
    if (c.lost) return ePvErrUnplugged;
    if (t.source == Source::PayloadSize) return payloadSize(c, value);
    GError *error = nullptr;
    // The packet size is asked of Aravis because this source has no node; the integer read is for
    // plain features.
    gint64 v = t.source == Source::PacketSize
                   ? arv_gv_device_get_packet_size(ARV_GV_DEVICE(c.device), &error)
                   : arv_gc_integer_get_value(ARV_GC_INTEGER(t.node), &error);
    if (error) return failure(c, error);
    if (v < 0 || v > std::numeric_limits<uint32_t>::max()) return ePvErrOutOfRange;
    *value = static_cast<uint32_t>(v);
    return ePvErrSuccess;
}

tPvErr attrUint32Set(Camera &c, const char *name, uint32_t value) {
    Target t;
    if (tPvErr e = resolve(c, name, &t)) return e;
    if (t.datatype != ePvDatatypeUint32) return ePvErrWrongType;
    // These are computed or counted values that no caller can set.
    if (t.source == Source::Stat || t.source == Source::PayloadSize) return ePvErrForbidden;
    if (c.lost) return ePvErrUnplugged;
    GError *error = nullptr;
    if (t.source == Source::PacketSize) {
        gint64 lo = 0, hi = 0;
        arv_device_get_integer_feature_bounds(c.device, "ArvGevSCPSPacketSize", &lo, &hi, &error);
        if (error) return failure(c, error);
        // The bounds are 64-bit, so the comparison also holds for values above the signed 32-bit
        // range, and the cast to gint below is reached only within the device's limits.
        if (value < lo || value > hi) return ePvErrOutOfRange;
        arv_gv_device_set_packet_size(ARV_GV_DEVICE(c.device), static_cast<gint>(value), &error);
    } else {
        arv_gc_integer_set_value(ARV_GC_INTEGER(t.node), value, &error);
    }
    return error ? failure(c, error) : ePvErrSuccess;
}

tPvErr attrFloat32Get(Camera &c, const char *name, float *value) {
    if (!value) return ePvErrBadParameter;
    Target t;
    if (tPvErr e = resolve(c, name, &t)) return e;
    if (t.datatype != ePvDatatypeFloat32) return ePvErrWrongType;
    // The frame rate is the one statistic with this datatype, so it is taken directly and not
    // through kStats.
    if (t.source == Source::Stat) {
        *value = currentStats(c).rate;
        return ePvErrSuccess;
    }
    if (c.lost) return ePvErrUnplugged;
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
    // NaN and the infinities are refused here, before anything is sent to the camera.
    if (!std::isfinite(value)) return ePvErrOutOfRange;
    if (c.lost) return ePvErrUnplugged;
    GError *error = nullptr;
    arv_gc_float_set_value(ARV_GC_FLOAT(t.node), value, &error);
    return error ? failure(c, error) : ePvErrSuccess;
}

tPvErr commandRun(Camera &c, const char *name) {
    Target t;
    if (tPvErr e = resolve(c, name, &t)) return e;
    if (t.datatype != ePvDatatypeCommand) return ePvErrWrongType;
    if (c.lost) return ePvErrUnplugged;
    bool start = strcmp(name, "AcquisitionStart") == 0;
    bool stop = strcmp(name, "AcquisitionStop") == 0;
    GError *error = nullptr;
    // As the standard asks: transport parameters stay locked while acquiring.
    ArvGcNode *lock = start || stop ? nodeOf(c, "TLParamsLocked") : nullptr;
    // The lock goes on before the start command and comes off only after a stop command that
    // succeeded, so the parameters are not released while the camera may still be sending.
    if (start && lock && ARV_IS_GC_INTEGER(lock)) {
        arv_gc_integer_set_value(ARV_GC_INTEGER(lock), 1, &error);
        // A camera that refuses the lock may still acquire, so the error is dropped; it also has
        // to be null again for the command below.
        g_clear_error(&error);
    }
    arv_gc_command_execute(ARV_GC_COMMAND(t.node), &error);
    if (error) return failure(c, error);
    if (stop && lock && ARV_IS_GC_INTEGER(lock)) {
        arv_gc_integer_set_value(ARV_GC_INTEGER(lock), 0, &error);
        g_clear_error(&error);
    }
    return ePvErrSuccess;
}

// The largest stream packet size up to `maximum` that the device allows,
// that fits the local interface's MTU, and, where the device can send test
// packets, that Aravis's negotiation finds the path to carry.
tPvErr adjustPacketSize(Camera &c, uint32_t maximum) {
    if (c.lost) return ePvErrUnplugged;
    ArvGvDevice *gv = ARV_GV_DEVICE(c.device);
    GError *error = nullptr;
    gint64 lo = 0, hi = 0;
    arv_device_get_integer_feature_bounds(c.device, "ArvGevSCPSPacketSize", &lo, &hi, &error);
    if (error) return failure(c, error);
    // A device that does not tell its increment is taken to accept every size, that is, steps of
    // 1.
    gint64 inc = arv_device_get_integer_feature_increment(c.device, "ArvGevSCPSPacketSize", &error);
    if (error) {
        g_clear_error(&error);
        inc = 1;
    }
    // The increment is a divisor below, so zero or a negative value may not get through.
    if (inc < 1) inc = 1;
    // From here the limit can only go down: the caller's maximum, the device's upper bound, then
    // the MTU if the route and the interface are known.
    gint64 limit = std::min<gint64>(maximum, hi);
    uint32_t local = 0;
    if (routeSource(c.address, &local))
        if (unsigned mtu = interfaceMtu(local)) limit = std::min<gint64>(limit, mtu);
    if (limit < lo) return ePvErrOutOfRange;
    // Rounds down to a size the device accepts, counted from its lower bound: with lo 576, inc 16
    // and limit 1500, 924 / 16 gives 57 steps and 576 + 912 = 1488.
    limit = lo + (limit - lo) / inc * inc;
    // Set before the negotiation, so that a usable size is in place if the negotiation fails; its
    // error is then simply dropped.
    arv_gv_device_set_packet_size(gv, static_cast<gint>(limit), &error);
    if (error) return failure(c, error);
    guint negotiated = arv_gv_device_auto_packet_size(gv, &error);
    if (error) {
        g_clear_error(&error);
    } else if (negotiated > limit) {
        // The negotiation knows nothing of the caller's maximum. If it settles on 8000 with a
        // limit of 1488, the size is put back to 1488; a smaller result is kept, as the path
        // carries no more.
        arv_gv_device_set_packet_size(gv, static_cast<gint>(limit), &error);
        if (error) return failure(c, error);
    }
    // The size is settled: creating the stream must not change it again.
    arv_gv_device_set_packet_size_adjustment(gv, ARV_GV_PACKET_SIZE_ADJUSTMENT_NEVER);
    return ePvErrSuccess;
}

} // namespace pvaravis
