/*
 * Evaluates a GenICam description with Aravis against the program's own memory instead of a real
 * device. A small ArvDevice subclass turns Aravis's register accesses into Memory reads and
 * writes, and Engine asks for features by name, which makes Aravis call back into that device. The
 * other methods rely on the objects load creates, so load has to succeed first. The device's two
 * note lists are how Engine learns which registers a feature or command writes, and how such
 * writes can be taken back later.
 */
#include "engine.h"

#include <cstring>

// The device type: memory reads and writes go to the camera's own memory;
// while `recording` is set, writes are noted there instead of applied, and
// while `journal` is, noted there and applied.
struct TestcamDevice {
    // Has to stay the first member: GObject treats a pointer to the instance as a pointer to its
    // parent, and self() casts back the same way.
    ArvDevice parent;
    // Borrowed from the caller of load, so it must outlive the device.
    testcam::Memory *memory;
    std::vector<testcam::Effect> *recording;
    std::vector<testcam::Effect> *journal;
    // A plain pointer without a reference of its own; Engine's gc_ holds the reference.
    ArvGc *gc;
};
struct TestcamDeviceClass {
    ArvDeviceClass parent_class;
};

G_DEFINE_TYPE(TestcamDevice, testcam_device, ARV_TYPE_DEVICE)

namespace {

TestcamDevice *self(ArvDevice *device) {
    return reinterpret_cast<TestcamDevice *>(device);
}

gboolean readMemory(ArvDevice *device, guint64 address, guint32 size, void *buffer,
                    GError **error) {
    if (self(device)->memory->read(address, size, buffer)) return TRUE;
    g_set_error(error, ARV_DEVICE_ERROR, ARV_DEVICE_ERROR_PROTOCOL_ERROR_INVALID_ADDRESS,
                "no register at 0x%llx", static_cast<unsigned long long>(address));
    return FALSE;
}

gboolean writeMemory(ArvDevice *device, guint64 address, guint32 size, void *buffer,
                     GError **error) {
    TestcamDevice *d = self(device);
    // Checked before any noting, so a recorded write to an address that is not held fails just as
    // an applied one does.
    if (!d->memory->holds(address, size)) {
        g_set_error(error, ARV_DEVICE_ERROR, ARV_DEVICE_ERROR_PROTOCOL_ERROR_INVALID_ADDRESS,
                    "no register at 0x%llx", static_cast<unsigned long long>(address));
        return FALSE;
    }
    // Recording takes precedence: with both lists set, the write is noted in the recording alone
    // and memory stays as it was.
    if (std::vector<testcam::Effect> *notes = d->recording ? d->recording : d->journal) {
        testcam::Effect e;
        e.address = address;
        e.before.resize(size);
        // The old bytes have to be fetched before the write below replaces them; undo and matches
        // both depend on them.
        d->memory->read(address, size, e.before.data());
        auto *bytes = static_cast<const uint8_t *>(buffer);
        e.after.assign(bytes, bytes + size);
        notes->push_back(std::move(e));
        if (d->recording) return TRUE;
    }
    return d->memory->write(address, size, buffer);
}

gboolean readRegister(ArvDevice *device, guint64 address, guint32 *value, GError **error) {
    // Registers are big-endian: the bytes 00 00 02 80 read as 640.
    uint8_t b[4];
    if (!readMemory(device, address, 4, b, error)) return FALSE;
    *value = guint32(b[0]) << 24 | guint32(b[1]) << 16 | guint32(b[2]) << 8 | b[3];
    return TRUE;
}

gboolean writeRegister(ArvDevice *device, guint64 address, guint32 value, GError **error) {
    uint8_t b[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8),
                    uint8_t(value)};
    // Going through writeMemory means register writes are recorded and journaled too, as four-byte
    // effects.
    return writeMemory(device, address, 4, b, error);
}

ArvGc *genicam(ArvDevice *device) {
    return self(device)->gc;
}

// Calls f on every node of the description's tree.
template <class F> void eachNode(ArvDomNode *node, F &&f) {
    for (ArvDomNode *child = arv_dom_node_get_first_child(node); child;
         child = arv_dom_node_get_next_sibling(child)) {
        f(child);
        eachNode(child, f);
    }
}

} // namespace

// Nothing to do, since GObject hands out zero-filled instances and load sets the fields.
static void testcam_device_init(TestcamDevice *) {}

static void testcam_device_class_init(TestcamDeviceClass *klass) {
    ArvDeviceClass *device = ARV_DEVICE_CLASS(klass);
    device->read_memory = readMemory;
    device->write_memory = writeMemory;
    device->read_register = readRegister;
    device->write_register = writeRegister;
    device->get_genicam = genicam;
}

namespace testcam {

bool Engine::load(Memory *memory, const std::string &xml, std::string *why) {
    auto *d = static_cast<TestcamDevice *>(g_object_new(testcam_device_get_type(), nullptr));
    d->memory = memory;
    d->recording = nullptr;
    d->journal = nullptr;
    // Stored in the members at once, so the destructor releases the device and the document even
    // when load fails further down.
    device_ = ARV_DEVICE(d);
    gc_ = arv_gc_new(device_, xml.data(), xml.size());
    d->gc = gc_;
    if (!gc_ || !arv_gc_get_node(gc_, "Root")) {
        *why = "Aravis cannot read the description (no Root category)";
        return false;
    }
    // Memory also changes without Aravis knowing, as in undo, so a cached register value would go
    // stale. With the range and access checks off, Aravis does not refuse a set for breaking the
    // description's limits or access modes.
    arv_gc_set_register_cache_policy(gc_, ARV_REGISTER_CACHE_POLICY_DISABLE);
    arv_gc_set_range_check_policy(gc_, ARV_RANGE_CHECK_POLICY_DISABLE);
    arv_gc_set_access_check_policy(gc_, ARV_ACCESS_CHECK_POLICY_DISABLE);
    // Registers whose address another register gives (a selector's, say)
    // are found once that one is held: a few rounds, until none is new.
    ArvDomElement *root = arv_dom_document_get_document_element(ARV_DOM_DOCUMENT(gc_));
    for (int round = 0; round < 4; ++round) {
        size_t before = memory->pages();
        eachNode(ARV_DOM_NODE(root), [&](ArvDomNode *node) {
            if (!ARV_IS_GC_REGISTER(node)) return;
            GError *error = nullptr;
            guint64 address = arv_gc_register_get_address(ARV_GC_REGISTER(node), &error);
            // An address that depends on a register not yet held fails here; the error is dropped
            // and the node gets another try in the next round.
            if (error) return g_clear_error(&error);
            guint64 length = arv_gc_register_get_length(ARV_GC_REGISTER(node), &error);
            if (error) return g_clear_error(&error);
            // Empty registers and those over 1 MiB are left out.
            if (length > 0 && length <= (1u << 20)) memory->hold(address, length);
        });
        // Progress is judged by the page count alone. The first round cannot end the loop, so
        // there are two to four rounds.
        if (memory->pages() == before && round > 0) break;
    }
    return true;
}

Engine::~Engine() {
    if (gc_) g_object_unref(gc_);
    if (device_) g_object_unref(device_);
}

// An enumeration gives the number of its current entry and a boolean 0 or 1. An empty result means
// the feature is missing, has another type or could not be read, which keeps those cases apart
// from a real 0.
std::optional<int64_t> Engine::integer(const char *feature) const {
    ArvGcNode *node = arv_gc_get_node(gc_, feature);
    if (!node) return std::nullopt;
    GError *error = nullptr;
    int64_t v = 0;
    if (ARV_IS_GC_INTEGER(node))
        v = arv_gc_integer_get_value(ARV_GC_INTEGER(node), &error);
    else if (ARV_IS_GC_ENUMERATION(node))
        v = arv_gc_enumeration_get_int_value(ARV_GC_ENUMERATION(node), &error);
    else if (ARV_IS_GC_BOOLEAN(node))
        v = arv_gc_boolean_get_value(ARV_GC_BOOLEAN(node), &error);
    else
        return std::nullopt;
    if (error) {
        g_clear_error(&error);
        return std::nullopt;
    }
    return v;
}

std::optional<double> Engine::real(const char *feature) const {
    ArvGcNode *node = arv_gc_get_node(gc_, feature);
    if (!node) return std::nullopt;
    if (!ARV_IS_GC_FLOAT(node)) {
        // Features described as integers, enumerations or booleans are converted, so callers need
        // not know which type a description chose.
        auto i = integer(feature);
        return i ? std::optional<double>(double(*i)) : std::nullopt;
    }
    GError *error = nullptr;
    double v = arv_gc_float_get_value(ARV_GC_FLOAT(node), &error);
    if (error) {
        g_clear_error(&error);
        return std::nullopt;
    }
    return v;
}

std::optional<std::string> Engine::text(const char *feature) const {
    ArvGcNode *node = arv_gc_get_node(gc_, feature);
    if (!node || !ARV_IS_GC_FEATURE_NODE(node)) return std::nullopt;
    GError *error = nullptr;
    const char *v = arv_gc_feature_node_get_value_as_string(ARV_GC_FEATURE_NODE(node), &error);
    if (error || !v) {
        g_clear_error(&error);
        return std::nullopt;
    }
    // Copied because the string Aravis returns still belongs to the node.
    return std::string(v);
}

bool Engine::set(const char *feature, const char *value, std::string *why) {
    ArvGcNode *node = arv_gc_get_node(gc_, feature);
    if (!node || !ARV_IS_GC_FEATURE_NODE(node)) {
        *why = std::string("the description has no feature ") + feature;
        return false;
    }
    GError *error = nullptr;
    // Aravis parses the text to suit the node's type, and the writes that follow arrive in
    // writeMemory, where recording and journal apply to them.
    arv_gc_feature_node_set_value_from_string(ARV_GC_FEATURE_NODE(node), value, &error);
    if (error) {
        *why = std::string(feature) + ": " + error->message;
        g_clear_error(&error);
        return false;
    }
    return true;
}

// A dry run: the command executes while recording is set, so its writes are collected and memory
// keeps its contents. An unknown feature or one that is not a command gives an empty list; if
// execution fails midway, the writes noted so far are returned.
std::vector<Effect> Engine::commandEffects(const char *feature) {
    std::vector<Effect> effects;
    ArvGcNode *node = arv_gc_get_node(gc_, feature);
    if (!node || !ARV_IS_GC_COMMAND(node)) return effects;
    auto *d = reinterpret_cast<TestcamDevice *>(device_);
    d->recording = &effects;
    GError *error = nullptr;
    arv_gc_command_execute(ARV_GC_COMMAND(node), &error);
    g_clear_error(&error);
    // Has to be cleared before returning, or later writes would go on being noted instead of
    // applied.
    d->recording = nullptr;
    return effects;
}

// Finds the registers behind a feature by setting it to the value it already has while recording,
// so nothing changes. The addresses come in the order of the writes, and the list is empty when
// the feature has no readable value.
std::vector<uint64_t> Engine::featureRegisters(const char *feature) {
    std::vector<uint64_t> addresses;
    auto current = text(feature);
    if (!current) return addresses;
    auto *d = reinterpret_cast<TestcamDevice *>(device_);
    std::vector<Effect> effects;
    d->recording = &effects;
    std::string why;
    set(feature, current->c_str(), &why);
    d->recording = nullptr;
    for (const Effect &e : effects)
        addresses.push_back(e.address);
    return addresses;
}

bool Engine::matches(const Effect &effect, uint64_t address, const uint8_t *data, size_t size) {
    if (address != effect.address || size != effect.after.size()) return false;
    bool anyChange = false;
    for (size_t i = 0; i < size; ++i) {
        // Just the bits the command flips are compared. If a byte was 00 and becomes 01, the mask
        // is 01: incoming 81 matches, 80 does not.
        uint8_t changed = effect.before[i] ^ effect.after[i];
        if ((data[i] & changed) != (effect.after[i] & changed)) return false;
        anyChange = anyChange || changed;
    }
    // A command that changes nothing when recorded (its value was already
    // there) is recognised by the whole value.
    return anyChange || memcmp(data, effect.after.data(), size) == 0;
}

// A feature the description lacks counts as not locked.
bool Engine::locked(const char *feature) const {
    ArvGcNode *node = arv_gc_get_node(gc_, feature);
    if (!node || !ARV_IS_GC_FEATURE_NODE(node)) return false;
    GError *error = nullptr;
    bool locked = arv_gc_feature_node_is_locked(ARV_GC_FEATURE_NODE(node), &error);
    g_clear_error(&error);
    return locked;
}

// The list stays the caller's and has to live until another pointer, or null, replaces it.
void Engine::keepJournal(std::vector<Effect> *journal) {
    reinterpret_cast<TestcamDevice *>(device_)->journal = journal;
}

void Engine::undo(const std::vector<Effect> &journal) {
    auto *d = reinterpret_cast<TestcamDevice *>(device_);
    // Newest first, so that a register written twice gets its oldest value back: after 1 to 2 to 3
    // it is set to 2, then to 1. Writing to Memory directly keeps these writes out of the journal,
    // which may be the very list being walked.
    for (auto e = journal.rbegin(); e != journal.rend(); ++e)
        d->memory->write(e->address, e->before.size(), e->before.data());
}

} // namespace testcam
