// The attribute layer as real cameras describe themselves: the test camera
// (qora-testcam) serves each GenICam file of ../shared/camera-descriptions,
// and one of our own (descriptions_rules.xml) that shows each GenICam rule
// once, to the camera library's interface and to the module. Its register
// memory starts empty, as a camera's registers read before anything set
// them, except where a case pokes a value in.
//
// The program runs in a network namespace of its own (made first thing, with
// loopback up), so its cameras on 127.0.0.1 meet no other test's; it needs
// root, and skips otherwise.
#include "camera/pvapi.h"
#include "console.h"
#include "fake_camera.h"
#include "idlhost.h"
#include "own_network.h"
#include "test_camera.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char *kAddress = "127.0.0.1";
bool ownNetwork = false;
std::string whyNot;

tPvHandle openCamera() {
    tPvHandle h = nullptr;
    // Discovery has to see the camera before it can be opened by address.
    for (auto begin = fakegv::Clock::now(); fakegv::secondsSince(begin) < 5;) {
        if (PvCameraOpenByAddr(inet_addr(kAddress), ePvAccessMaster, &h) == ePvErrSuccess) return h;
        usleep(50000);
    }
    return nullptr;
}

std::vector<std::string> listed(tPvHandle h) {
    tPvAttrListPtr list = nullptr;
    uint32_t n = 0;
    std::vector<std::string> names;
    if (PvAttrList(h, &list, &n) == ePvErrSuccess)
        for (uint32_t i = 0; i < n; i++)
            names.emplace_back(list[i]);
    return names;
}

uint32_t datatype(tPvHandle h, const char *name) {
    tPvAttributeInfo info{};
    return PvAttrInfo(h, name, &info) == ePvErrSuccess ? info.Datatype : 0xFFu;
}

bool writableNow(tPvHandle h, const char *name) {
    tPvAttributeInfo info{};
    return PvAttrInfo(h, name, &info) == ePvErrSuccess && (info.Flags & 2u);
}

// One line for the record of what a description gives: the attributes
// listed, how many of each datatype, and which of the usual integers are
// 64-bit ("census: FILE listed N; ...; 64-bit: A B ...").
void printCensus(const char *file, tPvHandle h, const std::vector<std::string> &names) {
    static const std::pair<uint32_t, const char *> kNames[] = {
        {ePvDatatypeCommand, "command"}, {ePvDatatypeRaw, "raw"},
        {ePvDatatypeString, "string"},   {ePvDatatypeEnum, "enum"},
        {ePvDatatypeUint32, "uint32"},   {ePvDatatypeFloat32, "float32"},
        {ePvDatatypeInt64, "int64"}};
    std::map<uint32_t, int> counts;
    std::string wide;
    for (const std::string &n : names) {
        uint32_t type = datatype(h, n.c_str());
        counts[type]++;
        if (type == ePvDatatypeInt64) wide += " " + n;
    }
    std::string line = "census: " + std::string(file) + " listed " + std::to_string(names.size());
    for (auto [code, name] : kNames)
        line += std::string("; ") + name + " " + std::to_string(counts[code]);
    std::printf("%s; 64-bit:%s\n", line.c_str(), wide.c_str());
}

std::string descriptions() {
    return QORA_CAMERA_DESCRIPTIONS;
}

bool haveDescriptions() {
    struct stat st {};
    return stat(descriptions().c_str(), &st) == 0;
}

// A real camera's description, served with an image size as a real camera's
// registers hold one, so that a capture streams, and more options.
::testing::AssertionResult serveReal(TestCamera &camera, const char *file,
                                     std::vector<std::string> more = {}) {
    std::vector<std::string> options = {"--set", "Width=64", "--set", "Height=64"};
    options.insert(options.end(), more.begin(), more.end());
    return camera.start(descriptions() + "/" + file + ".xml.gz", options);
}

class Descriptions : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!ownNetwork) GTEST_SKIP() << "needs root: " << whyNot;
        glibComplaints = 0;
    }
    void TearDown() override {
        EXPECT_EQ(glibComplaints.load(), 0) << "GLib criticals or warnings";
    }
};

// ---------------------------------------------------------------------------
// The ten real cameras, one row each: how many attributes the library lists
// (features that are implemented with this empty memory, visible, in the
// category tree and readable outside events and chunks, then the mapped
// names and statistics), a 64-bit or signed feature, one that its own
// pIsAvailable marks unavailable, and one locked while a capture runs.

struct Camera {
    const char *file;
    uint32_t listed;
    const char *wide;        // signed 64-bit, by its range or its value
    const char *unavailable; // pIsAvailable false as the camera starts, or null
    const char *locked;      // read-only during a capture, or null
};

const Camera kCameras[] = {
    {"Basler_a2A2600-20gmBAS", 262, "TimestampLatchValue", "TriggerActivation", nullptr},
    {"Basler_acA1300-60gm", 132, "GevMACAddress", "GainRaw", "GevSCPSPacketSize"},
    {"Baumer_HXG20", 209, "GevMACAddress", "LineDebouncerHighTimeAbs", nullptr},
    {"Baumer_TXG14c", 153, "GevMACAddress", "LineDebouncerHighTimeAbs", nullptr},
    {"FLIR_A35", 186, "GevMACAddress", "SensorStatus", "Width"},
    {"FLIR_BFS-PGE-23S6C", 166, "GevMACAddress", "TestPattern", "GevSCPSPacketSize"},
    {"JAI_RM-6740GE", 122, "GevMACAddress", "ContinuousProgrammable", "Width"},
    {"PointGrey_Flea3_GE_28S4C", 104, "GevMACAddress", "SharpnessAuto", "Width"},
    {"SVS-Vistek_evo4050", 99, "GevMACAddress", nullptr, "Width"},
    {"TeledyneDALSA_ShadoBox", 89, "deviceMacAddress", "GevDiscoveryAckDelay", "GevSCPSPacketSize"},
};

TEST_F(Descriptions, RealCamerasListReadAndLockAsTheyDescribeThemselves) {
    if (!haveDescriptions()) GTEST_SKIP() << "no " << descriptions() << " beside the clone";
    for (const Camera &row : kCameras) {
        SCOPED_TRACE(row.file);
        TestCamera camera;
        // A time stamp past 32 bits, as a camera holds some seconds after
        // power-up (the standard's latched value registers).
        ASSERT_TRUE(
            serveReal(camera, row.file, {"--poke", "0x0948=0x12", "--poke", "0x094C=0x34567890"}));
        ASSERT_EQ(PvInitialize(), ePvErrSuccess);
        tPvHandle h = openCamera();
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(PvCaptureAdjustPacketSize(h, 8228), ePvErrSuccess);
        uint32_t packet = 0;
        EXPECT_EQ(PvAttrUint32Get(h, "PacketSize", &packet), ePvErrSuccess);
        EXPECT_GT(packet, 0u);

        std::vector<std::string> names = listed(h);
        printCensus(row.file, h, names);
        EXPECT_EQ(names.size(), row.listed);
        std::set<std::string> all(names.begin(), names.end());
        EXPECT_EQ(all.size(), names.size()) << "a name listed twice";
        for (const char *mapped : {"TotalBytesPerFrame", "PacketSize", "StatFramesCompleted"})
            EXPECT_TRUE(all.count(mapped)) << mapped;
        for (const std::string &n : names)
            EXPECT_TRUE(n.rfind("d_", 0) != 0 && n.rfind("Arv", 0) != 0) << n << ": a helper";

        // 64-bit and signed: read whole, never as an unsigned 32-bit value.
        EXPECT_TRUE(all.count(row.wide)) << row.wide;
        EXPECT_EQ(datatype(h, row.wide), uint32_t(ePvDatatypeInt64)) << row.wide;
        int64_t wide = -1;
        uint32_t narrow = 7;
        EXPECT_EQ(PvAttrUint32Get(h, row.wide, &narrow), ePvErrWrongType) << row.wide;
        EXPECT_EQ(PvAttrInt64Get(h, row.wide, &wide), ePvErrSuccess) << row.wide;
        int64_t wideValue = wide;

        // The datatype rule: a feature within 0..4294967295 as far as the
        // camera says (its range, else its value now) is unsigned 32-bit; the
        // MAC address and the time stamp, past 32 bits, are read whole.
        for (const char *name : {"WidthMax", "SensorWidth", "PayloadSize"}) {
            if (!all.count(name)) continue;
            EXPECT_EQ(datatype(h, name), uint32_t(ePvDatatypeUint32)) << name;
            tPvErr e = PvAttrUint32Get(h, name, &narrow);
            EXPECT_TRUE(e == ePvErrSuccess || e == ePvErrUnavailable) << name << " " << e;
        }
        for (auto [name, whole] : {std::pair{"GevMACAddress", int64_t(0x02007F000001)},
                                   std::pair{"GevTimestampValue", int64_t(0x1234567890)}}) {
            if (!all.count(name)) continue;
            EXPECT_EQ(datatype(h, name), uint32_t(ePvDatatypeInt64)) << name;
            wide = 0;
            EXPECT_EQ(PvAttrInt64Get(h, name, &wide), ePvErrSuccess) << name;
            EXPECT_EQ(wide, whole) << name;
        }

        char text[128];
        if (row.unavailable) {
            tPvErr got = datatype(h, row.unavailable) == ePvDatatypeEnum
                             ? PvAttrEnumGet(h, row.unavailable, text, sizeof text, nullptr)
                             : PvAttrUint32Get(h, row.unavailable, &narrow);
            if (datatype(h, row.unavailable) == ePvDatatypeFloat32) {
                float f = 0;
                got = PvAttrFloat32Get(h, row.unavailable, &f);
            }
            EXPECT_EQ(got, ePvErrUnavailable) << row.unavailable;
        }

        // "FixedRate" turns off the trigger that starts frames, whatever
        // this camera's selector offers; it reads back without writing.
        EXPECT_EQ(PvAttrEnumSet(h, "FrameStartTriggerMode", "FixedRate"), ePvErrSuccess);
        EXPECT_EQ(PvAttrEnumGet(h, "FrameStartTriggerMode", text, sizeof text, nullptr),
                  ePvErrSuccess);
        EXPECT_TRUE(std::strcmp(text, "FixedRate") == 0 || std::strcmp(text, "Freerun") == 0)
            << text;
        EXPECT_EQ(PvAttrUint32Set(h, "PacketSize", 0), ePvErrOutOfRange);

        // A capture locks the transport parameters: read-only, writes refused.
        if (row.locked) {
            EXPECT_TRUE(writableNow(h, row.locked)) << row.locked;
            ASSERT_EQ(PvCaptureStart(h), ePvErrSuccess);
            EXPECT_EQ(PvCommandRun(h, "AcquisitionStart"), ePvErrSuccess);
            EXPECT_FALSE(writableNow(h, row.locked)) << row.locked;
            uint32_t value = 0;
            if (PvAttrUint32Get(h, row.locked, &value) == ePvErrSuccess) {
                EXPECT_EQ(PvAttrUint32Set(h, row.locked, value), ePvErrForbidden);
            }
            EXPECT_EQ(PvCommandRun(h, "AcquisitionStop"), ePvErrSuccess);
            EXPECT_EQ(PvCaptureEnd(h), ePvErrSuccess);
            EXPECT_TRUE(writableNow(h, row.locked)) << "unlocked again";
        }
        EXPECT_EQ(PvCameraClose(h), ePvErrSuccess);
        PvUnInitialize();

        // Through the module: the same list, the mapped names, and a 64-bit
        // attribute as a LONG64 holding what the library reads.
        ASSERT_EQ(idlhost::load(QORA_MODULE_PATH), 1);
        auto cam = idlhost::stringVar(kAddress);
        ASSERT_FALSE(idlhost::call("QORA_OPEN", {cam}).abandoned);
        auto list = idlhost::call("QORA_LIST_ATTRIBUTE", {idlhost::stringVar(kAddress)});
        ASSERT_FALSE(list.abandoned) << list.error;
        ASSERT_TRUE(list.value && (list.value->flags & IDL_V_ARR));
        EXPECT_EQ(uint32_t(list.value->value.arr->n_elts), row.listed);
        auto get = [](const char *name) {
            return idlhost::call("QORA_GET_ATTRIBUTE",
                                 {idlhost::stringVar(kAddress), idlhost::stringVar(name)});
        };
        auto bytes = get("TotalBytesPerFrame");
        EXPECT_FALSE(bytes.abandoned) << bytes.error;
        auto out = get(row.wide);
        ASSERT_FALSE(out.abandoned) << out.error;
        EXPECT_EQ(out.value->type, IDL_TYP_LONG64);
        EXPECT_EQ(out.value->value.l64, wideValue) << row.wide;
        idlhost::call("QORA_CLOSE", {idlhost::stringVar(kAddress)});
        idlhost::reset();
    }
}

// ---------------------------------------------------------------------------
// Locks a camera computes itself: the Basler ace 2 locks its image size
// through a register it sets while it streams, not through TLParamsLocked;
// the ace through one beside TLParamsLocked. Read-only and refused while a
// capture streams, writable again after.

struct OwnLock {
    const char *file;
    const char *feature;
};

const OwnLock kOwnLocks[] = {
    {"Basler_a2A2600-20gmBAS", "Width"},
    {"Basler_a2A2600-20gmBAS", "Height"},
    {"Basler_acA1300-60gm", "Width"},
};

TEST_F(Descriptions, CamerasLockWhatTheirOwnRegistersLockWhileTheyStream) {
    if (!haveDescriptions()) GTEST_SKIP() << "no " << descriptions() << " beside the clone";
    for (const OwnLock &row : kOwnLocks) {
        SCOPED_TRACE(std::string(row.file) + " " + row.feature);
        TestCamera camera;
        ASSERT_TRUE(serveReal(camera, row.file));
        ASSERT_EQ(PvInitialize(), ePvErrSuccess);
        tPvHandle h = openCamera();
        ASSERT_NE(h, nullptr);
        uint32_t value = 0;
        ASSERT_EQ(PvAttrUint32Get(h, row.feature, &value), ePvErrSuccess);
        EXPECT_EQ(value, 64u);
        EXPECT_TRUE(writableNow(h, row.feature));
        ASSERT_EQ(PvCaptureStart(h), ePvErrSuccess);
        EXPECT_EQ(PvCommandRun(h, "AcquisitionStart"), ePvErrSuccess);
        EXPECT_FALSE(writableNow(h, row.feature));
        EXPECT_EQ(PvAttrUint32Set(h, row.feature, 64), ePvErrForbidden);
        EXPECT_EQ(PvCommandRun(h, "AcquisitionStop"), ePvErrSuccess);
        EXPECT_EQ(PvCaptureEnd(h), ePvErrSuccess);
        EXPECT_TRUE(writableNow(h, row.feature)) << "unlocked again";
        // Within the range the camera holds for its sensor.
        EXPECT_EQ(PvAttrUint32Set(h, row.feature, 32), ePvErrSuccess);
        EXPECT_EQ(PvAttrUint32Get(h, row.feature, &value), ePvErrSuccess);
        EXPECT_EQ(value, 32u);
        EXPECT_EQ(PvCameraClose(h), ePvErrSuccess);
        PvUnInitialize();
    }
}

// ---------------------------------------------------------------------------
// Our own description: each rule once, on a feature made to show it.

TEST_F(Descriptions, EachGenicamRuleOnADescriptionOfOurOwn) {
    TestCamera camera;
    // 0x10000 holds -5 for the signed feature, 0x10010..0x10017 2^40 + 1 for the 64-bit one.
    // 0x10064 holds 5 for the computed count.
    ASSERT_TRUE(camera.start(QORA_RULES_XML,
                             {"--poke", "0x10000=0xFFFFFFFB", "--poke", "0x10010=0x00000100",
                              "--poke", "0x10014=1", "--poke", "0x10064=5"}));
    ASSERT_EQ(PvInitialize(), ePvErrSuccess);
    tPvHandle h = openCamera();
    ASSERT_NE(h, nullptr);
    std::vector<std::string> names = listed(h);
    std::set<std::string> all(names.begin(), names.end());
    char text[128];
    uint32_t narrow = 0;
    int64_t wide = 0;

    // Listed: implemented, visible, in the tree, readable outside events and chunks.
    for (const char *name : {"Unavailable", "Locked", "Signed", "Wide", "Unmatched", "Quotient",
                             "EmptyText", "Narrow", "Choice", "Counted", "Offset64"})
        EXPECT_TRUE(all.count(name)) << name;
    for (const char *name : {"Unimplemented", "Hidden", "Helper", "EventData", "ChunkData"})
        EXPECT_FALSE(all.count(name)) << name;

    EXPECT_EQ(PvAttrUint32Get(h, "Unimplemented", &narrow), ePvErrNotFound);
    EXPECT_EQ(PvAttrUint32Get(h, "Helper", &narrow), ePvErrSuccess) << "reached by name";
    EXPECT_EQ(PvAttrUint32Get(h, "Unavailable", &narrow), ePvErrUnavailable);
    EXPECT_EQ(PvAttrUint32Set(h, "Unavailable", 1), ePvErrUnavailable);
    EXPECT_EQ(PvAttrUint32Get(h, "EventData", &narrow), ePvErrUnavailable);
    EXPECT_EQ(PvAttrUint32Get(h, "ChunkData", &narrow), ePvErrUnavailable);
    float quotient = 0;
    EXPECT_EQ(PvAttrFloat32Get(h, "Quotient", &quotient), ePvErrUnavailable) << "1 / 0";
    EXPECT_EQ(PvAttrEnumGet(h, "Unmatched", text, sizeof text, nullptr), ePvErrOutOfRange);
    text[0] = 'x';
    EXPECT_EQ(PvAttrStringGet(h, "EmptyText", text, sizeof text, nullptr), ePvErrSuccess);
    EXPECT_STREQ(text, "");

    // Integers by their range: within 0..4294967295 unsigned 32-bit, else 64-bit.
    EXPECT_EQ(datatype(h, "Narrow"), uint32_t(ePvDatatypeUint32));
    EXPECT_EQ(datatype(h, "Signed"), uint32_t(ePvDatatypeInt64));
    EXPECT_EQ(datatype(h, "Wide"), uint32_t(ePvDatatypeInt64));
    EXPECT_EQ(PvAttrInt64Get(h, "Signed", &wide), ePvErrSuccess);
    EXPECT_EQ(wide, -5);
    EXPECT_EQ(PvAttrInt64Get(h, "Wide", &wide), ePvErrSuccess);
    EXPECT_EQ(wide, (int64_t(1) << 40) + 1);
    EXPECT_EQ(PvAttrInt64Set(h, "Signed", int64_t(1) << 31), ePvErrOutOfRange) << "never cut";
    EXPECT_EQ(PvAttrInt64Set(h, "Signed", -7), ePvErrSuccess);
    EXPECT_EQ(PvAttrInt64Get(h, "Signed", &wide), ePvErrSuccess);
    EXPECT_EQ(wide, -7);
    EXPECT_EQ(PvAttrUint32Get(h, "Wide", &narrow), ePvErrWrongType);

    // No range given: the value at open decides, and a value that later
    // leaves 0..4294967295 is refused, never cut.
    EXPECT_EQ(datatype(h, "Counted"), uint32_t(ePvDatatypeUint32));
    EXPECT_EQ(PvAttrUint32Get(h, "Counted", &narrow), ePvErrSuccess);
    EXPECT_EQ(narrow, 5u);
    EXPECT_EQ(PvAttrUint32Set(h, "CountedHigh", 1), ePvErrSuccess);
    EXPECT_EQ(PvAttrUint32Get(h, "Counted", &narrow), ePvErrOutOfRange);
    // A range of its own that needs 64 bits: written and read whole, and a
    // value outside the range refused.
    EXPECT_EQ(datatype(h, "Offset64"), uint32_t(ePvDatatypeInt64));
    EXPECT_EQ(PvAttrInt64Set(h, "Offset64", -(int64_t(1) << 35) - 3), ePvErrSuccess);
    EXPECT_EQ(PvAttrInt64Get(h, "Offset64", &wide), ePvErrSuccess);
    EXPECT_EQ(wide, -(int64_t(1) << 35) - 3);
    EXPECT_EQ(PvAttrInt64Set(h, "Offset64", (int64_t(1) << 40) + 1), ePvErrOutOfRange);
    EXPECT_EQ(PvAttrInt64Get(h, "Offset64", &wide), ePvErrSuccess);
    EXPECT_EQ(wide, -(int64_t(1) << 35) - 3);

    // A lock holds while TLParamsLocked is set, as during a capture.
    EXPECT_TRUE(writableNow(h, "Locked"));
    EXPECT_EQ(PvAttrUint32Set(h, "TLParamsLocked", 1), ePvErrSuccess);
    EXPECT_FALSE(writableNow(h, "Locked"));
    EXPECT_EQ(PvAttrUint32Set(h, "Locked", 3), ePvErrForbidden);
    EXPECT_EQ(PvAttrUint32Set(h, "TLParamsLocked", 0), ePvErrSuccess);
    EXPECT_EQ(PvAttrUint32Set(h, "Locked", 3), ePvErrSuccess);

    // The start is locked until the transport parameters are: the library
    // locks them first, and frees them with the stop.
    EXPECT_EQ(PvCommandRun(h, "AcquisitionStart"), ePvErrSuccess);
    EXPECT_FALSE(writableNow(h, "Locked"));
    EXPECT_EQ(PvCommandRun(h, "AcquisitionStop"), ePvErrSuccess);
    EXPECT_TRUE(writableNow(h, "Locked"));

    // An entry not available now: refused, unless it is the value already held.
    EXPECT_EQ(PvAttrEnumSet(h, "Choice", "First"), ePvErrSuccess) << "already First";
    EXPECT_EQ(PvAttrEnumSet(h, "Choice", "Second"), ePvErrSuccess);
    EXPECT_EQ(PvAttrEnumSet(h, "Choice", "First"), ePvErrUnavailable);
    EXPECT_EQ(PvAttrEnumSet(h, "Choice", "Third"), ePvErrOutOfRange);
    EXPECT_EQ(PvAttrEnumGet(h, "Choice", text, sizeof text, nullptr), ePvErrSuccess);
    EXPECT_STREQ(text, "Second");
    EXPECT_EQ(PvCameraClose(h), ePvErrSuccess);
    PvUnInitialize();
}

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ownNetwork = setUpOwnNetworkTest(&whyNot);
    int failed = RUN_ALL_TESTS();
    return !ownNetwork && !failed ? 77 : failed;
}
