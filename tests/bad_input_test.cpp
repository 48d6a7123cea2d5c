// What a user or the camera library can get wrong, one row each: the lines
// and results the module gives, then a check that the host session and the
// pool still work (a camera opens and closes, the version prints) and that
// nothing is left queued or held. Under AddressSanitizer every row also shows
// that no buffer is over-run.
#include "session.h"
#include "acquisition_lines.h"

#include <functional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>

// The listing's waits for a first camera, bound when the module is loaded;
// this definition in the executable comes first, so the row that lists no
// camera does not sleep 2.5 s. (On Windows it does.)
extern "C" int usleep(useconds_t) {
    return 0;
}
#endif

namespace {

using Lines = std::vector<std::string>;

const char *const kCamera = "10.0.0.1"; // camera 0
const char *const kSpare = "10.0.0.9";  // camera 1, for the check afterwards
const Lines kOpened{"Camera not in pool", "PacketSize is 8228", "PixelFormat set to Mono16"};
const char *const kBadDimension = "Array dimensions must be greater than 0.";
const char *const kNoMemory = "Unable to allocate memory: to make temporary array.";
const char *const kFormats = "%s%n%d";

// One routine call and its arguments, made when the row runs; with no
// routine, a change to the library between two calls.
struct Call {
    std::string routine;
    std::function<std::vector<IDL_VPTR>()> args;
};

Call libraryChange(const std::function<void()> &change) {
    return {"", [=] {
                change();
                return std::vector<IDL_VPTR>{};
            }};
}

IDL_VPTR s(const std::string &v) {
    return idlhost::stringVar(v);
}
IDL_VPTR l(IDL_LONG v) {
    return idlhost::longVar(v);
}

Call openCall(const std::string &name) {
    return {"QORA_OPEN", [=] { return std::vector<IDL_VPTR>{s(name)}; }};
}
Call closeCall(const std::string &name) {
    return {"QORA_CLOSE", [=] { return std::vector<IDL_VPTR>{s(name)}; }};
}
Call getCall(const std::string &camera, const std::string &attribute) {
    return {"QORA_GET_ATTRIBUTE", [=] { return std::vector<IDL_VPTR>{s(camera), s(attribute)}; }};
}
Call setCall(const std::string &camera, const std::string &attribute, IDL_VPTR (*value)()) {
    return {"QORA_SET_ATTRIBUTE", [=] {
                return std::vector<IDL_VPTR>{s(camera), s(attribute), value()};
            }};
}
// N frames with their records.
Call acquireCall(IDL_LONG n, const std::string &camera = kCamera) {
    return {"QORA_ACQUIRE", [=] {
                return std::vector<IDL_VPTR>{s(camera), l(n), idlhost::undefinedVar()};
            }};
}
Call routineCall(const std::string &routine) {
    return {routine, [] { return std::vector<IDL_VPTR>{}; }};
}

// How a call ended, as one line after the lines it printed: "! <error>",
// "= <type> <value>" (an array as "= <type> array <elements>") or "= none".
std::string ending(const idlhost::Outcome &out) {
    if (out.abandoned) return "! " + out.error;
    IDL_VPTR v = out.value;
    if (!v) return "= none";
    std::string shown = std::to_string(v->type) + " ";
    if (v->flags & IDL_V_ARR)
        shown += "array " + std::to_string((v->flags & IDL_V_STRUCT) ? v->value.s.arr->n_elts
                                                                     : v->value.arr->n_elts);
    else if (v->type == IDL_TYP_STRING)
        shown += idlhost::text(v);
    else if (v->type == IDL_TYP_LONG)
        shown += std::to_string(v->value.l);
    else if (v->type == IDL_TYP_ULONG)
        shown += std::to_string(v->value.ul);
    return "= " + shown;
}

// Every line the calls printed, each call's ending after its lines. The
// last call's outcome is checked by `inspect` (when given); the values
// returned are released.
Lines run(const std::vector<Call> &calls,
          const std::function<void(const idlhost::Outcome &)> &inspect = {}) {
    Lines transcript;
    for (size_t i = 0; i < calls.size(); i++) {
        const Call &c = calls[i];
        if (c.routine.empty()) {
            c.args();
            continue;
        }
        idlhost::clearMessages();
        auto out = idlhost::call(c.routine, c.args());
        EXPECT_TRUE(out.found) << c.routine;
        for (const std::string &line : idlhost::texts())
            transcript.push_back(line);
        transcript.push_back(ending(out));
        if (inspect && i + 1 == calls.size()) inspect(out);
        if (out.value) idlhost::release(out.value);
    }
    return transcript;
}

Lines join(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A text of `length` characters that inet_addr reads as 10.0.0.1: the address,
// a space and filling (15 characters: the address with leading zeros).
std::string cameraName(size_t length) {
    if (length == 15) return "012.000.000.001";
    std::string name = std::string(kCamera) + " ";
    name.resize(length, 'x');
    return name;
}

std::string cut(const std::string &line) {
    return line.substr(0, 255);
}

// The ten lines of an acquisition of n frames in which every library call
// succeeds, whether or not a frame could be queued.
Lines acquired(IDL_LONG n, const std::string &frameBytesLine, uint32_t t) {
    return acquisitionLines(64, 48, uint32_t(n), frameBytesLine, t);
}

void setUint(const std::string &name, uint32_t value, uint32_t datatype = ePvDatatypeUint32) {
    pvstub::Attribute a = pvstub::attribute(0, name);
    a.datatype = datatype;
    a.uint = value;
    pvstub::setAttribute(0, a);
}

// No image byte written and every record zero.
void expectNothingWritten(const idlhost::Outcome &out) {
    if (!out.value || out.value->type != IDL_TYP_INT) return;
    const IDL_ARRAY &a = *out.value->value.arr;
    for (IDL_MEMINT k = 0; k < a.arr_len; k++)
        ASSERT_EQ(a.data[k], 0) << "image byte " << k;
    EXPECT_EQ(pvstub::count("PvCaptureQueueFrame"), 0);
}

struct Case {
    std::string what;
    std::function<void()> arrange; // the library beyond the two cameras
    std::vector<Call> calls;
    Lines expected;
    std::function<void(const idlhost::Outcome &)> inspect = {};
    bool libraryUp = true; // false: shut down by the row; the camera check is left out
};

std::vector<Case> cameraNameCases() {
    std::vector<Case> cases;
    // No text reads as no address: the library finds no camera there, and the
    // empty name matches no open camera.
    cases.push_back({"camera_name_0",
                     {},
                     {openCall(""), getCall("", "Width"), acquireCall(1, ""), closeCall("")},
                     {"Camera not in pool", "PvCameraOpenByAddr error 6",
                      "! PvCameraOpenByAddr error 6", "= 3 -1", "= 3 -1", "= none"}});
    // Longer names open the camera; the pool keeps the first 15 characters,
    // the already-open line is cut to its buffer.
    for (size_t length : {15, 16, 255, 256, 100000}) {
        std::string name = cameraName(length);
        cases.push_back({"camera_name_" + std::to_string(length),
                         {},
                         {openCall(name), openCall(name), getCall(name, "Width"), closeCall(name),
                          closeCall(name)},
                         join({kOpened,
                               {"= none", cut("QoraOpen: " + name + " already open"), "= none",
                                "= 13 64", "Camera close done", "= none", "= none"}})});
    }
    return cases;
}

std::vector<Case> attributeNameCases() {
    std::vector<Case> cases;
    for (size_t length : {0, 15, 16, 255, 256, 100000}) {
        std::string name(length, 'a'), missing = name + "b";
        if (length > 0) missing = name.substr(0, length - 1) + "b";
        cases.push_back({"attribute_name_" + std::to_string(length),
                         [=] {
                             pvstub::Attribute a;
                             a.name = name;
                             a.uint = uint32_t(length);
                             pvstub::setAttribute(0, a);
                         },
                         {openCall(kCamera), getCall(kCamera, name),
                          setCall(kCamera, name, [] { return l(7); }), getCall(kCamera, name),
                          getCall(kCamera, missing)},
                         join({kOpened,
                               {"= none", "= 13 " + std::to_string(length), "= none", "= 13 7",
                                cut("Attribute " + missing + " does not exist"),
                                "! " + cut("Attribute " + missing + " does not exist")}})});
    }
    return cases;
}

std::vector<Case> formatCases() {
    std::vector<Case> cases;
    std::string opened = std::string(kCamera) + " " + kFormats;
    cases.push_back({"percent_in_camera_names",
                     {},
                     {openCall(opened), openCall(opened), openCall(kFormats), closeCall(opened)},
                     join({kOpened,
                           {"= none", "QoraOpen: " + opened + " already open", "= none",
                            "Camera not in pool", "PvCameraOpenByAddr error 6",
                            "! PvCameraOpenByAddr error 6", "Camera close done", "= none"}})});
    cases.push_back(
        {"percent_in_attribute_names_and_values",
         [] {
             pvstub::Attribute a;
             a.name = "Text";
             a.datatype = ePvDatatypeString;
             pvstub::setAttribute(0, a);
         },
         {openCall(kCamera), getCall(kCamera, kFormats),
          setCall(kCamera, "Text", [] { return s(kFormats); }), getCall(kCamera, "Text")},
         join({kOpened,
               {"= none", "Attribute %s%n%d does not exist", "! Attribute %s%n%d does not exist",
                "= none", "= 7 %s%n%d"}}),
         [](const idlhost::Outcome &) { EXPECT_EQ(pvstub::attribute(0, "Text").text, kFormats); }});
    cases.push_back({"percent_in_listed_texts",
                     [] {
                         tPvCameraInfoEx e = pvstub::entry(1, "%n%x%p", kFormats);
                         std::snprintf(e.ModelName, sizeof e.ModelName, "%s", "%s%s%s");
                         pvstub::setReachable({e});
                     },
                     {routineCall("QORA_LIST")},
                     {"QORA_LIST:  1 camera detected",
                      "QORA_LIST:  %n%x%p [ID 1] [Name %s%n%d] [IP ]", "= 8 array 1"},
                     [](const idlhost::Outcome &out) {
                         ASSERT_NE(out.value, nullptr);
                         EXPECT_EQ(idlhost::fieldText(out.value, 0, "CAMERANAME"), kFormats);
                         EXPECT_EQ(idlhost::fieldText(out.value, 0, "MODELNAME"), "%s%s%s");
                     }});
    return cases;
}

std::vector<Case> acquisitionCases() {
    std::vector<Case> cases;
    // The camera opened first: the open's pixel format write sets the
    // library's frame size anew.
    auto opened = [](std::vector<Call> calls) {
        calls.insert(calls.begin(), openCall(kCamera));
        return calls;
    };
    auto refused = [](const char *error) {
        return join(
            {kOpened,
             {"= none", "Get width/height done = [64:48]", error, std::string("! ") + error}});
    };
    // Frame counts below 1 and beyond any array fail the host's array request.
    cases.push_back({"frames_0", {}, opened({acquireCall(0)}), refused(kBadDimension)});
    cases.push_back({"frames_minus_1", {}, opened({acquireCall(-1)}), refused(kBadDimension)});
    cases.push_back(
        {"frames_2147483647", {}, opened({acquireCall(2147483647)}), refused(kNoMemory)});
    cases.push_back({"frames_1",
                     {},
                     opened({acquireCall(1)}),
                     join({kOpened,
                           {"= none"},
                           acquired(1, "Get totalbytesperframe done. 6144", 6144),
                           {"= 2 array 3072"}}),
                     [](const idlhost::Outcome &out) {
                         if (out.value) {
                             EXPECT_EQ(pvstub::count("PvCaptureQueueFrame"), 1);
                         }
                     }});
    // Image sizes whose array is beyond what can be had, one of them beyond
    // any size at all.
    cases.push_back({"image_beyond_memory",
                     [] {
                         setUint("Width", 65535);
                         setUint("Height", 65535);
                     },
                     opened({acquireCall(2)}),
                     join({kOpened,
                           {"= none", "Get width/height done = [65535:65535]", kNoMemory,
                            std::string("! ") + kNoMemory}})});
    cases.push_back({"image_size_overflows",
                     [] {
                         setUint("Width", 0x7FFFFFFFu);
                         setUint("Height", 0x7FFFFFFFu);
                     },
                     opened({acquireCall(2147483647)}),
                     join({kOpened,
                           {"= none", "Get width/height done = [2147483647:2147483647]", kNoMemory,
                            std::string("! ") + kNoMemory}})});
    // Frame sizes no frame can be queued with: the run goes through and
    // returns the zero array.
    cases.push_back(
        {"frame_bytes_0",
         {},
         opened({libraryChange([] { setUint("TotalBytesPerFrame", 0); }), acquireCall(2)}),
         join({kOpened,
               {"= none"},
               acquired(2, "Get totalbytesperframe done. 0", 0),
               {"= 2 array 6144"}}),
         expectNothingWritten});
    cases.push_back({"frame_bytes_beyond_slice",
                     {},
                     opened({libraryChange([] { setUint("TotalBytesPerFrame", 64 * 48 * 2 + 1); }),
                             acquireCall(2)}),
                     join({kOpened,
                           {"= none"},
                           acquired(2, "Get totalbytesperframe done. 6145", 6145),
                           {"= 2 array 6144"}}),
                     expectNothingWritten});
    cases.push_back(
        {"frame_bytes_unread",
         {},
         opened({libraryChange([] { setUint("TotalBytesPerFrame", 6144, ePvDatatypeFloat32); }),
                 acquireCall(2)}),
         join({kOpened,
               {"= none"},
               acquired(2, "Get totalbytesperframe error 19", 0),
               {"= 2 array 6144"}}),
         expectNothingWritten});
    return cases;
}

std::vector<Case> libraryCases() {
    std::vector<Case> cases;
    // A listing of more cameras than the buffer holds, and one that reports
    // more than it wrote: both held to the 50 entries.
    Lines listed{"QORA_LIST:  50 camera detected"};
    for (uint32_t i = 1; i <= 50; i++)
        listed.push_back("QORA_LIST:  S" + std::to_string(i) + " [ID " + std::to_string(i) +
                         "] [Name C] [IP ]");
    listed.push_back("= 8 array 50");
    cases.push_back({"listing_beyond_capacity",
                     [] {
                         std::vector<tPvCameraInfoEx> entries;
                         for (uint32_t i = 1; i <= 60; i++)
                             entries.push_back(
                                 pvstub::entry(i, std::string("S") + std::to_string(i), "C"));
                         pvstub::setReachable(entries);
                         pvstub::setUnreachable(entries);
                     },
                     {routineCall("QORA_LIST")},
                     listed,
                     [](const idlhost::Outcome &) {
                         EXPECT_EQ(pvstub::count("PvCameraListUnreachableEx"), 0);
                     }});
    Lines over{"QORA_LIST:  50 camera detected", "QORA_LIST:  S1 [ID 1] [Name C] [IP ]"};
    for (int i = 1; i < 50; i++)
        over.push_back("QORA_LIST:   [ID 0] [Name ] [IP ]");
    over.push_back("= 8 array 50");
    cases.push_back({"listing_overreported",
                     [] {
                         pvstub::setReachable({pvstub::entry(1, "S1", "C")});
                         pvstub::setListOverreport(1000);
                     },
                     {routineCall("QORA_LIST")},
                     over});
    // An empty attribute-name list is an empty host vector, which the host refuses.
    cases.push_back(
        {"attribute_list_0",
         [] { pvstub::setAttributeNames(0, {}); },
         {openCall(kCamera),
          {"QORA_LIST_ATTRIBUTE", [] { return std::vector<IDL_VPTR>{s(kCamera)}; }}},
         join({kOpened, {"= none", kBadDimension, std::string("! ") + kBadDimension}})});
    // Two texts of one address: the library refuses the second master open.
    cases.push_back({"one_camera_two_texts",
                     {},
                     {openCall(kCamera), openCall("012.000.000.001"), closeCall(kCamera),
                      openCall("012.000.000.001"), closeCall("012.000.000.001")},
                     join({kOpened,
                           {"= none", "Camera not in pool", "PvCameraOpenByAddr error 7",
                            "! PvCameraOpenByAddr error 7", "Camera close done", "= none"},
                           kOpened,
                           {"= none", "Camera close done", "= none"}})});
    // Wrong host types where a text or a number goes.
    cases.push_back({"wrong_host_types",
                     {},
                     {{"QORA_OPEN", [] { return std::vector<IDL_VPTR>{l(10)}; }},
                      openCall(kCamera),
                      {"QORA_ACQUIRE",
                       [] {
                           return std::vector<IDL_VPTR>{s(kCamera), s("10")};
                       }},
                      {"QORA_GET_ATTRIBUTE",
                       [] {
                           return std::vector<IDL_VPTR>{s(kCamera), l(1)};
                       }},
                      setCall(kCamera, "Width", [] { return idlhost::undefinedVar(); })},
                     join({{"String expression required in this context.",
                            "! String expression required in this context."},
                           kOpened,
                           {"= none", "Expression must be a scalar numeric in this context.",
                            "! Expression must be a scalar numeric in this context.",
                            "String expression required in this context.",
                            "! String expression required in this context.",
                            "Expression must be a scalar numeric in this context.",
                            "! Expression must be a scalar numeric in this context."}})});
    // After the library is shut down: the pool keeps its camera, every
    // library call fails, and the housekeeping routines still work.
    Case after{"calls_after_uninitialize",
               {},
               {openCall(kCamera),
                routineCall("QORA_UNINITIALIZE"),
                routineCall("QORA_VERSION"),
                getCall(kCamera, "Width"),
                setCall(kCamera, "Width", [] { return l(8); }),
                {"QORA_LIST_ATTRIBUTE", [] { return std::vector<IDL_VPTR>{s(kCamera)}; }},
                acquireCall(2),
                routineCall("QORA_LIST"),
                openCall(kSpare),
                openCall(kCamera),
                closeCall(kCamera),
                closeCall(kCamera),
                routineCall("TESTFUN")},
               join({kOpened,
                     {"= none",
                      "= none",
                      "Version is 1 4",
                      "= none",
                      "PvAttrInfo error 5",
                      "! PvAttrInfo error 5",
                      "PvAttrInfo error 5",
                      "! PvAttrInfo error 5",
                      "PvAttrInfo error 5",
                      "! PvAttrInfo error 5",
                      "Get width/height error 1",
                      kBadDimension,
                      std::string("! ") + kBadDimension,
                      "QORA_LIST:  0 camera detected",
                      "= 3 -1",
                      "Camera not in pool",
                      "PvCameraOpenByAddr error 5",
                      "! PvCameraOpenByAddr error 5",
                      "QoraOpen: 10.0.0.1 already open",
                      "= none",
                      "PvCameraClose error 5",
                      "= none",
                      "= none",
                      "Code of QORA_GENERIC is -501",
                      "Code of QORA_UNPLUGGED is -502",
                      "TESTFUN:  pippo",
                      "! TESTFUN:  pippo"}})};
    after.libraryUp = false;
    cases.push_back(after);
    return cases;
}

std::vector<Case> allCases() {
    std::vector<Case> all;
    for (auto part :
         {cameraNameCases, attributeNameCases, formatCases, acquisitionCases, libraryCases})
        for (const Case &c : part())
            all.push_back(c);
    return all;
}

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.what;
}

class BadInput : public Session, public ::testing::WithParamInterface<Case> {
  protected:
    // A host with 1 GiB to give, so that the rows beyond memory are refused
    // alike on every machine and under every sanitizer.
    BadInput() { faults.memoryLimit = size_t(1) << 30; }
};

TEST_P(BadInput, GivesItsOutcomeAndLeavesTheSessionWhole) {
    const Case &c = GetParam();
    pvstub::addCamera({.address = kCamera});
    pvstub::addCamera({.address = kSpare});
    if (c.arrange) c.arrange();
    EXPECT_EQ(run(c.calls, c.inspect), c.expected);

    EXPECT_EQ(pvstub::queuedFrames(), 0);
    EXPECT_EQ(idlhost::liveTemporaries(), 0u);
    EXPECT_EQ(run({routineCall("QORA_VERSION")}), (Lines{"Version is 1 4", "= none"}));
    if (!c.libraryUp) return;
    // The pool still takes a camera, listing the slots in use below it, and
    // gives it back.
    Lines opened = run({openCall(kSpare)});
    ASSERT_GE(opened.size(), 4u);
    EXPECT_EQ(Lines(opened.begin(), opened.begin() + 3), kOpened);
    for (size_t i = 3; i + 1 < opened.size(); i++)
        EXPECT_EQ(opened[i].rfind("Pool ", 0), 0u) << opened[i];
    EXPECT_EQ(opened.back(), "= none");
    EXPECT_EQ(run({closeCall(kSpare)}), (Lines{"Camera close done", "= none"}));
}

INSTANTIATE_TEST_SUITE_P(Table, BadInput, ::testing::ValuesIn(allCases()),
                         [](const auto &info) { return info.param.what; });

} // namespace
