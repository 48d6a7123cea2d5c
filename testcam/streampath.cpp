#include "streampath.h"

#include "solver.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace testcam {

namespace {

// The host's own lock of the transport parameters: never the camera's to set.
constexpr const char *kHostLock = "TLParamsLocked";

struct PathFeature {
    const char *name;
    std::vector<const char *> entries; // that must be there, where the file has them
    // The value it starts with: an entry, where it has that entry, or a
    // number, where it reads none above 0.
    const char *first;
};

// In order: the trigger selector first, since the trigger's registers are
// those of the trigger it selects.
const PathFeature kPath[] = {
    {"TriggerSelector", {"FrameStart"}, "FrameStart"},
    {"Width", {}, nullptr},
    {"Height", {}, nullptr},
    {"OffsetX", {}, nullptr},
    {"OffsetY", {}, nullptr},
    {"PixelFormat", {"Mono8", "Mono16"}, "Mono8"},
    {"PayloadSize", {}, nullptr},
    {"AcquisitionMode", {"Continuous"}, "Continuous"},
    {"AcquisitionStart", {}, nullptr},
    {"AcquisitionStop", {}, nullptr},
    {"TriggerMode", {"Off", "On"}, "Off"},
    {"TriggerSource", {"Software"}, nullptr},
    {"TriggerSoftware", {}, nullptr},
    {"GevSCPSPacketSize", {}, "1500"},
    {"AcquisitionFrameRateEnable", {}, nullptr},
    {"AcquisitionFrameRate", {}, "10"},
    {"AcquisitionFrameRateAbs", {}, "10"},
};

// A sensor's size where the description gives none.
constexpr int64_t kSensorFallback = 4096;

// The node a range property of an integer gives, or that of the integer its
// value comes from (the ace 2's Width takes its range so).
ArvGcNode *rangeOf(ArvGcNode *node, ArvGcPropertyNodeType type) {
    for (int depth = 0; node && depth < 4; ++depth) {
        if (ArvGcNode *range = linkedNode(node, type)) return range;
        node = linkedNode(node, ARV_GC_PROPERTY_NODE_TYPE_P_VALUE);
    }
    return nullptr;
}

// The features a running stream locks: those that change its frames' size.
const char *const kLockedWhileStreaming[] = {"Width", "Height", "PixelFormat"};

ArvGcNode *entryOf(ArvGcNode *enumeration, const char *name) {
    if (!enumeration || !ARV_IS_GC_ENUMERATION(enumeration)) return nullptr;
    for (const GSList *e = arv_gc_enumeration_get_entries(ARV_GC_ENUMERATION(enumeration)); e;
         e = e->next)
        if (strcmp(arv_gc_feature_node_get_name(ARV_GC_FEATURE_NODE(e->data)), name) == 0)
            return ARV_GC_NODE(e->data);
    return nullptr;
}

bool usable(ArvGcNode *node) {
    GError *error = nullptr;
    auto *f = ARV_GC_FEATURE_NODE(node);
    bool ok = arv_gc_feature_node_is_implemented(f, &error) && !error &&
              arv_gc_feature_node_is_available(f, &error) && !error;
    g_clear_error(&error);
    return ok;
}

int64_t entryValue(ArvGcNode *entry) {
    GError *error = nullptr;
    int64_t v = arv_gc_enum_entry_get_value(ARV_GC_ENUM_ENTRY(entry), &error);
    g_clear_error(&error);
    return v;
}

// The entry an enumeration takes when the one it usually starts with is not
// there: none when what it holds is an entry it can hold, else the first.
ArvGcNode *replacement(ArvGcNode *enumeration) {
    int64_t now = 0;
    bool held = Solver::read(enumeration, &now);
    ArvGcNode *first = nullptr;
    for (const GSList *e = arv_gc_enumeration_get_entries(ARV_GC_ENUMERATION(enumeration)); e;
         e = e->next) {
        auto *entry = ARV_GC_NODE(e->data);
        if (!usable(entry)) continue;
        if (held && entryValue(entry) == now) return nullptr;
        if (!first) first = entry;
    }
    return first;
}

// Calls f on every feature that selects others (has pSelected).
template <class F> void eachSelector(ArvGc *gc, F &&f) {
    std::vector<ArvDomNode *> work{
        ARV_DOM_NODE(arv_dom_document_get_document_element(ARV_DOM_DOCUMENT(gc)))};
    while (!work.empty()) {
        ArvDomNode *node = work.back();
        work.pop_back();
        for (ArvDomNode *c = arv_dom_node_get_first_child(node); c;
             c = arv_dom_node_get_next_sibling(c))
            if (ARV_IS_GC_FEATURE_NODE(c)) work.push_back(c);
        if (ARV_IS_GC_FEATURE_NODE(node) &&
            linkedNode(ARV_GC_NODE(node), ARV_GC_PROPERTY_NODE_TYPE_P_SELECTED))
            f(ARV_GC_NODE(node));
    }
}

} // namespace

std::string StreamPath::prepare() {
    ArvGc *gc = engine_->genicam();
    struct Goal {
        ArvGcNode *node;
        Want want;
        std::string label, why;
        bool lock = false;
        bool met() const {
            int64_t v = 0;
            return Solver::read(node, &v) && want.by(v);
        }
    };
    std::vector<Goal> goals;
    auto keepsGoals = [&] {
        return std::all_of(goals.begin(), goals.end(),
                           [](const Goal &g) { return !g.why.empty() || g.met(); });
    };
    // What a selector selects is the host's choice: only a first value sets it.
    Solver solver(gc, false, {kHostLock}), chooser(gc, false, {kHostLock});
    solver.keep(keepsGoals);
    chooser.keep(keepsGoals);
    eachSelector(gc, [&](ArvGcNode *selector) {
        solver.freeze(arv_gc_feature_node_get_name(ARV_GC_FEATURE_NODE(selector)));
        if (ArvGcNode *value = linkedNode(selector, ARV_GC_PROPERTY_NODE_TYPE_P_VALUE))
            if (ARV_IS_GC_FEATURE_NODE(value))
                solver.freeze(arv_gc_feature_node_get_name(ARV_GC_FEATURE_NODE(value)));
    });
    // A feature's or entry's implemented and available made true, its lock
    // false, each as its description computes them.
    auto serve = [&](ArvGcNode *feature, const std::string &label) {
        const struct {
            ArvGcPropertyNodeType type;
            bool truth;
            const char *what;
        } kinds[] = {{ARV_GC_PROPERTY_NODE_TYPE_P_IS_IMPLEMENTED, true, "implemented"},
                     {ARV_GC_PROPERTY_NODE_TYPE_P_IS_AVAILABLE, true, "available"},
                     {ARV_GC_PROPERTY_NODE_TYPE_P_IS_LOCKED, false, "unlocked"}};
        for (const auto &k : kinds)
            if (ArvGcNode *node = linkedNode(feature, k.type)) {
                Goal g{node, Want::holds(k.truth), label + " " + k.what, "",
                       k.type == ARV_GC_PROPERTY_NODE_TYPE_P_IS_LOCKED};
                if (!solver.reach(node, g.want)) g.why = solver.why();
                goals.push_back(g);
            }
    };
    for (const PathFeature &p : kPath) {
        ArvGcNode *feature = arv_gc_get_node(gc, p.name);
        if (!feature || !ARV_IS_GC_FEATURE_NODE(feature)) continue;
        serve(feature, p.name);
        for (const char *name : p.entries)
            if (ArvGcNode *entry = entryOf(feature, name))
                serve(entry, std::string(p.name) + "/" + name);
        if (!ARV_IS_GC_ENUMERATION(feature)) {
            int64_t now = 0;
            if (p.first && !(Solver::read(feature, &now) && now > 0)) {
                Want want = Want::equal(strtoll(p.first, nullptr, 10));
                bool ok = chooser.reach(feature, want);
                goals.push_back({feature, want, std::string(p.name) + " = " + p.first,
                                 ok ? "" : chooser.why()});
            }
            continue;
        }
        // Its first value: the usual one, else the first entry it can hold.
        ArvGcNode *first = p.first ? entryOf(feature, p.first) : nullptr;
        if (!first || !usable(first)) first = replacement(feature);
        if (first) {
            Want want = Want::equal(entryValue(first));
            bool ok = chooser.reach(feature, want);
            goals.push_back({feature, want,
                             std::string(p.name) + " = " +
                                 arv_gc_feature_node_get_name(ARV_GC_FEATURE_NODE(first)),
                             ok ? "" : chooser.why()});
        }
    }

    // What is not as the description says, and why.
    std::string unserved;
    for (const Goal &g : goals) {
        if (g.met()) continue;
        // A lock the host lifts by locking the transport parameters is as
        // the description means it.
        if (g.lock && lockedOnlyUntilHostLocks(g.node)) continue;
        unserved += (unserved.empty() ? "" : "; ") + g.label + " (" +
                    (g.why.empty() ? "undone by another feature's registers" : g.why) + ")";
    }
    return unserved;
}

bool StreamPath::lockedOnlyUntilHostLocks(ArvGcNode *lock) {
    std::string ignored;
    if (!engine_->set(kHostLock, "1", &ignored)) return false;
    int64_t v = 1;
    bool lifted = Solver::read(lock, &v) && v == 0;
    engine_->set(kHostLock, "0", &ignored);
    return lifted;
}

std::string StreamPath::fitRanges() {
    ArvGc *gc = engine_->genicam();
    Solver own(gc, true);
    std::string unserved;
    auto say = [&](const std::string &what) {
        unserved += (unserved.empty() ? "" : "; ") + what + " (" + own.why() + ")";
    };
    // Each size and offset with the sensor's size it lies in; an offset may
    // run to the sensor's size less the image's.
    const struct {
        const char *name, *sensor, *size;
    } ranges[] = {{"Width", "SensorWidth", nullptr},
                  {"Height", "SensorHeight", nullptr},
                  {"OffsetX", "SensorWidth", "Width"},
                  {"OffsetY", "SensorHeight", "Height"}};
    for (const auto &r : ranges) {
        ArvGcNode *node = arv_gc_get_node(gc, r.name);
        int64_t now = 0;
        if (!node || !ARV_IS_GC_INTEGER(node) || !Solver::read(node, &now)) continue;
        int64_t size = r.size ? engine_->integer(r.size).value_or(0) : 0;
        int64_t sensor = engine_->integer(r.sensor).value_or(0);
        if (sensor <= 0) sensor = std::max(r.size ? size : now, kSensorFallback);
        const int64_t wanted = std::max(now, sensor - size);
        GError *error = nullptr;
        int64_t inc = arv_gc_integer_get_inc(ARV_GC_INTEGER(node), &error);
        g_clear_error(&error);
        if (inc <= 0)
            if (ArvGcNode *n = rangeOf(node, ARV_GC_PROPERTY_NODE_TYPE_P_INCREMENT))
                if (!own.reach(n, Want::holds(true))) say(std::string(r.name) + " increment");
        int64_t max = arv_gc_integer_get_max(ARV_GC_INTEGER(node), &error);
        g_clear_error(&error);
        if (max < wanted)
            if (ArvGcNode *n = rangeOf(node, ARV_GC_PROPERTY_NODE_TYPE_P_MAXIMUM))
                if (!own.reach(n, Want::equal(wanted))) say(std::string(r.name) + " maximum");
    }
    return unserved;
}

bool StreamPath::fitPayload() {
    ArvGcNode *payload = arv_gc_get_node(engine_->genicam(), "PayloadSize");
    if (!payload) return true;
    int64_t width = engine_->integer("Width").value_or(0);
    int64_t height = engine_->integer("Height").value_or(0);
    int64_t bits = (engine_->integer("PixelFormat").value_or(0) >> 16) & 0xFF;
    int64_t frame = (width * height * (bits ? bits : 8) + 7) / 8, now = 0;
    if (Solver::read(payload, &now) && now == frame) return true;
    Solver own(engine_->genicam(), true);
    return own.reach(payload, Want::equal(frame)) || (Solver::read(payload, &now) && now >= frame);
}

void StreamPath::lock() {
    ArvGc *gc = engine_->genicam();
    Solver own(gc, true);
    engine_->keepJournal(&lockWrites_);
    for (const char *name : kLockedWhileStreaming)
        if (ArvGcNode *lock =
                linkedNode(arv_gc_get_node(gc, name), ARV_GC_PROPERTY_NODE_TYPE_P_IS_LOCKED))
            own.reach(lock, Want::holds(true)); // else the host's TLParamsLocked locks it
    engine_->keepJournal(nullptr);
}

void StreamPath::unlock() {
    engine_->undo(lockWrites_);
    lockWrites_.clear();
}

} // namespace testcam
