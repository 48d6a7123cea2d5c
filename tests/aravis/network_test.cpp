// The built module on a network of the shape users have: several fake GigE
// Vision cameras, each behind a link and on a subnet of its own, a path
// narrower than the camera's packets, a link that loses packets, a camera
// that dies while others stay open, and the kinds of feature a real camera
// has. Where Aravis's fake camera cannot serve a case (frames larger than
// its description allows, packets cut short), our test camera qora-testcam
// does. The module runs in the stand-in host in this process, which lives on
// the module's side of the network (network.h); it must run as root, and
// says in one line why it skips otherwise.
//
// Every test also watches the console: no library may print a critical or a
// warning into the user's session.
#include "all_zero.h"
#include "acquisition_lines.h"
#include "camera/pvapi.h"
#include "console.h"
#include "fake_camera.h"
#include "frame_records.h"
#include "idlhost.h"
#include "network.h"
#include "pattern.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using fakegv::cleanLines;
using fakegv::Clock;
using fakegv::kHeight;
using fakegv::kWidth;
using fakegv::Reference;
using fakegv::secondsSince;
using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;
using testnet::CameraSpec;
using Lines = std::vector<std::string>;

constexpr float kRate = 100.0f; // frames per second asked of a camera

// Each camera on a subnet of its own, the module's side at .1.
const char *const kSubnets[] = {"192.0.2.", "198.51.100.", "203.0.113."};

CameraSpec onSubnet(int k, const std::string &serial) {
    CameraSpec s;
    s.address = std::string(kSubnets[k]) + "10";
    s.moduleAddress = std::string(kSubnets[k]) + "1";
    s.serial = serial;
    return s;
}

// What QORA_OPEN prints when every step succeeds, with the pool's listing of
// the cameras already open.
Lines opened(unsigned packetSize, const std::vector<std::string> &earlier = {}) {
    Lines lines{"Camera not in pool", "PacketSize is " + std::to_string(packetSize),
                "PixelFormat set to Mono16"};
    for (size_t i = 0; i < earlier.size(); i++)
        lines.push_back("Pool " + std::to_string(i) + " -> " + earlier[i]);
    return lines;
}

// ---------------------------------------------------------------------------
// The module keeps its camera handles to itself. This program learns each one
// by standing in front of the camera library's open, which the module binds
// by name, and passing the call on; it then reads what the module does not
// hand out (the "/Stats" attributes, result codes) through the library.

std::mutex handlesMutex;
std::map<uint32_t, tPvHandle> handles; // by address, network byte order

tPvHandle handleOf(const std::string &address) {
    std::lock_guard<std::mutex> lock(handlesMutex);
    auto it = handles.find(inet_addr(address.c_str()));
    return it == handles.end() ? nullptr : it->second;
}

} // namespace

extern "C" tPvErr PVDECL PvCameraOpenByAddr(uint32_t ipAddr, uint32_t access, tPvHandle *camera) {
    using Open = tPvErr(PVDECL *)(uint32_t, uint32_t, tPvHandle *);
    static const Open library = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "PvCameraOpenByAddr"));
    tPvErr result = library(ipAddr, access, camera);
    if (result == ePvErrSuccess && camera) {
        std::lock_guard<std::mutex> lock(handlesMutex);
        handles[ipAddr] = *camera;
    }
    return result;
}

namespace {

// One QORA_ACQUIRE: its result, its records and the lines it printed.
struct Capture : fakegv::Acquired {
    idlhost::Outcome out;
    Lines lines;
    double seconds = 0;

    AssertionResult shaped(uint32_t w, uint32_t h, uint32_t n) const {
        if (out.abandoned) return AssertionFailure() << "abandoned: " << out.error;
        return Acquired::shaped(w, h, n);
    }

    // Every one of n frames complete, their frame counts rising by one.
    AssertionResult allIntact(uint32_t w, uint32_t h, uint32_t n) const {
        Reference reference(w, h);
        for (size_t i = 0; i < n; i++) {
            if (AssertionResult r = intact(i, w, h, reference); !r) return r;
            if (i > 0 && field(i, "FRAMECOUNT") != field(i - 1, "FRAMECOUNT") + 1)
                return AssertionFailure()
                       << "frame " << i << " has the count " << field(i, "FRAMECOUNT") << " after "
                       << field(i - 1, "FRAMECOUNT");
        }
        return AssertionSuccess();
    }
};

class Network : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(console_.start()); }

    void TearDown() override {
        if (loaded_) {
            idlhost::exitHost(); // the module's exit handler shuts the library down
            idlhost::reset();
        }
        {
            std::lock_guard<std::mutex> lock(handlesMutex);
            handles.clear();
        }
        testnet::removeCameras();
        if (!genicam_.empty()) std::remove(genicam_.c_str());
        const std::string printed = console_.stop();
        for (const char *level : {"CRITICAL", "WARNING"})
            EXPECT_EQ(printed.find(level), std::string::npos)
                << "a " << level << " reached the console:\n"
                << printed;
    }

    static AssertionResult camera(const CameraSpec &spec) {
        std::string why;
        if (!testnet::addCamera(spec, &why)) return AssertionFailure() << why;
        return AssertionSuccess();
    }

    // The host loads the module, which initialises the camera library; its
    // discovery starts with every camera already up.
    AssertionResult loadModule() {
        idlhost::reset();
        if (idlhost::load(QORA_MODULE_PATH) != 1) return AssertionFailure() << "load failed";
        loaded_ = true;
        idlhost::clearMessages();
        return AssertionSuccess();
    }

    static IDL_VPTR str(const std::string &s) { return idlhost::stringVar(s); }
    static idlhost::Outcome call(const std::string &name, const std::vector<IDL_VPTR> &args) {
        idlhost::clearMessages();
        return idlhost::call(name, args);
    }
    static idlhost::Outcome get(const std::string &cam, const char *attribute) {
        return call("QORA_GET_ATTRIBUTE", {str(cam), str(attribute)});
    }
    static idlhost::Outcome set(const std::string &cam, const char *attribute, IDL_VPTR value) {
        return call("QORA_SET_ATTRIBUTE", {str(cam), str(attribute), value});
    }
    // A procedure's lines; the call must not end in an error.
    static Lines run(const char *procedure, const std::string &cam) {
        auto out = call(procedure, {str(cam)});
        EXPECT_FALSE(out.abandoned) << procedure << " " << cam << ": " << out.error;
        return idlhost::texts();
    }
    static AssertionResult setSize(const std::string &cam, uint32_t w, uint32_t h) {
        for (auto [name, value] : {std::pair{"Width", w}, std::pair{"Height", h}})
            if (auto out = set(cam, name, idlhost::ulongVar(value)); out.abandoned)
                return AssertionFailure() << cam << " " << name << ": " << out.error;
        if (auto out = set(cam, "AcquisitionFrameRate", idlhost::floatVar(kRate)); out.abandoned)
            return AssertionFailure() << cam << " AcquisitionFrameRate: " << out.error;
        return AssertionSuccess();
    }

    // QORA_LIST: the records, or null.
    // Discovery lists each camera as its answer comes, and the listing waits
    // only while none is seen: a test of several cameras waits until the
    // library has seen them all (at most 5 s).
    static void awaitCameras(uint32_t n) {
        for (int k = 0; k < 100 && PvCameraCount() < n; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    IDL_VPTR list() {
        auto out = call("QORA_LIST", {});
        EXPECT_FALSE(out.abandoned) << out.error;
        return out.value && out.value->type == IDL_TYP_STRUCT ? out.value : nullptr;
    }
    static IDL_MEMINT count(IDL_VPTR records) { return records ? records->value.s.arr->n_elts : 0; }
    // The index of the record with that address, or -1.
    static long find(IDL_VPTR records, const std::string &address) {
        for (IDL_MEMINT i = 0; i < count(records); i++)
            if (idlhost::fieldText(records, size_t(i), "IPADDRESS") == address) return long(i);
        return -1;
    }

    // QORA_ACQUIRE of n frames with records. `meanwhile` runs while the call
    // does; a call still running 30 s later hangs, which ends the program.
    static Capture acquire(const std::string &cam, IDL_LONG n,
                           const std::function<void()> &meanwhile = {}) {
        Capture r;
        r.records = idlhost::undefinedVar();
        Clock::time_point start = Clock::now();
        r.out = fakegv::acquireGuarded(cam, n, r.records, meanwhile);
        r.seconds = secondsSince(start);
        r.image = r.out.value;
        r.lines = idlhost::texts();
        return r;
    }

    // A file of the fake camera's own GenICam description with one more
    // feature: an integer whose value, 2^33, is wider than 32 bits.
    std::string wideGenicam() {
        ArvFakeCamera *fake = arv_fake_camera_new("GV01");
        size_t size = 0;
        const char *xml = arv_fake_camera_get_genicam_xml(fake, &size);
        std::string text(xml, size);
        g_object_unref(fake);
        const std::string end = "</RegisterDescription>";
        size_t at = text.rfind(end);
        if (at == std::string::npos) return "";
        text.insert(at, "\t<Integer Name=\"TestWideInteger\" NameSpace=\"Custom\">\n"
                        "\t\t<Value>8589934592</Value>\n\t</Integer>\n\n");
        genicam_ = "/tmp/qora-net-" + std::to_string(getpid()) + "-genicam.xml";
        FILE *f = std::fopen(genicam_.c_str(), "w");
        if (!f) return "";
        bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        return std::fclose(f) == 0 && ok ? genicam_ : "";
    }

    ConsoleWatch console_;
    bool loaded_ = false;
    std::string genicam_;
};

// ---------------------------------------------------------------------------

TEST_F(Network, ThreeCamerasOnThreeSubnetsAreListedOpenedAndAcquiredFromInTurn) {
    struct Cam {
        CameraSpec spec;
        uint32_t w, h;
    };
    const Cam cams[] = {{onSubnet(0, "NET1"), 64, 48},
                        {onSubnet(1, "NET2"), 128, 32},
                        {onSubnet(2, "NET3"), 96, 64}};
    for (const Cam &c : cams)
        ASSERT_TRUE(camera(c.spec));
    ASSERT_TRUE(loadModule());
    awaitCameras(3);

    // Each camera once, with its own id, serial number, interface and settings.
    IDL_VPTR records = list();
    ASSERT_EQ(count(records), 3);
    const Lines lines = idlhost::texts();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "QORA_LIST:  3 camera detected");
    std::set<IDL_LONG> ids;
    for (size_t k = 0; k < std::size(cams); k++) {
        const std::string &address = cams[k].spec.address;
        const long i = find(records, address);
        ASSERT_GE(i, 0) << address << " is not listed";
        const IDL_LONG id = idlhost::field<IDL_LONG>(records, i, "UNIQUEID");
        ids.insert(id);
        EXPECT_EQ(idlhost::fieldText(records, i, "SERIALNUMBER"), cams[k].spec.serial);
        EXPECT_EQ(lines[i + 1], "QORA_LIST:  " + cams[k].spec.serial + " [ID " +
                                    std::to_string(uint32_t(id)) + "] [Name Fake] [IP " + address +
                                    "]");
        EXPECT_EQ(idlhost::field<IDL_LONG>(records, i, "INTERFACEID"),
                  IDL_LONG(if_nametoindex(testnet::moduleInterface(k).c_str())))
            << address << " is not seen on its own link";
        EXPECT_EQ(idlhost::field<IDL_LONG>(records, i, "PERMITTEDACCESS"),
                  ePvAccessMonitor | ePvAccessMaster);
        EXPECT_EQ(idlhost::field<IDL_LONG>(records, i, "IPCONFIGMODE"), 4) << "link-local";
        EXPECT_EQ(idlhost::fieldText(records, i, "IPSUBNET"), "0.0.0.0");
    }
    EXPECT_EQ(ids.size(), 3u) << "unique ids shared";

    std::vector<std::string> open;
    for (const Cam &c : cams) {
        EXPECT_EQ(run("QORA_OPEN", c.spec.address), opened(1500, open));
        open.push_back(c.spec.address);
        ASSERT_TRUE(setSize(c.spec.address, c.w, c.h));
    }
    // In turn, each at its own size, twice: the cameras do not disturb one another.
    for (int round = 0; round < 2; round++)
        for (const Cam &c : cams) {
            constexpr uint32_t kCount = 10;
            Capture r = acquire(c.spec.address, kCount);
            ASSERT_TRUE(r.shaped(c.w, c.h, kCount)) << c.spec.address;
            EXPECT_EQ(r.lines, cleanLines(c.w, c.h, kCount)) << c.spec.address;
            EXPECT_TRUE(r.allIntact(c.w, c.h, kCount)) << c.spec.address;
        }
    for (const Cam &c : cams)
        EXPECT_EQ(run("QORA_CLOSE", c.spec.address), Lines{"Camera close done"});
    EXPECT_EQ(count(list()), 3);
}

// The camera's address lies in no subnet of the module's side; an on-link
// route reaches it. Aravis's discovery broadcast on the link finds it, and the
// library lists it after the reachable ones, as unreachable: no access
// offered, no settings read from it. Opening asks the kernel's routing, which
// does reach it.
TEST_F(Network, ACameraOnAForeignSubnetIsListedAsUnreachableAndOpensThroughItsRoute) {
    CameraSpec routed;
    routed.address = "203.0.113.10";
    routed.moduleAddress = "198.51.100.1";
    routed.routeOnly = true;
    routed.serial = "ROUTED";
    ASSERT_TRUE(camera(onSubnet(0, "NET1")));
    ASSERT_TRUE(camera(routed));
    ASSERT_TRUE(loadModule());
    awaitCameras(2);

    IDL_VPTR records = list();
    ASSERT_EQ(count(records), 2);
    EXPECT_EQ(find(records, "192.0.2.10"), 0) << "the reachable camera comes first";
    ASSERT_EQ(find(records, routed.address), 1);
    EXPECT_EQ(idlhost::texts()[2],
              "QORA_LIST:  ROUTED [ID " +
                  std::to_string(idlhost::field<IDL_ULONG>(records, 1, "UNIQUEID")) +
                  "] [Name Fake] [IP 203.0.113.10]");
    EXPECT_EQ(idlhost::field<IDL_LONG>(records, 1, "PERMITTEDACCESS"), 0);
    EXPECT_EQ(idlhost::field<IDL_LONG>(records, 1, "INTERFACEID"), 0);
    EXPECT_EQ(idlhost::field<IDL_LONG>(records, 1, "IPCONFIGMODE"), 0);
    EXPECT_EQ(idlhost::fieldText(records, 1, "IPSUBNET"), "0.0.0.0");
    EXPECT_EQ(idlhost::fieldText(records, 1, "FIRMWAREVERSION"), "");

    EXPECT_EQ(run("QORA_OPEN", routed.address), opened(1500));
    ASSERT_TRUE(setSize(routed.address, 64, 64));
    Capture r = acquire(routed.address, 5);
    ASSERT_TRUE(r.shaped(64, 64, 5));
    EXPECT_EQ(r.lines, cleanLines(64, 64, 5));
    EXPECT_TRUE(r.allIntact(64, 64, 5));
    EXPECT_EQ(run("QORA_CLOSE", routed.address), Lines{"Camera close done"});
}

// Jumbo frames on the camera's side, 1500 bytes on the module's: the open
// settles on packets that fit. Packets too large for the path never arrive,
// only each frame's small leader and trailer: every frame ends at once,
// failed, its slice untouched, and nothing is printed on the console.
TEST_F(Network, ANarrowPathGetsPacketsThatFitAndOversizedOnesFailEveryFrameQuietly) {
    CameraSpec narrow = onSubnet(0, "NARROW");
    narrow.cameraMtu = 9000;
    const std::string &cam = narrow.address;
    ASSERT_TRUE(camera(narrow));
    ASSERT_TRUE(loadModule());
    EXPECT_EQ(run("QORA_OPEN", cam), opened(1500));
    constexpr uint32_t kW = 256, kH = 256, kCount = 10;
    ASSERT_TRUE(setSize(cam, kW, kH));

    ASSERT_FALSE(set(cam, "PacketSize", idlhost::ulongVar(8228)).abandoned);
    EXPECT_EQ(get(cam, "PacketSize").value->value.ul, 8228u);
    Capture r = acquire(cam, kCount);
    ASSERT_TRUE(r.shaped(kW, kH, kCount));
    EXPECT_EQ(r.lines, cleanLines(kW, kH, kCount));
    for (size_t i = 0; i < kCount; i++) {
        EXPECT_EQ(r.status(i), ePvErrDataMissing) << "frame " << i;
        EXPECT_EQ(r.field(i, "WIDTH"), kW) << "frame " << i << ": it came in part";
        EXPECT_TRUE(allZero(r.slice(i, size_t(kW) * kH * 2), size_t(kW) * kH * 2))
            << " in frame " << i;
    }
    std::printf("%u frames of %u x %u in packets of 8228 bytes over a 1500-byte path: "
                "QORA_ACQUIRE returned after %.2f s, every frame with status %d\n",
                kCount, kW, kH, r.seconds, int(r.status(0)));
    RecordProperty("seconds_for_failed_frames", std::to_string(r.seconds));

    // The session goes on: with packets that fit, frames arrive whole.
    ASSERT_FALSE(set(cam, "PacketSize", idlhost::ulongVar(1500)).abandoned);
    r = acquire(cam, 3);
    ASSERT_TRUE(r.shaped(kW, kH, 3));
    EXPECT_EQ(r.lines, cleanLines(kW, kH, 3));
    EXPECT_TRUE(r.allIntact(kW, kH, 3));
    EXPECT_EQ(run("QORA_CLOSE", cam), Lines{"Camera close done"});
}

// The camera drops 10 of every 1000 stream packets and cannot resend them.
// Frames that lost packets come back failed, the others whole; the stream
// statistics, read through the library (the module reads "/Stats" as -1),
// count the whole ones as completed and the failed ones among the dropped.
TEST_F(Network, LostPacketsFailTheirFramesAndTheStatisticsCountThem) {
    CameraSpec lossy = onSubnet(0, "LOSSY");
    lossy.lostPerThousand = 10;
    const std::string &cam = lossy.address;
    ASSERT_TRUE(camera(lossy));
    ASSERT_TRUE(loadModule());
    EXPECT_EQ(run("QORA_OPEN", cam), opened(1500));
    // 25 packets a frame: about one frame in five loses one.
    constexpr uint32_t kW = 128, kH = 128, kCount = 100;
    ASSERT_TRUE(setSize(cam, kW, kH));
    Capture r = acquire(cam, kCount);
    ASSERT_TRUE(r.shaped(kW, kH, kCount));
    EXPECT_EQ(r.lines, cleanLines(kW, kH, kCount));

    Reference reference(kW, kH);
    uint32_t whole = 0, failed = 0;
    std::map<IDL_LONG, int> statuses;
    for (size_t i = 0; i < kCount; i++) {
        if (r.status(i) == 0) {
            whole++;
            EXPECT_TRUE(r.intact(i, kW, kH, reference));
        } else {
            failed++;
            statuses[r.status(i)]++;
            // It came in part: it keeps the frame's geometry, unlike a frame
            // that never came.
            EXPECT_EQ(r.field(i, "WIDTH"), kW) << "frame " << i;
            EXPECT_EQ(r.field(i, "HEIGHT"), kH) << "frame " << i;
        }
    }
    EXPECT_GT(whole, 0u);
    EXPECT_GT(failed, 0u) << "no frame lost a packet";

    tPvHandle handle = handleOf(cam);
    ASSERT_NE(handle, nullptr);
    uint32_t completed = 0, dropped = 0, missed = 0, received = 0;
    ASSERT_EQ(PvAttrUint32Get(handle, "StatFramesCompleted", &completed), ePvErrSuccess);
    ASSERT_EQ(PvAttrUint32Get(handle, "StatFramesDropped", &dropped), ePvErrSuccess);
    ASSERT_EQ(PvAttrUint32Get(handle, "StatPacketsMissed", &missed), ePvErrSuccess);
    ASSERT_EQ(PvAttrUint32Get(handle, "StatPacketsReceived", &received), ePvErrSuccess);
    std::string histogram;
    for (auto [s, n] : statuses)
        histogram += " " + std::to_string(n) + " x " + std::to_string(s);
    std::printf("%u frames at 10 lost packets per 1000: %u whole, %u failed (status%s); "
                "statistics: %u completed, %u dropped, %u packets received, %u missed\n",
                kCount, whole, failed, histogram.c_str(), completed, dropped, received, missed);
    // Every frame captured is counted once: the whole ones as completed, the
    // failed ones as dropped, with the frames no queued frame took (none
    // within one batch).
    EXPECT_EQ(completed, whole);
    EXPECT_EQ(dropped, failed);
    EXPECT_EQ(completed + dropped, kCount);
    EXPECT_GT(missed, 0u);
    EXPECT_EQ(run("QORA_CLOSE", cam), Lines{"Camera close done"});
}

// Three cameras open; the one acquiring loses power. The call returns as
// for any lost camera; the other two still acquire, and so does the lost one
// once its power is back and it is opened again.
TEST_F(Network, LosingOneOfThreeCamerasMidAcquisitionLeavesTheOtherTwoWorking) {
    const CameraSpec cams[] = {onSubnet(0, "NET1"), onSubnet(1, "NET2"), onSubnet(2, "NET3")};
    for (const CameraSpec &c : cams)
        ASSERT_TRUE(camera(c));
    ASSERT_TRUE(loadModule());
    constexpr uint32_t kW = 64, kH = 64;
    std::vector<std::string> open;
    for (const CameraSpec &c : cams) {
        EXPECT_EQ(run("QORA_OPEN", c.address), opened(1500, open));
        open.push_back(c.address);
        ASSERT_TRUE(setSize(c.address, kW, kH));
    }

    // Far more frames than come before the loss.
    constexpr uint32_t kCount = 2000;
    Clock::time_point lost;
    Capture r = acquire(cams[1].address, kCount, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        testnet::powerOff(1);
        lost = Clock::now();
    });
    const double returned = secondsSince(lost);
    ASSERT_TRUE(r.shaped(kW, kH, kCount));
    Reference reference(kW, kH);
    size_t good = 0;
    while (good < kCount && r.status(good) == 0 && r.field(good, "FRAMECOUNT") != 0)
        ASSERT_TRUE(r.intact(good++, kW, kH, reference));
    EXPECT_GT(good, 0u) << "no frame arrived before the loss";
    EXPECT_LT(good, kCount);
    std::printf("camera lost after %zu whole frames; QORA_ACQUIRE returned %.2f s after the "
                "loss\n",
                good, returned);
    RecordProperty("seconds_from_loss_to_return", std::to_string(returned));

    for (size_t k : {0, 2}) {
        Capture other = acquire(cams[k].address, 5);
        ASSERT_TRUE(other.shaped(kW, kH, 5)) << cams[k].address;
        EXPECT_EQ(other.lines, cleanLines(kW, kH, 5)) << cams[k].address;
        EXPECT_TRUE(other.allIntact(kW, kH, 5)) << cams[k].address;
    }

    // Its power back, the camera is closed, listed and opened again, and sends.
    std::string why;
    ASSERT_TRUE(testnet::powerOn(1, &why)) << why;
    for (const CameraSpec &c : cams)
        EXPECT_EQ(run("QORA_CLOSE", c.address), Lines{"Camera close done"});
    // Discovery sees it again in one of its next rounds.
    bool listed = false;
    for (Clock::time_point t = Clock::now(); !listed && secondsSince(t) < 5;
         std::this_thread::sleep_for(std::chrono::milliseconds(200)))
        listed = find(list(), cams[1].address) >= 0;
    EXPECT_TRUE(listed) << "the camera is not listed again";
    EXPECT_EQ(run("QORA_OPEN", cams[1].address), opened(1500));
    r = acquire(cams[1].address, 3);
    ASSERT_TRUE(r.shaped(kWidth, kHeight, 3));
    EXPECT_EQ(r.lines, cleanLines(kWidth, kHeight, 3));
    EXPECT_TRUE(r.allIntact(kWidth, kHeight, 3));
}

// qora-testcam on a link of MTU 9000 (its side splitting segmented sends),
// with its options; its frames carry testcam::fillPattern of their block id
// modulo its 4 patterns, its frame count.
CameraSpec testCamera(const std::vector<std::string> &options) {
    CameraSpec s = onSubnet(0, "");
    s.moduleMtu = s.cameraMtu = 9000;
    s.splitSegments = true;
    s.program = {QORA_TESTCAM_PATH};
    s.program.insert(s.program.end(), options.begin(), options.end());
    return s;
}

// Frame i of a result from qora-testcam holds its pattern.
AssertionResult testPattern(const Capture &r, size_t i, size_t bytes) {
    std::vector<uint8_t> sent(bytes);
    testcam::fillPattern(sent.data(), bytes, r.field(i, "FRAMECOUNT") % 4);
    if (std::memcmp(r.slice(i, bytes), sent.data(), bytes) != 0)
        return AssertionFailure() << "frame " << i << " (count " << r.field(i, "FRAMECOUNT")
                                  << ") differs from what the camera sent";
    return AssertionSuccess();
}

// Frames of 4096 x 3072 Mono16, 24 MiB each, beyond the 2048 x 2048 of the
// fake camera's description, in jumbo packets: each lands whole in its slice
// of the host's array.
TEST_F(Network, FramesLargerThanTheFakeCamerasLandWholeInTheHostsArray) {
    const CameraSpec spec = testCamera({"--line-rate", "2"});
    const std::string &cam = spec.address;
    ASSERT_TRUE(camera(spec));
    ASSERT_TRUE(loadModule());
    run("QORA_OPEN", cam);
    constexpr uint32_t kW = 4096, kH = 3072, kCount = 4;
    ASSERT_TRUE(setSize(cam, kW, kH));
    ASSERT_FALSE(set(cam, "AcquisitionFrameRate", idlhost::floatVar(10.0f)).abandoned);
    ASSERT_FALSE(set(cam, "PacketSize", idlhost::ulongVar(8228)).abandoned);
    Capture r = acquire(cam, kCount);
    ASSERT_TRUE(r.shaped(kW, kH, kCount));
    EXPECT_EQ(r.lines, cleanLines(kW, kH, kCount));
    for (size_t i = 0; i < kCount; i++) {
        EXPECT_EQ(r.status(i), 0) << "frame " << i;
        EXPECT_EQ(r.field(i, "WIDTH"), kW) << "frame " << i;
        EXPECT_EQ(r.field(i, "HEIGHT"), kH) << "frame " << i;
        EXPECT_TRUE(testPattern(r, i, size_t(kW) * kH * 2));
        if (i > 0) {
            EXPECT_EQ(r.field(i, "FRAMECOUNT"), r.field(i - 1, "FRAMECOUNT") + 1);
        }
    }
    EXPECT_EQ(run("QORA_CLOSE", cam), Lines{"Camera close done"});
}

// One packet in twenty cut to half its data: Aravis takes such a frame for
// complete. Its record says it is not (STATUS data missing, its geometry
// kept); every frame with STATUS 0 holds what the camera sent.
TEST_F(Network, PacketsCutShortFailTheirFrames) {
    const CameraSpec spec = testCamera({"--truncate", "0.05"});
    const std::string &cam = spec.address;
    ASSERT_TRUE(camera(spec));
    ASSERT_TRUE(loadModule());
    run("QORA_OPEN", cam);
    constexpr uint32_t kW = 256, kH = 256, kCount = 40;
    ASSERT_TRUE(setSize(cam, kW, kH));
    ASSERT_FALSE(set(cam, "PacketSize", idlhost::ulongVar(8228)).abandoned);
    Capture r = acquire(cam, kCount);
    ASSERT_TRUE(r.shaped(kW, kH, kCount));
    uint32_t whole = 0, cut = 0;
    for (size_t i = 0; i < kCount; i++) {
        if (r.status(i) == 0) {
            whole++;
            EXPECT_TRUE(testPattern(r, i, size_t(kW) * kH * 2));
            continue;
        }
        cut++;
        EXPECT_EQ(r.status(i), ePvErrDataMissing) << "frame " << i;
        EXPECT_EQ(r.field(i, "WIDTH"), kW) << "frame " << i;
    }
    std::printf("%u frames in packets of 8228 bytes, one in 20 cut short: %u whole, %u failed\n",
                kCount, whole, cut);
    // 16 packets a frame: more than half the frames lose one.
    EXPECT_GT(cut, 0u);
    EXPECT_GT(whole, 0u);
    EXPECT_EQ(run("QORA_CLOSE", cam), Lines{"Camera close done"});
}

// The stream stops after 150 frames of each acquisition while the camera
// answers control: QORA_ACQUIRE returns within the camera library's bound
// (3 s without a frame at this rate), the records say which frames came (the
// rest of their batch never captured: STATUS not 0, WIDTH 0; the batches
// after it never queued), and the next acquisition goes the same way. The
// camera starts before the first frame is queued, so its first frame or two
// may come before there is a buffer for them, as with any camera library.
TEST_F(Network, AStreamThatStopsEndsTheAcquisitionAndTheNextOneGoesOn) {
    const CameraSpec spec = testCamera({"--stream-stops-after", "150"});
    const std::string &cam = spec.address;
    ASSERT_TRUE(camera(spec));
    ASSERT_TRUE(loadModule());
    run("QORA_OPEN", cam);
    constexpr uint32_t kW = 128, kH = 128, kCount = 300, kSent = 150, kEarly = 2, kBatchEnd = 200;
    ASSERT_TRUE(setSize(cam, kW, kH));
    ASSERT_FALSE(set(cam, "PacketSize", idlhost::ulongVar(8228)).abandoned);
    for (int k = 0; k < 2; k++) {
        SCOPED_TRACE("acquisition " + std::to_string(k + 1));
        Capture r = acquire(cam, kCount);
        ASSERT_TRUE(r.shaped(kW, kH, kCount));
        EXPECT_EQ(r.lines, cleanLines(kW, kH, kCount));
        EXPECT_LT(r.seconds, kCount / kRate + 3 + 5);
        // The frames that came: the first records, whole, in the camera's
        // order without a gap, as many as it sent after the first queue call.
        size_t came = 0;
        while (came < kCount && r.status(came) == 0 && r.field(came, "WIDTH") != 0) {
            EXPECT_TRUE(testPattern(r, came, size_t(kW) * kH * 2)) << "frame " << came;
            if (came > 0) {
                EXPECT_EQ(r.field(came, "FRAMECOUNT"), r.field(came - 1, "FRAMECOUNT") + 1)
                    << "frame " << came;
            }
            came++;
        }
        EXPECT_GE(came, kSent - kEarly);
        EXPECT_LE(came, kSent);
        for (size_t i = came; i < kCount; i++) {
            if (i < kBatchEnd) {
                EXPECT_NE(r.status(i), 0) << "frame " << i;
            }
            EXPECT_EQ(r.field(i, "WIDTH"), 0u) << "frame " << i;
            EXPECT_EQ(r.field(i, "FRAMECOUNT"), 0u) << "frame " << i;
        }
    }
    EXPECT_EQ(run("QORA_CLOSE", cam), Lines{"Camera close done"});
}

// A camera's booleans read and write as the enumeration values "False" and
// "True". An integer whose range reaches below 0 or beyond 32 bits is a
// signed 64-bit attribute, which keeps its value and which the module does
// not carry; one whose range fits is unsigned 32-bit.
TEST_F(Network, BooleansAreFalseOrTrueAndIntegersKeepTheirValue) {
    CameraSpec spec = onSubnet(0, "FEATURES");
    spec.genicam = wideGenicam();
    ASSERT_NE(spec.genicam, "");
    const std::string &cam = spec.address;
    ASSERT_TRUE(camera(spec));
    ASSERT_TRUE(loadModule());
    EXPECT_EQ(run("QORA_OPEN", cam), opened(1500));
    tPvHandle handle = handleOf(cam);
    ASSERT_NE(handle, nullptr);

    // "TestBoolean" is "TestRegister" holding 321 (on) or 123 (off).
    tPvAttributeInfo info{};
    ASSERT_EQ(PvAttrInfo(handle, "TestBoolean", &info), ePvErrSuccess);
    EXPECT_EQ(info.Datatype, uint32_t(ePvDatatypeEnum));
    auto text = [&](const char *name) {
        auto out = get(cam, name);
        EXPECT_FALSE(out.abandoned) << name << ": " << out.error;
        return out.value && out.value->type == IDL_TYP_STRING ? idlhost::text(out.value) : "?";
    };
    auto number = [&](const char *name) -> IDL_ULONG {
        auto out = get(cam, name);
        EXPECT_FALSE(out.abandoned) << name << ": " << out.error;
        return out.value && out.value->type == IDL_TYP_ULONG ? out.value->value.ul : 0xDEADu;
    };
    EXPECT_EQ(text("TestBoolean"), "False");
    for (auto [value, held] : {std::pair{"True", 321u}, std::pair{"False", 123u}}) {
        ASSERT_FALSE(set(cam, "TestBoolean", str(value)).abandoned) << value;
        EXPECT_EQ(text("TestBoolean"), value);
        EXPECT_EQ(number("TestRegister"), held) << value;
    }
    auto names = call("QORA_LIST_ATTRIBUTE", {str(cam)});
    ASSERT_FALSE(names.abandoned) << names.error;
    const auto *listed = reinterpret_cast<const IDL_STRING *>(names.value->value.arr->data);
    std::set<std::string> all;
    for (IDL_MEMINT i = 0; i < names.value->value.arr->n_elts; i++)
        all.insert(idlhost::text(listed[i]));
    // Outside the fake camera's category tree: reached by name, not listed.
    EXPECT_FALSE(all.count("TestBoolean"));

    // "StructEntry_16_31" is the low half of "TestRegister", signed: 0xFFFF
    // makes it -1. "TestWideInteger" is 2^33, with no range given.
    ASSERT_FALSE(set(cam, "TestRegister", idlhost::ulongVar(0xFFFF)).abandoned);
    EXPECT_EQ(number("StructEntry_0_15"), 0u);
    for (const char *wide : {"StructEntry_16_31", "TestWideInteger"}) {
        ASSERT_EQ(PvAttrInfo(handle, wide, &info), ePvErrSuccess);
        EXPECT_EQ(info.Datatype, uint32_t(ePvDatatypeInt64)) << wide;
        uint32_t value = 7;
        EXPECT_EQ(PvAttrUint32Get(handle, wide, &value), ePvErrWrongType) << wide;
        EXPECT_EQ(value, 7u) << "a refused read writes nothing";
    }
    int64_t wide = 0;
    EXPECT_EQ(PvAttrInt64Get(handle, "StructEntry_16_31", &wide), ePvErrSuccess);
    EXPECT_EQ(wide, -1);
    EXPECT_EQ(PvAttrInt64Get(handle, "TestWideInteger", &wide), ePvErrSuccess);
    EXPECT_EQ(wide, int64_t(1) << 33);
    EXPECT_EQ(PvAttrInt64Set(handle, "StructEntry_16_31", 0xFFFFFFFF), ePvErrOutOfRange)
        << "outside the signed half's range, never cut to fit";
    EXPECT_EQ(PvAttrInt64Set(handle, "StructEntry_16_31", -2), ePvErrSuccess);
    EXPECT_EQ(number("TestRegister"), 0xFFFEu);
    ASSERT_FALSE(set(cam, "TestRegister", idlhost::ulongVar(0xFFFFFFFFu)).abandoned);
    EXPECT_EQ(number("TestRegister"), 0xFFFFFFFFu) << "the widest value that fits";

    // Through the module: the error of the operation, as for any failure.
    struct Refusal {
        const char *name;
        IDL_VPTR value; // written; read when null
        const char *error;
    };
    for (const Refusal &r :
         {Refusal{"TestBoolean", str("Maybe"), "PvAttrEnumSet error"},
          Refusal{"TestBoolean", str("true"), "PvAttrEnumSet error"},
          Refusal{"StructEntry_16_31", idlhost::ulongVar(0xFFFFFFFFu), "PvAttrInt64Set error"}}) {
        ASSERT_FALSE(set(cam, "TestRegister", idlhost::ulongVar(0xFFFF)).abandoned);
        auto out = r.value ? set(cam, r.name, r.value) : get(cam, r.name);
        EXPECT_TRUE(out.abandoned) << r.name;
        EXPECT_EQ(out.error, r.error) << r.name;
    }
    // The 64-bit ones as LONG64, whole.
    ASSERT_FALSE(set(cam, "TestRegister", idlhost::ulongVar(0xFFFF)).abandoned);
    for (auto [name, whole] : {std::pair{"StructEntry_16_31", int64_t(-1)},
                               std::pair{"TestWideInteger", int64_t(1) << 33}}) {
        auto out = get(cam, name);
        ASSERT_FALSE(out.abandoned) << name << ": " << out.error;
        EXPECT_EQ(out.value->type, IDL_TYP_LONG64) << name;
        EXPECT_EQ(out.value->value.l64, whole) << name;
    }
    // A value written whole is read back whole.
    EXPECT_EQ(PvAttrInt64Set(handle, "TestWideInteger", -(int64_t(1) << 40)), ePvErrSuccess);
    EXPECT_EQ(PvAttrInt64Get(handle, "TestWideInteger", &wide), ePvErrSuccess);
    EXPECT_EQ(wide, -(int64_t(1) << 40));
    EXPECT_EQ(run("QORA_CLOSE", cam), Lines{"Camera close done"});
}

// Not part of the test command: tools/fifty-cameras.sh runs it. Fifty
// cameras, the pool's capacity, each on a link of its own, and one more.
TEST_F(Network, DISABLED_FiftyCameras) {
    constexpr int kCameras = 50;
    constexpr uint32_t kFrames = 10, kW = 512, kH = 512;
    auto address = [](int k, int host) {
        return "192.0.2." + std::to_string(4 * k + host); // a /30 per camera
    };
    auto step = [](const char *what, Clock::time_point since) {
        std::printf("%-46s %7.2f s\n", what, secondsSince(since));
        std::fflush(stdout);
    };

    Clock::time_point t = Clock::now();
    for (int k = 0; k <= kCameras; k++) {
        CameraSpec s;
        s.address = address(k, 2);
        s.moduleAddress = address(k, 1);
        s.prefix = 30;
        s.serial = "F";
        s.serial += std::to_string(k + 1); // not "F" + ...: GCC 12's false -Wrestrict at -O3
        ASSERT_TRUE(camera(s));
    }
    step("51 cameras started, each on its own link", t);

    t = Clock::now();
    ASSERT_TRUE(loadModule());
    IDL_VPTR records = list();
    step(("module loaded, QORA_LIST: " + std::to_string(count(records)) + " listed").c_str(), t);
    EXPECT_EQ(count(records), 50) << "the listing holds at most 50";

    t = Clock::now();
    std::vector<std::string> open;
    for (int k = 0; k < kCameras; k++) {
        ASSERT_EQ(run("QORA_OPEN", address(k, 2)), opened(1500, open)) << address(k, 2);
        open.push_back(address(k, 2));
    }
    step("50 cameras opened", t);
    for (int k = 0; k < kCameras; k++)
        ASSERT_TRUE(setSize(address(k, 2), kW, kH));

    t = Clock::now();
    uint64_t failed = 0, missing = 0;
    double slowest = 0, span = 0; // span: first to last frame, by the time stamps
    for (int k = 0; k < kCameras; k++) {
        Capture r = acquire(address(k, 2), kFrames);
        ASSERT_TRUE(r.shaped(kW, kH, kFrames)) << address(k, 2);
        EXPECT_EQ(r.lines, cleanLines(kW, kH, kFrames)) << address(k, 2);
        slowest = std::max(slowest, r.seconds);
        span += (r.stamp(kFrames - 1) - r.stamp(0)) / 1e9;
        for (size_t i = 0; i < kFrames; i++) {
            failed += r.status(i) != 0;
            if (i > 0 && r.field(i, "FRAMECOUNT") > r.field(i - 1, "FRAMECOUNT"))
                missing += r.field(i, "FRAMECOUNT") - r.field(i - 1, "FRAMECOUNT") - 1;
        }
        idlhost::release(r.out.value);
    }
    const double all = secondsSince(t);
    step("10 frames from each of 50 in turn", t);
    std::printf("  a call: %.2f s on average, %.2f s the slowest; first to last frame %.2f s "
                "on average (%.0f frames/s asked)\n",
                all / kCameras, slowest, span / kCameras, kRate);
    std::printf("  frames with a non-zero status: %llu of %d; frames missing from the counts: "
                "%llu\n",
                static_cast<unsigned long long>(failed), kCameras * int(kFrames),
                static_cast<unsigned long long>(missing));

    t = Clock::now();
    auto out = call("QORA_OPEN", {str(address(kCameras, 2))});
    step("51st open", t);
    EXPECT_TRUE(out.abandoned);
    EXPECT_EQ(out.error, "QoraOpen poolAdd error -1");
    std::printf("  %zu lines, the last \"%s\"\n", idlhost::texts().size(), out.error.c_str());

    t = Clock::now();
    for (int k = 0; k < kCameras; k++)
        EXPECT_EQ(run("QORA_CLOSE", address(k, 2)), Lines{"Camera close done"});
    step("50 cameras closed", t);

    t = Clock::now();
    idlhost::exitHost();
    idlhost::reset();
    loaded_ = false;
    step("library shut down (the 51st camera with it)", t);
    t = Clock::now();
    testnet::removeCameras();
    step("51 cameras stopped, their links removed", t);
}

} // namespace

// Builds the module's side of the network before anything else runs, or
// skips (exit code 77) in one line.
int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const std::string why = testnet::enter();
    if (!why.empty()) {
        std::printf("network_test: skipped: %s\n", why.c_str());
        return 77;
    }
    int result = RUN_ALL_TESTS();
    testnet::leave();
    return result;
}
