// The built module end to end on a real protocol: qora_dlm.so loaded into the
// stand-in host drives Aravis's fake GigE Vision camera on 127.0.0.1 through
// the camera library on Aravis. This program links that library, so the
// libPvAPI.so the module binds by name is already loaded when the host loads
// the module.
#include "all_zero.h"
#include "acquisition_lines.h"
#include "camera/pvapi.h"
#include "fake_camera.h"
#include "frame_records.h"
#include "idlhost.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace fakegv;
using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;
using Lines = std::vector<std::string>;

const Lines kOpened{"Camera not in pool", "PacketSize is 8228", "PixelFormat set to Mono16"};

std::string num(uint64_t v) {
    return std::to_string(v);
}

class ModuleOnAravis : public ::testing::Test, protected Acquired {
  protected:
    void SetUp() override {
        ASSERT_TRUE(lock_.take());
        ASSERT_TRUE(fake_.start());
        idlhost::reset();
        ASSERT_EQ(idlhost::load(QORA_MODULE_PATH), 1);
        idlhost::clearMessages();
    }
    void TearDown() override {
        idlhost::exitHost(); // the module's exit handler shuts the library down
        idlhost::reset();
        fake_.kill();
        lock_.release();
    }

    static IDL_VPTR str(const std::string &s) { return idlhost::stringVar(s); }
    static idlhost::Outcome call(const std::string &name, const std::vector<IDL_VPTR> &args) {
        idlhost::clearMessages();
        return idlhost::call(name, args);
    }
    static idlhost::Outcome get(const char *attribute) {
        return call("QORA_GET_ATTRIBUTE", {str(kAddress), str(attribute)});
    }
    static idlhost::Outcome set(const char *attribute, IDL_VPTR value) {
        return call("QORA_SET_ATTRIBUTE", {str(kAddress), str(attribute), value});
    }
    // A procedure's lines; the call must not end in an error.
    static Lines run(const char *procedure) {
        auto out = call(procedure, {str(kAddress)});
        EXPECT_FALSE(out.abandoned) << procedure << ": " << out.error;
        return idlhost::texts();
    }

    // QORA_LIST; the index of the record with the fake camera's address, or -1.
    long list() {
        auto out = call("QORA_LIST", {});
        EXPECT_FALSE(out.abandoned) << out.error;
        cameras_ = out.value;
        if (!cameras_ || cameras_->type != IDL_TYP_STRUCT) return -1;
        for (IDL_MEMINT i = 0; i < cameras_->value.s.arr->n_elts; i++)
            if (idlhost::fieldText(cameras_, size_t(i), "IPADDRESS") == kAddress) return long(i);
        return -1;
    }

    // QORA_ACQUIRE of n frames with records. `meanwhile` runs while the call
    // does.
    idlhost::Outcome acquire(IDL_LONG n, const std::function<void()> &meanwhile = {}) {
        records = idlhost::undefinedVar();
        idlhost::Outcome out = acquireGuarded(kAddress, n, records, meanwhile);
        image = out.value;
        return out;
    }

    // Frame i never queued: record and slice as the host made them, zero.
    AssertionResult unwritten(size_t i, size_t bytes) const {
        const size_t size = idlhost::recordSize(records);
        if (!allZero(records->value.s.arr->data + i * size, size))
            return AssertionFailure() << "record " << i << " is written";
        return allZero(slice(i, bytes), bytes) << " in frame " << i;
    }

    PortLock lock_;
    FakeCamera fake_;
    IDL_VPTR cameras_ = nullptr;
};

TEST_F(ModuleOnAravis, ListFindsTheCameraAndOpenPreparesIt) {
    // The library the module calls is the one on Aravis, not the stand-in.
    Dl_info library{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&PvInitialize), &library), 0);
    EXPECT_NE(std::strstr(library.dli_fname, "camera-libraries/aravis/libPvAPI.so"), nullptr)
        << library.dli_fname;

    long k = list();
    ASSERT_GE(k, 0) << "no camera listed with the address " << kAddress;
    const Lines lines = idlhost::texts();
    const size_t n = size_t(cameras_->value.s.arr->n_elts);
    ASSERT_EQ(lines.size(), n + 1);
    EXPECT_EQ(lines[0], "QORA_LIST:  " + num(n) + " camera detected");
    const IDL_LONG id = idlhost::field<IDL_LONG>(cameras_, k, "UNIQUEID");
    const std::string name = idlhost::fieldText(cameras_, k, "CAMERANAME");
    EXPECT_NE(id, 0);
    EXPECT_EQ(name, "Fake") << "no user-defined name: the model";
    EXPECT_EQ(lines[k + 1], "QORA_LIST:  " + std::string(kSerial) + " [ID " + num(uint32_t(id)) +
                                "] [Name " + name + "] [IP " + kAddress + "]");
    EXPECT_EQ(idlhost::fieldText(cameras_, k, "MODELNAME"), "Fake");
    EXPECT_EQ(idlhost::fieldText(cameras_, k, "SERIALNUMBER"), kSerial);
    EXPECT_NE(idlhost::fieldText(cameras_, k, "FIRMWAREVERSION"), "");
    EXPECT_EQ(idlhost::field<IDL_LONG>(cameras_, k, "PERMITTEDACCESS"),
              ePvAccessMonitor | ePvAccessMaster);
    EXPECT_NE(idlhost::field<IDL_LONG>(cameras_, k, "INTERFACEID"), 0);
    EXPECT_EQ(idlhost::field<IDL_LONG>(cameras_, k, "INTERFACETYPE"), 0);
    // Link-local configuration, with the subnet and gateway registers the
    // fake camera leaves zero.
    EXPECT_EQ(idlhost::field<IDL_LONG>(cameras_, k, "IPCONFIGMODE"), 4);
    EXPECT_EQ(idlhost::fieldText(cameras_, k, "IPSUBNET"), "0.0.0.0");
    EXPECT_EQ(idlhost::fieldText(cameras_, k, "IPGATEWAY"), "0.0.0.0");

    // Loopback carries the largest packet the module asks for.
    EXPECT_EQ(run("QORA_OPEN"), kOpened);
    auto pixels = get("PixelFormat");
    ASSERT_FALSE(pixels.abandoned) << pixels.error;
    EXPECT_EQ(idlhost::text(pixels.value), "Mono16");
    EXPECT_EQ(run("QORA_OPEN"), Lines{"QoraOpen: 127.0.0.1 already open"});

    // Closing gives control back: the camera opens again.
    EXPECT_EQ(run("QORA_CLOSE"), Lines{"Camera close done"});
    EXPECT_EQ(run("QORA_CLOSE"), Lines{});
    EXPECT_EQ(run("QORA_OPEN"), kOpened);
}

TEST_F(ModuleOnAravis, AttributesReadWriteAndListTheCamerasFeatures) {
    ASSERT_EQ(run("QORA_OPEN"), kOpened);

    // Reads, typed by the feature.
    struct Read {
        const char *name;
        int type;
    };
    for (const Read &r :
         {Read{"Width", IDL_TYP_ULONG}, Read{"Height", IDL_TYP_ULONG},
          Read{"ExposureTimeAbs", IDL_TYP_FLOAT}, Read{"AcquisitionFrameRate", IDL_TYP_FLOAT},
          Read{"PixelFormat", IDL_TYP_STRING}, Read{"DeviceModelName", IDL_TYP_STRING}}) {
        auto out = get(r.name);
        ASSERT_FALSE(out.abandoned) << r.name << ": " << out.error;
        ASSERT_NE(out.value, nullptr) << r.name;
        EXPECT_EQ(out.value->type, r.type) << r.name;
    }
    EXPECT_EQ(get("Width").value->value.ul, kWidth);
    EXPECT_EQ(idlhost::text(get("DeviceModelName").value), "Fake");

    // Writes, read back; the frame size follows the geometry.
    ASSERT_FALSE(set("Width", idlhost::ulongVar(256)).abandoned);
    ASSERT_FALSE(set("Height", idlhost::ulongVar(128)).abandoned);
    EXPECT_EQ(get("Width").value->value.ul, 256u);
    EXPECT_EQ(get("Height").value->value.ul, 128u);
    EXPECT_EQ(get("TotalBytesPerFrame").value->value.ul, 256u * 128u * 2u);
    ASSERT_FALSE(set("Width", idlhost::ulongVar(kWidth)).abandoned);
    ASSERT_FALSE(set("Height", idlhost::ulongVar(kHeight)).abandoned);
    EXPECT_EQ(get("TotalBytesPerFrame").value->value.ul, kFrameBytes);
    ASSERT_FALSE(set("AcquisitionFrameRate", idlhost::floatVar(40.0f)).abandoned);
    EXPECT_FLOAT_EQ(get("AcquisitionFrameRate").value->value.f, 40.0f);
    ASSERT_FALSE(set("PixelFormat", str("Mono8")).abandoned);
    EXPECT_EQ(idlhost::text(get("PixelFormat").value), "Mono8");
    EXPECT_EQ(get("TotalBytesPerFrame").value->value.ul, kWidth * kHeight);

    // Statistics and commands read as -1 and take no value, quietly.
    for (const char *quiet : {"StatFramesCompleted", "AcquisitionStart"}) {
        auto out = get(quiet);
        ASSERT_FALSE(out.abandoned) << quiet << ": " << out.error;
        EXPECT_EQ(out.value->type, IDL_TYP_LONG) << quiet;
        EXPECT_EQ(out.value->value.l, -1) << quiet;
        EXPECT_FALSE(set(quiet, idlhost::ulongVar(1)).abandoned) << quiet;
        EXPECT_EQ(idlhost::texts(), Lines{}) << quiet;
    }

    // The camera's refusals, and a value that a boolean does not take.
    struct Refusal {
        const char *name;
        IDL_VPTR value; // written; read when null
        const char *error;
    };
    for (const Refusal &r :
         {Refusal{"NoSuchFeature", nullptr, "Attribute NoSuchFeature does not exist"},
          Refusal{"Width", idlhost::ulongVar(100000), "PvAttrUint32Set error"},
          Refusal{"PixelFormat", str("NoSuchFormat"), "PvAttrEnumSet error"},
          Refusal{"TestBoolean", str("Maybe"), "PvAttrEnumSet error"}}) {
        auto out = r.value ? set(r.name, r.value) : get(r.name);
        EXPECT_TRUE(out.abandoned) << r.name;
        EXPECT_EQ(out.error, r.error) << r.name;
    }

    // The list holds every name once, in the same order each time.
    auto out = call("QORA_LIST_ATTRIBUTE", {str(kAddress)});
    ASSERT_FALSE(out.abandoned) << out.error;
    ASSERT_EQ(out.value->type, IDL_TYP_STRING);
    ASSERT_TRUE(out.value->flags & IDL_V_ARR);
    auto names = [](IDL_VPTR v) {
        const auto *s = reinterpret_cast<const IDL_STRING *>(v->value.arr->data);
        std::vector<std::string> all;
        for (IDL_MEMINT i = 0; i < v->value.arr->n_elts; i++)
            all.push_back(idlhost::text(s[i]));
        return all;
    };
    const std::vector<std::string> listed = names(out.value);
    const std::set<std::string> unique(listed.begin(), listed.end());
    EXPECT_EQ(unique.size(), listed.size()) << "a name listed twice";
    // The fake camera's AcquisitionFrameRate lies outside its category tree:
    // not listed, but read and written by its name all the same.
    EXPECT_FALSE(unique.count("AcquisitionFrameRate"));
    for (const char *expected :
         {"Width", "Height", "PixelFormat", "ExposureTimeAbs", "AcquisitionMode",
          "AcquisitionStart", "AcquisitionStop", "TotalBytesPerFrame", "PacketSize",
          "FrameStartTriggerMode", "StatFramesCompleted", "StatFramesDropped"})
        EXPECT_TRUE(unique.count(expected)) << expected;
    EXPECT_EQ(names(call("QORA_LIST_ATTRIBUTE", {str(kAddress)}).value), listed);
}

TEST_F(ModuleOnAravis, Acquires200FramesAsTheCameraSentThem) {
    ASSERT_EQ(run("QORA_OPEN"), kOpened);
    ASSERT_FALSE(set("AcquisitionFrameRate", idlhost::floatVar(100.0f)).abandoned);
    constexpr uint32_t kCount = 200;
    auto out = acquire(kCount);
    ASSERT_FALSE(out.abandoned) << out.error;
    EXPECT_EQ(idlhost::texts(), cleanLines(kWidth, kHeight, kCount));
    ASSERT_TRUE(shaped(kWidth, kHeight, kCount));

    Reference reference;
    int gaps = 0;
    for (size_t i = 0; i < kCount; i++) {
        ASSERT_TRUE(intact(i, kWidth, kHeight, reference));
        if (i == 0) continue;
        EXPECT_EQ(field(i, "FRAMECOUNT"), field(i - 1, "FRAMECOUNT") + 1) << "frame " << i;
        EXPECT_GT(stamp(i), stamp(i - 1)) << "frame " << i;
        gaps += field(i, "FRAMECOUNT") != field(i - 1, "FRAMECOUNT") + 1;
    }
    const double rate = (kCount - 1) / ((stamp(kCount - 1) - stamp(0)) / 1e9);
    RecordProperty("frames_per_second", std::to_string(rate));
    std::printf("%u frames of %u x %u through the module: %.1f frames/s by the camera's time "
                "stamps, %d frames missing\n",
                kCount, kWidth, kHeight, rate, gaps);

    EXPECT_EQ(run("QORA_CLOSE"), Lines{"Camera close done"});
    out = acquire(1);
    ASSERT_NE(out.value, nullptr);
    EXPECT_EQ(out.value->type, IDL_TYP_LONG);
    EXPECT_EQ(out.value->value.l, -1) << "acquisition from a closed camera";
}

// The camera dies while QORA_ACQUIRE waits on it; the call returns, the
// frames before the loss are whole, the rest are marked or untouched, and
// the camera, once back, is listed and opened again.
TEST_F(ModuleOnAravis, LosingTheCameraMidAcquisitionEndsItAndTheSessionGoesOn) {
    ASSERT_EQ(run("QORA_OPEN"), kOpened);
    // Small frames, so that 2000 of them, far more than arrive before the
    // kill, stay cheap.
    constexpr uint32_t kW = 128, kH = 128, kCount = 2000;
    constexpr size_t kBytes = size_t(kW) * kH * 2;
    ASSERT_FALSE(set("Width", idlhost::ulongVar(kW)).abandoned);
    ASSERT_FALSE(set("Height", idlhost::ulongVar(kH)).abandoned);
    ASSERT_FALSE(set("AcquisitionFrameRate", idlhost::floatVar(100.0f)).abandoned);
    Clock::time_point killed;
    auto out = acquire(kCount, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        fake_.kill();
        killed = Clock::now();
    });
    const double returned = secondsSince(killed);
    ASSERT_FALSE(out.abandoned) << out.error;
    ASSERT_TRUE(shaped(kW, kH, kCount));
    // The wait ends with the loss; the lost camera refuses the stop.
    Lines lines = cleanLines(kW, kH, kCount);
    lines.insert(lines.begin() + 7, "AcquisitionStop error 8");
    EXPECT_EQ(idlhost::texts(), lines);

    // Whole frames up to the loss; the rest of that batch handed back marked
    // (or refused when queued after the loss); the batches after it never queued.
    Reference reference(kW, kH);
    size_t good = 0;
    for (; good < kCount && status(good) == 0 && field(good, "FRAMECOUNT") != 0; good++) {
        ASSERT_TRUE(intact(good, kW, kH, reference));
        if (good == 0) continue;
        EXPECT_EQ(field(good, "FRAMECOUNT"), field(good - 1, "FRAMECOUNT") + 1) << good;
        EXPECT_GT(stamp(good), stamp(good - 1)) << good;
    }
    const size_t batchEnd = (good / 100 + 1) * 100;
    size_t marked = 0;
    for (size_t i = good; i < kCount; i++) {
        if (i < batchEnd && status(i) != 0)
            marked++;
        else
            ASSERT_TRUE(unwritten(i, kBytes));
    }
    EXPECT_GT(good, 0u) << "no frame arrived before the kill";
    EXPECT_GT(marked, 0u) << "no queued frame marked by the loss";
    std::printf("camera killed after %zu whole frames; QORA_ACQUIRE returned %.2f s after the "
                "kill, %zu frames marked\n",
                good, returned, marked);
    RecordProperty("seconds_from_loss_to_return", std::to_string(returned));

    // The lost camera keeps its name in the pool, so it is not opened again
    // and its reads fail, until it is closed.
    ASSERT_TRUE(fake_.start());
    EXPECT_EQ(run("QORA_OPEN"), Lines{"QoraOpen: 127.0.0.1 already open"});
    out = acquire(3);
    EXPECT_TRUE(out.abandoned);
    EXPECT_EQ(idlhost::texts(),
              (Lines{"Get width/height error 1", "Array dimensions must be greater than 0."}));
    EXPECT_EQ(run("QORA_CLOSE"), Lines{"Camera close done"});

    // Then the camera is listed and opened again, and sends as before.
    ASSERT_GE(list(), 0) << "the camera is not listed again";
    EXPECT_EQ(run("QORA_OPEN"), kOpened);
    out = acquire(3);
    ASSERT_FALSE(out.abandoned) << out.error;
    EXPECT_EQ(idlhost::texts(), cleanLines(kWidth, kHeight, 3));
    ASSERT_TRUE(shaped(kWidth, kHeight, 3));
    Reference restarted;
    for (size_t i = 0; i < 3; i++)
        EXPECT_TRUE(intact(i, kWidth, kHeight, restarted));
}

} // namespace
