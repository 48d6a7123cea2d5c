// Drives the module through the stand-in host with inputs decoded into two
// parts: a stand-in camera library set-up (results of operations, listings,
// IP settings, attribute tables, frame sizes, unplugs and held frames, some
// of them breaking the library's promises) and a sequence of routine calls
// with arguments of any length, content, value and host type. After every
// call no frame may be left queued and the host may hold no temporary but the
// values handed back; after every input both stand-ins are reset, leaving
// nothing behind.
#include "idlhost.h"
#include "pvstub.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

// The module's listing waits with usleep, bound when the module is loaded;
// this definition in the executable comes first, so no input sleeps.
extern "C" int usleep(useconds_t) {
    return 0;
}

namespace {

// Arrays beyond this are the host's "Unable to allocate" error: frame counts
// at their limits stay a host error instead of gigabytes of frames.
constexpr size_t kMemoryLimit = size_t(4) << 20;
constexpr size_t kMaxCalls = 24;
constexpr size_t kMaxHeld = 6;

// Texts the module and the stand-in give a meaning to, and alternative
// spellings of the cameras' addresses that inet_addr takes.
const char *const kTexts[] = {
    "10.0.0.1",
    "10.0.0.2",
    "012.000.000.001",
    "10.1",
    "167772161",
    "0xa.0.0.1",
    "10.0.0.1 %s%n%d",
    "255.255.255.255",
    "0.0.0.0",
    "",
    "%s%n%d",
    "Width",
    "Height",
    "PixelFormat",
    "TotalBytesPerFrame",
    "PacketSize",
    "AcquisitionMode",
    "FrameStartTriggerMode",
    "AcquisitionStart",
    "AcquisitionStop",
    "StatFramesCompleted",
    "Probe",
    "Mono16",
    "Mono8",
    "/Stats",
};
const char *const kAddresses[] = {"10.0.0.1", "10.0.0.2", "255.255.255.255", "0.0.0.0", "8.0.0.1"};
const char *const kCategories[] = {"/Controls", "/Stats", "/stats", "/Stats/Sub", "/Stat", ""};
const size_t kLengths[] = {0, 1, 15, 16, 31, 32, 127, 128, 129, 255, 256, 257, 4096, 100000};

// A failing PvCaptureQueueClear is left out: the library's clear fails only
// when it holds no frame of the camera (a bad handle, an unplugged camera),
// while a scripted failure would keep frames queued that the module has
// already given up. Count and list operations return no result code.
const char *const kOps[] = {
    "PvInitialize",
    "PvCameraIpSettingsGet",
    "PvCameraOpenByAddr",
    "PvCameraClose",
    "PvCaptureAdjustPacketSize",
    "PvAttrInfo",
    "PvAttrList",
    "PvAttrStringGet",
    "PvAttrEnumGet",
    "PvAttrStringSet",
    "PvAttrEnumSet",
    "PvAttrUint32Get",
    "PvAttrUint32Set",
    "PvAttrFloat32Get",
    "PvAttrFloat32Set",
    "PvCommandRun",
    "PvCaptureStart",
    "PvCaptureEnd",
    "PvCaptureQueueFrame",
    "PvCaptureWaitForFrameDone",
};
const char *const kFrameOps[] = {"PvCaptureQueueFrame", "PvCaptureWaitForFrameDone"};

struct RoutineSpec {
    const char *name;
    unsigned min, max;
};
const RoutineSpec kRoutines[] = {
    {"QORA_OPEN", 1, 1},          {"QORA_CLOSE", 1, 1},          {"QORA_GET_ATTRIBUTE", 2, 2},
    {"QORA_SET_ATTRIBUTE", 3, 3}, {"QORA_LIST_ATTRIBUTE", 1, 1}, {"QORA_ACQUIRE", 2, 3},
    {"QORA_LIST", 0, 0},          {"QORA_VERSION", 0, 0},        {"QORA_UNINITIALIZE", 0, 0},
    {"TESTFUN", 0, 65535},
};

const uint32_t kUints[] = {0,          1,           2,           47,         48,   63,
                           64,         65,          6143,        6144,       6145, 65535,
                           0x7FFFFFFF, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
const IDL_LONG kCounts[] = {INT_MIN, -1, 0, 1, 2, 10, 99, 100, 101, 199, 200, 201, 250, INT_MAX};

// With QORA_FUZZ_TRACE set, what an input decodes into and what each call
// did, for reading a failing input.
const bool kTrace = std::getenv("QORA_FUZZ_TRACE") != nullptr;

__attribute__((format(printf, 1, 2))) void note(const char *format, ...) {
    if (!kTrace) return;
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

// A text as a trace shows it: at most 40 characters, with its length.
std::string shown(const std::string &s) {
    if (s.size() <= 40) return "\"" + s + "\"";
    return "\"" + s.substr(0, 40) + "...\"(" + std::to_string(s.size()) + ")";
}

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "module_fuzz: %s\n", what);
    std::abort();
}

template <typename T, size_t N> const T &pick(FuzzedDataProvider &in, const T (&table)[N]) {
    return table[in.ConsumeIntegralInRange<size_t>(0, N - 1)];
}

// Camera addresses and attribute names of this input so far (those of the
// library's set-up, those passed in calls), so that calls meet them again.
struct Known {
    std::vector<std::string> cameras, attributes;

    void clear() {
        cameras.assign({"10.0.0.1", "012.000.000.001"});
        attributes.clear();
        for (const pvstub::Attribute &a : pvstub::defaultAttributes())
            attributes.push_back(a.name);
    }
};
Known known;

// A text of any length and content: a known one, arbitrary bytes, a known one
// padded to a boundary length, or printf conversions.
std::string text(FuzzedDataProvider &in) {
    switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0:
    case 1:
        return pick(in, kTexts);
    case 2:
        return in.ConsumeRandomLengthString(300);
    case 3: {
        std::string s = pick(in, kTexts);
        // A space after an address keeps it an address for inet_addr.
        if (in.ConsumeBool()) s += ' ';
        size_t length = pick(in, kLengths);
        char fill = in.ConsumeBool() ? '%' : char(in.ConsumeIntegralInRange('A', 'z'));
        if (s.size() < length) s.append(length - s.size(), fill);
        return s;
    }
    default: {
        const char *const pieces[] = {"%s", "%n", "%d", "%x", "%p", "%%", "%", "%N", "%999999s"};
        std::string s;
        for (int k = in.ConsumeIntegralInRange(1, 6); k > 0; k--)
            s += pick(in, pieces);
        return s;
    }
    }
}

// A text met before in this input, or a new one that is remembered.
std::string knownText(FuzzedDataProvider &in, std::vector<std::string> &seen) {
    if (!seen.empty() && in.ConsumeIntegralInRange(0, 3) != 0)
        return seen[in.ConsumeIntegralInRange<size_t>(0, seen.size() - 1)];
    std::string s = text(in);
    if (seen.size() < 16) seen.push_back(s);
    return s;
}
std::string cameraText(FuzzedDataProvider &in) {
    return knownText(in, known.cameras);
}
std::string attributeText(FuzzedDataProvider &in) {
    return knownText(in, known.attributes);
}

uint32_t uint(FuzzedDataProvider &in) {
    return in.ConsumeBool() ? pick(in, kUints) : in.ConsumeIntegral<uint32_t>();
}

float real(FuzzedDataProvider &in) {
    const float special[] = {0.0f,
                             0.1f,
                             -1.0f,
                             std::numeric_limits<float>::max(),
                             std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::denorm_min()};
    if (in.ConsumeBool()) return pick(in, special);
    uint32_t bits = in.ConsumeIntegral<uint32_t>();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

double number(FuzzedDataProvider &in) {
    const double special[] = {0.0,
                              0.1,
                              -1.0,
                              1e300,
                              -1e300,
                              4294967296.0,
                              2147483648.0,
                              std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN()};
    if (in.ConsumeBool()) return pick(in, special);
    return in.ConsumeFloatingPoint<double>();
}

// ---------------------------------------------------------------- the library

// A record filled with the next bytes of the input, zero where they run out.
template <typename T> T rawRecord(FuzzedDataProvider &in) {
    T record{};
    std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(sizeof record);
    if (!bytes.empty()) std::memcpy(&record, bytes.data(), bytes.size());
    return record;
}

void copyField(char (&field)[32], const std::string &s) {
    std::memset(field, 0, sizeof field);
    std::memcpy(field, s.data(), std::min(s.size(), sizeof field - 1));
}

// A listing entry: a tidy one, arbitrary bytes, or one whose texts fill
// their fields with no terminator.
tPvCameraInfoEx listEntry(FuzzedDataProvider &in) {
    tPvCameraInfoEx e{};
    switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
        e = pvstub::entry(uint(in), text(in), text(in));
        break;
    case 1:
        e = rawRecord<tPvCameraInfoEx>(in);
        break;
    default:
        e = pvstub::entry(uint(in), "", "");
        for (char(*field)[32] :
             {&e.CameraName, &e.ModelName, &e.PartNumber, &e.SerialNumber, &e.FirmwareVersion})
            std::memset(*field, in.ConsumeIntegralInRange('!', '~'), sizeof *field);
        if (in.ConsumeBool()) copyField(e.CameraName, text(in));
    }
    return e;
}

std::vector<tPvCameraInfoEx> listing(FuzzedDataProvider &in) {
    std::vector<tPvCameraInfoEx> entries;
    size_t n =
        in.ConsumeBool() ? in.ConsumeIntegralInRange(0, 3) : in.ConsumeIntegralInRange(0, 60);
    if (n == 0) return entries;
    entries.push_back(listEntry(in));
    // Beyond the first few, copies with their own ids keep inputs short.
    for (size_t i = 1; i < n; i++) {
        if (i < 4) {
            entries.push_back(listEntry(in));
        } else {
            tPvCameraInfoEx e = entries[i % 4];
            e.UniqueId += uint32_t(i);
            entries.push_back(e);
        }
    }
    return entries;
}

void setUpAttributes(FuzzedDataProvider &in, int camera) {
    for (int k = in.ConsumeIntegralInRange(0, 6); k > 0; k--) {
        pvstub::Attribute a;
        a.name = attributeText(in);
        switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
            a.datatype = in.ConsumeIntegral<uint8_t>();
            break;
        case 1:
            a.datatype = in.ConsumeIntegralInRange(0, 8);
            break;
        default: // the four the module reads and writes
            a.datatype = in.ConsumeIntegralInRange<uint32_t>(ePvDatatypeString, ePvDatatypeFloat32);
        }
        a.category = in.ConsumeBool() ? std::string(pick(in, kCategories)) : text(in);
        a.nullCategory = in.ConsumeIntegralInRange(0, 3) == 0;
        a.text = text(in);
        a.uint = uint(in);
        a.real = real(in);
        pvstub::setAttribute(camera, a);
        note("camera %d attribute %s datatype %u category %s uint %u", camera,
             shown(a.name).c_str(), a.datatype, a.nullCategory ? "null" : shown(a.category).c_str(),
             a.uint);
    }
    if (in.ConsumeBool()) {
        // The image size, then a frame size that agrees with it or not.
        for (const char *name : {"Width", "Height"}) {
            pvstub::Attribute a = pvstub::attribute(camera, name);
            a.datatype = ePvDatatypeUint32;
            a.uint = in.ConsumeBool() ? uint32_t(in.ConsumeIntegralInRange(0, 80)) : uint(in);
            pvstub::setAttribute(camera, a);
        }
        pvstub::Attribute t = pvstub::attribute(camera, "TotalBytesPerFrame");
        uint64_t slice = uint64_t(pvstub::attribute(camera, "Width").uint) *
                         pvstub::attribute(camera, "Height").uint * 2;
        switch (in.ConsumeIntegralInRange(0, 5)) {
        case 0:
            break;
        case 1:
            t.uint = 0;
            break;
        case 2:
            t.uint = uint32_t(slice + 1);
            break;
        case 3:
            t.uint = uint32_t(slice - 1);
            break;
        case 4:
            t.uint = uint32_t(slice / 2);
            break;
        default:
            t.uint = uint(in);
        }
        pvstub::setAttribute(camera, t);
        note("camera %d Width %u Height %u TotalBytesPerFrame %u", camera,
             pvstub::attribute(camera, "Width").uint, pvstub::attribute(camera, "Height").uint,
             t.uint);
    }
    if (in.ConsumeIntegralInRange(0, 5) == 0) {
        std::vector<std::string> names;
        for (int k = in.ConsumeIntegralInRange(0, 5); k > 0; k--)
            names.push_back(attributeText(in));
        pvstub::setAttributeNames(camera, names);
        note("camera %d lists %zu attribute names", camera, names.size());
    }
}

// Returns the number of cameras added.
int setUpLibrary(FuzzedDataProvider &in) {
    if (in.ConsumeBool()) pvstub::setVersion(uint(in), uint(in));
    int cameras = in.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < cameras; i++) {
        pvstub::Camera c;
        c.address = in.ConsumeBool() ? "10.0.0.1" : pick(in, kAddresses);
        int index = pvstub::addCamera(c);
        note("camera %d at %s", index, c.address.c_str());
        setUpAttributes(in, index);
        if (in.ConsumeIntegralInRange(0, 7) == 0) {
            uint32_t frames = in.ConsumeIntegralInRange<uint32_t>(0, 300);
            pvstub::unplugAfterFrames(index, frames);
            note("camera %d unplugs after %u frames", index, frames);
        }
    }
    for (int k = in.ConsumeIntegralInRange(0, 6); k > 0; k--) {
        tPvErr code =
            in.ConsumeBool() ? in.ConsumeIntegralInRange(1, 21) : in.ConsumeIntegral<int32_t>();
        if (code == 0) code = ePvErrNotFound;
        const char *op = pick(in, kOps);
        int nth = in.ConsumeIntegralInRange(0, 8);
        pvstub::failOp(op, code, nth);
        note("%s call %d (0: every call) returns %d", op, nth, code);
    }
    for (int k = in.ConsumeIntegralInRange(0, 3); k > 0; k--) {
        const uint32_t indices[] = {0, 1, 98, 99, 100, 101, 199, 249};
        uint32_t index = in.ConsumeBool() ? pick(in, indices) : in.ConsumeIntegralInRange(0u, 300u);
        const char *op = pick(in, kFrameOps);
        tPvErr code = in.ConsumeIntegralInRange(1, 21);
        pvstub::failFrame(op, index, code);
        note("%s of frame %u returns %d", op, index, code);
    }

    if (in.ConsumeBool()) {
        std::vector<tPvCameraInfoEx> reachable = listing(in), unreachable = listing(in);
        for (const auto *entries : {&reachable, &unreachable})
            for (size_t i = 0; i < entries->size() && i < 4; i++)
                if (in.ConsumeBool()) {
                    tPvIpSettings s = rawRecord<tPvIpSettings>(in);
                    tPvErr result = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange(1, 21);
                    pvstub::setIpSettings((*entries)[i].UniqueId, s, result);
                }
        pvstub::setReachable(reachable);
        note("listing %zu reachable, %zu unreachable", reachable.size(), unreachable.size());
        pvstub::setUnreachable(unreachable);
        const uint32_t extras[] = {0, 1, 50, 0xFFFFFFFFu};
        if (in.ConsumeBool()) {
            uint32_t extra = pick(in, extras);
            pvstub::setListOverreport(extra);
            note("list operations report %u more", extra);
        }
    }
    if (in.ConsumeBool()) {
        std::vector<uint32_t> counts;
        for (int k = in.ConsumeIntegralInRange(0, 12); k > 0; k--)
            counts.push_back(in.ConsumeIntegralInRange(0, 3) == 0 ? 1 : 0);
        pvstub::setCameraCounts(counts);
        note("%zu camera counts set", counts.size());
    }
    return cameras;
}

// ---------------------------------------------------------------- the calls

struct Calls {
    FuzzedDataProvider &in;
    std::vector<IDL_VPTR> held; // values handed back and kept for later calls

    IDL_VPTR heldValue() {
        if (held.empty()) return idlhost::undefinedVar();
        return held[in.ConsumeIntegralInRange<size_t>(0, held.size() - 1)];
    }

    // An argument of any host type.
    IDL_VPTR anyValue() {
        switch (in.ConsumeIntegralInRange(0, 7)) {
        case 0:
            return idlhost::stringVar(text(in));
        case 1:
            return idlhost::longVar(in.ConsumeBool() ? pick(in, kCounts)
                                                     : in.ConsumeIntegral<IDL_LONG>());
        case 2:
            return idlhost::ulongVar(uint(in));
        case 3:
            return idlhost::floatVar(real(in));
        case 4:
            return idlhost::doubleVar(number(in));
        case 5:
            return idlhost::undefinedVar();
        default:
            return heldValue();
        }
    }

    // Argument `i` of the routine: mostly of the type the routine takes.
    IDL_VPTR argument(const RoutineSpec &r, unsigned i) {
        if (in.ConsumeIntegralInRange(0, 7) == 0) return anyValue();
        std::string name = r.name;
        if (name == "QORA_ACQUIRE" && i == 1)
            return idlhost::longVar(in.ConsumeBool() ? pick(in, kCounts)
                                                     : IDL_LONG(in.ConsumeIntegralInRange(0, 300)));
        if (name == "QORA_ACQUIRE" && i == 2) return idlhost::undefinedVar();
        if (name == "QORA_SET_ATTRIBUTE" && i == 2) return anyValue();
        if (name == "TESTFUN") return anyValue();
        if (i == 1) return idlhost::stringVar(attributeText(in));
        return idlhost::stringVar(cameraText(in));
    }

    void run() {
        for (size_t c = 0; c < kMaxCalls && in.remaining_bytes() > 0; c++) {
            const RoutineSpec &r = pick(in, kRoutines);
            unsigned argc = r.min;
            if (in.ConsumeIntegralInRange(0, 7) == 0)
                argc = in.ConsumeIntegralInRange(0u, 5u);
            else if (r.max > r.min)
                argc = in.ConsumeIntegralInRange(r.min, std::min(r.max, r.min + 3));
            std::vector<IDL_VPTR> args;
            for (unsigned i = 0; i < argc; i++)
                args.push_back(argument(r, i));

            idlhost::Outcome out = idlhost::call(r.name, args);
            trace(r, args, out);
            if (!out.found) fail("a routine is not registered");
            if (out.abandoned && out.value) fail("an abandoned call returned a value");
            check(out);
            if (out.value) {
                if (held.size() < kMaxHeld && in.ConsumeBool())
                    held.push_back(out.value);
                else
                    idlhost::release(out.value);
            }
            idlhost::clearMessages();
            pvstub::clearCalls();
        }
    }

    static void trace(const RoutineSpec &r, const std::vector<IDL_VPTR> &args,
                      const idlhost::Outcome &out) {
        if (!kTrace) return;
        std::string line = std::string(r.name) + "(";
        for (size_t i = 0; i < args.size(); i++) {
            IDL_VPTR v = args[i];
            line += i ? ", " : "";
            if (v->type == IDL_TYP_STRING && !(v->flags & IDL_V_NOT_SCALAR))
                line += shown(idlhost::text(v));
            else if (v->type == IDL_TYP_LONG)
                line += std::to_string(v->value.l);
            else
                line += "<type " + std::to_string(v->type) + ">";
        }
        note("%s) %s", line.c_str(), out.abandoned ? ("abandoned: " + out.error).c_str() : "");
        for (const std::string &t : idlhost::texts())
            note("  | %s", shown(t).c_str());
        for (const std::string &c : pvstub::calls())
            note("  > %s", shown(c).c_str());
    }

    // What must hold after any call, however it ended.
    void check(const idlhost::Outcome &out) const {
        if (pvstub::queuedFrames() != 0) fail("a call left frames queued in the library");
        if (idlhost::liveTemporaries() != held.size() + (out.value ? 1 : 0))
            fail("a call left a temporary behind in the host");
        for (const idlhost::Message &m : idlhost::messages()) {
            // The module's texts fit their 256-character buffers; a block
            // message adds the routine's name, ": " and a space.
            size_t limit = m.fromBlock ? m.routine.size() + 3 + 255 : 255;
            if (m.code != idlhost::kHostError && m.text.size() > limit)
                fail("a message is longer than its buffer");
        }
    }
};

// Ends held frames after a moment, unplugging a camera first or not, so that
// a held capture never waits for ever.
struct Releaser {
    std::thread thread;

    void start(FuzzedDataProvider &in, int cameras) {
        if (in.ConsumeIntegralInRange(0, 7) != 0) return;
        auto delay = std::chrono::microseconds(in.ConsumeIntegralInRange(0, 3000));
        int unplug =
            cameras > 0 && in.ConsumeBool() ? in.ConsumeIntegralInRange(0, cameras - 1) : -1;
        pvstub::holdFrames(true);
        note("frames held for %ld us, then camera %d unplugged (-1: none)", long(delay.count()),
             unplug);
        thread = std::thread([delay, unplug] {
            std::this_thread::sleep_for(delay);
            if (unplug >= 0) pvstub::unplug(unplug);
            pvstub::holdFrames(false);
        });
    }
    void join() {
        if (thread.joinable()) thread.join();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    pvstub::reset();
    known.clear();
    idlhost::Faults faults;
    faults.memoryLimit = kMemoryLimit;
    faults.noArrayData = in.ConsumeIntegralInRange(0, 15) == 0;
    idlhost::reset(faults);

    int cameras = setUpLibrary(in);
    Releaser releaser;
    if (idlhost::load(QORA_MODULE_PATH) == 1) {
        idlhost::clearMessages();
        releaser.start(in, cameras);
        Calls calls{in, {}};
        calls.run();
        if (in.ConsumeBool()) idlhost::exitHost();
    }
    releaser.join();

    idlhost::reset();
    pvstub::reset();
    if (idlhost::liveTemporaries() != 0 || pvstub::openCameras() != 0 || pvstub::liveThreads() != 0)
        fail("a reset left something behind");
    return 0;
}
