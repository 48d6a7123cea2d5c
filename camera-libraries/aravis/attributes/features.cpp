// One feature by GenICam's rules: whether the camera implements it, what
// kind of value it holds, whether it can be read or written now (pIsAvailable,
// pIsLocked, access mode), and whether its value lies in an event's data or a
// frame's chunk data, out of reach of a plain read.
#include "attributes.h"

#include <cstring>
#include <limits>

namespace pvaravis {

namespace {

constexpr gint64 kUint32Max = std::numeric_limits<uint32_t>::max();

// The properties through which a node takes its value: its value node, the
// port or address of its register, a formula's variables, a selected
// register's index.
bool carriesValue(const char *property) {
    static const char *const kValue[] = {"pValue", "pPort",         "pVariable",     "pAddress",
                                         "pIndex", "pValueIndexed", "pValueDefault", "pLength"};
    for (const char *name : kValue)
        if (strcmp(property, name) == 0) return true;
    return false;
}

// A port whose data an event or a frame's chunk brings.
bool eventOrChunkPort(ArvGcNode *node) {
    if (!ARV_IS_GC_PORT(node)) return false;
    for (ArvDomNode *p = arv_dom_node_get_first_child(ARV_DOM_NODE(node)); p;
         p = arv_dom_node_get_next_sibling(p)) {
        const char *name = arv_dom_node_get_node_name(p);
        if (name && (strcmp(name, "EventID") == 0 || strcmp(name, "ChunkID") == 0)) return true;
    }
    return false;
}

// Depth first along the value's properties, bounded in depth and in nodes
// visited, so that a description with a cycle ends all the same.
bool reachesEventOrChunk(ArvGcNode *node, int depth, int *budget) {
    if (!node || depth > 16 || --*budget < 0) return false;
    if (eventOrChunkPort(node)) return true;
    for (ArvDomNode *p = arv_dom_node_get_first_child(ARV_DOM_NODE(node)); p;
         p = arv_dom_node_get_next_sibling(p)) {
        if (!ARV_IS_GC_PROPERTY_NODE(p)) continue;
        const char *name = arv_dom_node_get_node_name(p);
        if (!name || !carriesValue(name)) continue;
        ArvGcNode *linked = arv_gc_property_node_get_linked_node(ARV_GC_PROPERTY_NODE(p));
        if (linked && reachesEventOrChunk(linked, depth + 1, budget)) return true;
    }
    return false;
}

// The first child element of a node by that name, or null.
ArvDomNode *child(ArvGcNode *node, const char *element) {
    for (ArvDomNode *p = arv_dom_node_get_first_child(ARV_DOM_NODE(node)); p;
         p = arv_dom_node_get_next_sibling(p)) {
        const char *name = arv_dom_node_get_node_name(p);
        if (name && strcmp(name, element) == 0) return p;
    }
    return nullptr;
}

// Whether the description gives the bound of an integer's range whose
// element is `own` and whose node is `linked` (Min and pMin, or Max and
// pMax): on the Integer itself, or on the Integer its value comes from, or
// implied by the register that holds the value (its length and sign, or its
// bits). A constant, and a value that a formula or a converter computes,
// give none: Aravis then reports GenICam's full 64-bit range, or fails,
// whatever the value.
bool boundGiven(ArvGcNode *node, const char *own, const char *linked) {
    for (int depth = 0; node && depth < 16; ++depth) {
        if (ARV_IS_GC_REGISTER(node)) return true;
        if (!ARV_IS_GC_INTEGER_NODE(node)) return false;
        if (child(node, own) || child(node, linked)) return true;
        ArvDomNode *next = child(node, "pValue");
        if (!next || !ARV_IS_GC_PROPERTY_NODE(next)) return false;
        node = arv_gc_property_node_get_linked_node(ARV_GC_PROPERTY_NODE(next));
    }
    return false;
}

// Unsigned 32-bit when every value the camera says the feature can hold lies
// within 0..4294967295, else signed 64-bit. Each bound is the one the
// description gives (an empty range counts as within, as a camera's
// registers give before they are set); a bound it does not give is the
// feature's value now, and a feature whose value cannot be read now, or
// whose bound cannot, is signed 64-bit, which carries any value.
uint32_t integerType(ArvGcNode *node) {
    auto *integer = ARV_GC_INTEGER(node);
    GError *error = nullptr;
    bool lowGiven = boundGiven(node, "Min", "pMin");
    bool highGiven = boundGiven(node, "Max", "pMax");
    gint64 value = 0;
    if (!lowGiven || !highGiven) {
        value = arv_gc_integer_get_value(integer, &error);
        if (error) {
            g_error_free(error);
            return ePvDatatypeInt64;
        }
    }
    gint64 lo = lowGiven ? arv_gc_integer_get_min(integer, &error) : value;
    gint64 hi = error ? 0 : highGiven ? arv_gc_integer_get_max(integer, &error) : value;
    if (error) {
        g_error_free(error);
        return ePvDatatypeInt64;
    }
    return lo >= 0 && hi <= kUint32Max ? ePvDatatypeUint32 : ePvDatatypeInt64;
}

} // namespace

ArvGcNode *nodeOf(Camera &c, const char *name) {
    return arv_gc_get_node(arv_device_get_genicam(c.device), name);
}

uint32_t datatypeOf(ArvGcNode *node) {
    // Enumerations also count as integers and strings, and string registers
    // as registers, so the order matters.
    if (!node || !ARV_IS_GC_FEATURE_NODE(node) || ARV_IS_GC_CATEGORY(node)) return 0;
    if (ARV_IS_GC_COMMAND(node)) return ePvDatatypeCommand;
    if (ARV_IS_GC_ENUMERATION(node)) return ePvDatatypeEnum;
    if (ARV_IS_GC_BOOLEAN(node)) return ePvDatatypeEnum;
    if (ARV_IS_GC_STRING(node)) return ePvDatatypeString;
    if (ARV_IS_GC_FLOAT(node)) return ePvDatatypeFloat32;
    if (ARV_IS_GC_INTEGER(node)) return integerType(node);
    if (ARV_IS_GC_REGISTER(node)) return ePvDatatypeRaw;
    return 0;
}

bool implemented(ArvGcNode *node) {
    GError *error = nullptr;
    bool yes = arv_gc_feature_node_is_implemented(ARV_GC_FEATURE_NODE(node), &error);
    if (error) {
        g_error_free(error);
        return false;
    }
    return yes;
}

bool eventOrChunk(ArvGcNode *node) {
    int budget = 256;
    return reachesEventOrChunk(node, 0, &budget);
}

tPvErr failure(Camera &c, GError *error) {
    tPvErr code;
    if (lostBy(c, error))
        code = ePvErrUnplugged;
    else if (error->domain == arv_gc_error_quark() || error->domain == arv_device_error_quark() ||
             error->domain == arv_chunk_parser_error_quark())
        code = errorOf(error);
    else // Aravis's formula evaluator: a value that cannot be computed now (a division by zero)
        code = ePvErrUnavailable;
    g_error_free(error);
    return code;
}

tPvErr entryAvailable(Camera &c, ArvGcNode *enumeration, const char *entry) {
    for (const GSList *e = arv_gc_enumeration_get_entries(ARV_GC_ENUMERATION(enumeration)); e;
         e = e->next) {
        auto *node = static_cast<ArvGcFeatureNode *>(e->data);
        const char *name = arv_gc_feature_node_get_name(node);
        if (!name || strcmp(name, entry) != 0) continue;
        GError *error = nullptr;
        bool yes = arv_gc_feature_node_is_implemented(node, &error);
        if (error) return failure(c, error);
        if (!yes) return ePvErrOutOfRange;
        yes = arv_gc_feature_node_is_available(node, &error);
        if (error) return failure(c, error);
        return yes ? ePvErrSuccess : ePvErrUnavailable;
    }
    return ePvErrOutOfRange;
}

tPvErr readable(Camera &c, ArvGcNode *node) {
    if (eventOrChunk(node)) return ePvErrUnavailable;
    GError *error = nullptr;
    bool available = arv_gc_feature_node_is_available(ARV_GC_FEATURE_NODE(node), &error);
    if (error) return failure(c, error);
    return available ? ePvErrSuccess : ePvErrUnavailable;
}

bool lockedNow(ArvGcNode *node) {
    GError *error = nullptr;
    bool locked = arv_gc_feature_node_is_locked(ARV_GC_FEATURE_NODE(node), &error);
    if (error) {
        g_error_free(error);
        return true;
    }
    return locked;
}

tPvErr writable(Camera &c, ArvGcNode *node) {
    if (tPvErr e = readable(c, node)) return e;
    if (arv_gc_feature_node_get_actual_access_mode(ARV_GC_FEATURE_NODE(node)) ==
        ARV_GC_ACCESS_MODE_RO)
        return ePvErrForbidden;
    if (c.lost) return ePvErrUnplugged;
    return lockedNow(node) ? ePvErrForbidden : ePvErrSuccess;
}

tPvErr checkRange(Camera &c, ArvGcNode *node, int64_t value) {
    if (!ARV_IS_GC_INTEGER(node)) return ePvErrSuccess;
    GError *error = nullptr;
    gint64 lo = arv_gc_integer_get_min(ARV_GC_INTEGER(node), &error);
    if (!error && value < lo) return ePvErrOutOfRange;
    if (error && lostBy(c, error)) return failure(c, error);
    g_clear_error(&error); // a range the description does not give
    gint64 hi = arv_gc_integer_get_max(ARV_GC_INTEGER(node), &error);
    if (!error && value > hi) return ePvErrOutOfRange;
    if (error && lostBy(c, error)) return failure(c, error);
    g_clear_error(&error);
    return ePvErrSuccess;
}

tPvErr enumerationGet(Camera &c, ArvGcNode *node, std::string *value) {
    if (tPvErr e = readable(c, node)) return e;
    GError *error = nullptr;
    const char *v = arv_gc_enumeration_get_string_value(ARV_GC_ENUMERATION(node), &error);
    if (error) return failure(c, error);
    if (!v) return ePvErrOutOfRange;
    *value = v;
    return ePvErrSuccess;
}

tPvErr enumerationSet(Camera &c, ArvGcNode *node, const char *value) {
    tPvErr e = writable(c, node);
    // An entry the camera offers not now (its own pIsAvailable) cannot be
    // chosen; Aravis tells that apart from no entry at all only in words.
    if (!e) e = entryAvailable(c, node, value);
    if (e == ePvErrForbidden || e == ePvErrUnavailable) {
        std::string current;
        return enumerationGet(c, node, &current) == ePvErrSuccess && current == value
                   ? ePvErrSuccess
                   : e;
    }
    if (e) return e;
    GError *error = nullptr;
    arv_gc_enumeration_set_string_value(ARV_GC_ENUMERATION(node), value, &error);
    return error ? failure(c, error) : ePvErrSuccess;
}

} // namespace pvaravis
