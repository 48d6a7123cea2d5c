// The camera library on Aravis against Aravis's fake GigE Vision camera
// (fake_camera.h), started for each test and killed after it.
// The library is driven directly through camera/pvapi.h, in the order the
// module drives it.
#include "camera/pvapi.h"
#include "fake_camera.h"

#include <arv.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace fakegv;

// Compared with the time measured once a call has returned, so it judges how long the call took
// and does not interrupt it.
constexpr auto kNoHang = std::chrono::seconds(10); // far beyond any bounded wait

// Frame descriptors over one block of image memory, as the module lays
// them out: descriptor i at byte i x size, its first context word i.
struct Frames {
    // Each descriptor points into data, so data must not be resized afterwards, and a copied
    // Frames would still point at the first one's memory. With count 3 and size 100, descriptor 2
    // starts at byte 200. The index stored in Context[0] lets recordCall tell which frame came
    // back.
    Frames(size_t count, uint32_t size) : descriptors(count), data(count * size) {
        for (size_t i = 0; i < count; ++i) {
            descriptors[i].ImageBuffer = data.data() + i * size;
            descriptors[i].ImageBufferSize = size;
            descriptors[i].Context[0] = reinterpret_cast<void *>(i);
        }
    }
    tPvFrame &operator[](size_t i) { return descriptors[i]; }
    // Goes through the descriptor's own pointer, so a comparison reads the memory that the library
    // was given.
    const uint8_t *image(size_t i) const {
        return static_cast<const uint8_t *>(descriptors[i].ImageBuffer);
    }
    std::vector<tPvFrame> descriptors;
    std::vector<uint8_t> data;
};

// Callbacks in the order they came, by context word.
std::mutex calledMutex;
// Global because a callback receives nothing but the frame pointer. SetUp empties it, so one
// test's calls do not count in the next.
std::vector<uintptr_t> called;

// The lock is needed because a callback may come on a library thread while the test reads the
// list. Tests that pass nullptr instead of this function leave the list unchanged.
void PVDECL recordCall(tPvFrame *frame) {
    std::lock_guard<std::mutex> lock(calledMutex);
    called.push_back(reinterpret_cast<uintptr_t>(frame->Context[0]));
}

// Returns a copy made under the lock, so a test can walk it even if a callback arrives meanwhile.
std::vector<uintptr_t> calls() {
    std::lock_guard<std::mutex> lock(calledMutex);
    return called;
}

// Joins the two 32-bit halves. The cast has to come before the shift, because shifting a 32-bit
// value by 32 is undefined. Hi 1 and Lo 5 give 4294967301.
uint64_t timestampOf(const tPvFrame &f) {
    return static_cast<uint64_t>(f.TimestampHi) << 32 | f.TimestampLo;
}

// Gives each test its own camera process and library session. A test that closes the camera, or
// shuts the library down, must set handle to nullptr or open again, because TearDown closes
// whatever handle is not null.
class AravisCamera : public ::testing::Test {
  protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(calledMutex);
            called.clear();
        }
        // The lock comes before the camera and the camera before the library; TearDown undoes them
        // in reverse. A failed assertion here skips the test body, but GoogleTest still runs
        // TearDown, which must therefore cope with a setup that stopped half way.
        ASSERT_TRUE(lock.take());
        ASSERT_TRUE(fake.start());
        ASSERT_EQ(PvInitialize(), ePvErrSuccess);
    }
    void TearDown() override {
        // Null when the test opened nothing or has already given the handle up. The camera is
        // closed and the library shut down while the fake camera can still answer, and only then
        // is it killed.
        if (handle) PvCameraClose(handle);
        PvUnInitialize();
        fake.kill();
        lock.release();
    }

    // Opens the fake camera as the module's open does: master access, packet
    // size adjusted to at most 8228, 16-bit pixels.
    void openLikeTheModule() {
        ASSERT_EQ(PvCameraOpenByAddr(inet_addr(kAddress), ePvAccessMaster, &handle), ePvErrSuccess);
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(PvCaptureAdjustPacketSize(handle, 8228), ePvErrSuccess);
        // The pixel format decides the frame size, so it is set before a test reads
        // TotalBytesPerFrame or lays out Frames. Mono16 takes two bytes per pixel.
        ASSERT_EQ(PvAttrEnumSet(handle, "PixelFormat", "Mono16"), ePvErrSuccess);
    }

    // Starts the capture and the camera, then queues every frame at once.
    void startAndQueueAll(Frames &frames) {
        // The receiving side starts before the camera is told to send. An ASSERT leaves this
        // function but not the test that called it, which is why callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(PvCaptureStart(handle), ePvErrSuccess);
        ASSERT_EQ(PvCommandRun(handle, "AcquisitionStart"), ePvErrSuccess);
        for (size_t i = 0; i < frames.descriptors.size(); ++i)
            ASSERT_EQ(PvCaptureQueueFrame(handle, &frames[i], recordCall), ePvErrSuccess);
    }

    // A continuous fixed-rate capture, the frames queued in batches of 100
    // with a wait without time-out on the last of each (the module's
    // pattern). A batch whose queue calls do not all succeed is not waited
    // for. Returns how many frames arrived in whole batches.
    size_t acquireInBatches(Frames &frames) {
        // EXPECT rather than ASSERT throughout, because ASSERT can only be used in a function
        // returning void. The stop sequence at the end is thus reached after a failure too.
        EXPECT_EQ(PvAttrEnumSet(handle, "AcquisitionMode", "Continuous"), ePvErrSuccess);
        EXPECT_EQ(PvAttrEnumSet(handle, "FrameStartTriggerMode", "FixedRate"), ePvErrSuccess);
        EXPECT_EQ(PvCaptureStart(handle), ePvErrSuccess);
        EXPECT_EQ(PvCommandRun(handle, "AcquisitionStart"), ePvErrSuccess);
        // Handles the frames from first up to but not including end. Waiting for the last one is
        // enough for the whole batch, since frames are done in queue order. After a failed queue
        // call that last frame was never queued, so the batch gives up before the wait.
        auto batch = [&](size_t first, size_t end) {
            for (size_t i = first; i < end; ++i)
                if (PvCaptureQueueFrame(handle, &frames[i], recordCall) != ePvErrSuccess)
                    return false;
            return PvCaptureWaitForFrameDone(handle, &frames[end - 1], PVINFINITE) == ePvErrSuccess;
        };
        // With 250 frames the batches are 0 to 99, 100 to 199 and 200 to 249. If the second fails,
        // done stays at 100. With no frames the loop does not run, so end - 1 is never computed
        // from zero.
        size_t n = frames.descriptors.size(), done = 0;
        while (done < n && batch(done, std::min(n, done + 100)))
            done = std::min(n, done + 100);
        EXPECT_EQ(PvCommandRun(handle, "AcquisitionStop"), ePvErrSuccess);
        EXPECT_EQ(PvCaptureEnd(handle), ePvErrSuccess);
        // The clear returns once the frames are handed back, so a caller can read calls()
        // afterwards without missing a late callback. It also has to come before the caller's
        // Frames go out of scope.
        EXPECT_EQ(PvCaptureQueueClear(handle), ePvErrSuccess);
        return done;
    }

    // Declared before fake, so it is destroyed after it.
    PortLock lock;
    FakeCamera fake;
    tPvHandle handle = nullptr;
};

// ---------------------------------------------------------------------------
// Discovery

TEST_F(AravisCamera, ListsTheFakeCameraWithItsAddressSettingsAndAccess) {
    // The camera process has only just started and discovery takes a moment, so the count is
    // polled for up to five seconds instead of being read once.
    Clock::time_point start = Clock::now();
    while (PvCameraCount() == 0 && secondsSince(start) < 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GT(PvCameraCount(), 0u) << "discovery never saw the fake camera";

    // The size passed to the listing call is that of one entry, not of the whole array.
    tPvCameraInfoEx list[50] = {};
    uint32_t n = PvCameraListEx(list, 50, nullptr, sizeof(tPvCameraInfoEx));
    const tPvCameraInfoEx *fakeEntry = nullptr;
    for (uint32_t i = 0; i < n; ++i) {
        // The camera is picked out by its address, so other cameras that the machine can see do
        // not disturb the test.
        tPvIpSettings ip{};
        if (PvCameraIpSettingsGet(list[i].UniqueId, &ip) == ePvErrSuccess &&
            ip.CurrentIpAddress == inet_addr(kAddress))
            fakeEntry = &list[i];
    }
    ASSERT_NE(fakeEntry, nullptr) << "no listed camera has the address " << kAddress;
    EXPECT_STREQ(fakeEntry->ModelName, "Fake");
    EXPECT_STREQ(fakeEntry->SerialNumber, kSerial);
    EXPECT_STRNE(fakeEntry->CameraName, "");
    EXPECT_EQ(fakeEntry->PermittedAccess, uint32_t{ePvAccessMonitor | ePvAccessMaster});
    EXPECT_NE(fakeEntry->InterfaceId, 0u) << "the loopback interface's index";
    // Copied out because fakeEntry points into list, which the polling loop below overwrites.
    const uint32_t uniqueId = fakeEntry->UniqueId;

    // Reachable, so not among the unreachable ones; an unknown id has no settings.
    tPvCameraInfoEx unreachable[50] = {};
    uint32_t u = PvCameraListUnreachableEx(unreachable, 50, nullptr, sizeof(tPvCameraInfoEx));
    for (uint32_t i = 0; i < u; ++i)
        EXPECT_NE(unreachable[i].UniqueId, uniqueId);
    tPvIpSettings none{};
    // The next id up stands in for one that no camera has.
    EXPECT_NE(PvCameraIpSettingsGet(uniqueId + 1, &none), ePvErrSuccess);

    // Once this library holds control, the listing offers monitor access only.
    ASSERT_EQ(PvCameraOpenByAddr(inet_addr(kAddress), ePvAccessMaster, &handle), ePvErrSuccess);
    // Zero is not the awaited value, so the loop polls at least once. The listing may lag behind
    // the open, hence the repeated reads. If five seconds pass, the check after the loop fails and
    // shows the last access seen.
    uint32_t access = 0;
    for (start = Clock::now(); secondsSince(start) < 5 && access != ePvAccessMonitor;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        n = PvCameraListEx(list, 50, nullptr, sizeof(tPvCameraInfoEx));
        for (uint32_t i = 0; i < n; ++i)
            if (list[i].UniqueId == uniqueId) access = list[i].PermittedAccess;
    }
    EXPECT_EQ(access, uint32_t{ePvAccessMonitor});
}

// ---------------------------------------------------------------------------
// Opening

TEST_F(AravisCamera, OpensByAddressWithExclusiveControlAndFailsWithoutHangingElsewhere) {
    ASSERT_EQ(PvCameraOpenByAddr(inet_addr(kAddress), ePvAccessMaster, &handle), ePvErrSuccess);

    // The refused open gets its own variable, so handle keeps the first, working session.
    tPvHandle second = nullptr;
    EXPECT_EQ(PvCameraOpenByAddr(inet_addr(kAddress), ePvAccessMaster, &second),
              ePvErrAccessDenied);
    EXPECT_EQ(second, nullptr);

    // No camera there, and an address that is no address: a result, soon.
    for (const char *nowhere : {"127.0.0.9", "255.255.255.255", "0.0.0.0"}) {
        Clock::time_point start = Clock::now();
        tPvHandle h = nullptr;
        EXPECT_NE(PvCameraOpenByAddr(inet_addr(nowhere), ePvAccessMaster, &h), ePvErrSuccess)
            << nowhere;
        EXPECT_EQ(h, nullptr) << nowhere;
        EXPECT_LT(secondsSince(start), std::chrono::duration<double>(kNoHang).count()) << nowhere;
    }

    // Closing gives control back: the camera opens again.
    EXPECT_EQ(PvCameraClose(handle), ePvErrSuccess);
    // The old value is passed on purpose: a handle that is already closed must be recognised and
    // refused.
    EXPECT_EQ(PvCameraClose(handle), ePvErrBadHandle);
    // Cleared first, so that if the reopening fails TearDown has no stale handle to close.
    handle = nullptr;
    ASSERT_EQ(PvCameraOpenByAddr(inet_addr(kAddress), ePvAccessMaster, &handle), ePvErrSuccess);
}

TEST_F(AravisCamera, AdjustsThePacketSizeToTheLargestUpToTheMaximum) {
    ASSERT_EQ(PvCameraOpenByAddr(inet_addr(kAddress), ePvAccessMaster, &handle), ePvErrSuccess);
    // Loopback carries anything the fake camera allows (up to 65535, in steps of 4).
    for (uint32_t maximum : {8228u, 1500u, 9001u}) {
        ASSERT_EQ(PvCaptureAdjustPacketSize(handle, maximum), ePvErrSuccess) << maximum;
        // The size is read back and must be the maximum rounded down to a multiple of 4: 9001 / 4
        // is 2250, which gives 9000, while 8228 and 1500 stay as they are. Having 1500 in the
        // middle shows that the size goes down and comes up again.
        uint32_t size = 0;
        ASSERT_EQ(PvAttrUint32Get(handle, "PacketSize", &size), ePvErrSuccess);
        EXPECT_EQ(size, maximum / 4 * 4) << maximum;
    }
}

// ---------------------------------------------------------------------------
// Attributes

TEST_F(AravisCamera, AttributeInformationTypesTheFeaturesAndTheMappedNames) {
    ASSERT_EQ(PvCameraOpenByAddr(inet_addr(kAddress), ePvAccessMaster, &handle), ePvErrSuccess);
    // For a name that must not be found, only result is checked; datatype and category are
    // fillers.
    struct Case {
        const char *name;
        tPvErr result;
        uint32_t datatype;
        const char *category;
    };
    const Case cases[] = {
        {"Width", ePvErrSuccess, ePvDatatypeUint32, "/ImageFormatControl"},
        {"PixelFormat", ePvErrSuccess, ePvDatatypeEnum, "/ImageFormatControl"},
        {"ExposureTimeAbs", ePvErrSuccess, ePvDatatypeFloat32, "/AcquisitionControl"},
        {"DeviceModelName", ePvErrSuccess, ePvDatatypeString, "/DeviceControl"},
        {"AcquisitionStart", ePvErrSuccess, ePvDatatypeCommand, "/AcquisitionControl"},
        {"TestBoolean", ePvErrSuccess, ePvDatatypeEnum, "/"}, // "False" or "True"
        {"TotalBytesPerFrame", ePvErrSuccess, ePvDatatypeUint32, "/TransportLayerControl"},
        {"PacketSize", ePvErrSuccess, ePvDatatypeUint32, "/TransportLayerControl"},
        {"FrameStartTriggerMode", ePvErrSuccess, ePvDatatypeEnum, "/AcquisitionControl"},
        {"StatFramesCompleted", ePvErrSuccess, ePvDatatypeUint32, "/Stats"},
        {"StatFrameRate", ePvErrSuccess, ePvDatatypeFloat32, "/Stats"},
        {"NoSuchAttribute", ePvErrNotFound, 0, nullptr},
        {"Continuous", ePvErrNotFound, 0, nullptr}, // an enumeration entry is no attribute
    };
    for (const Case &c : cases) {
        tPvAttributeInfo info{};
        ASSERT_EQ(PvAttrInfo(handle, c.name, &info), c.result) << c.name;
        if (c.result != ePvErrSuccess) continue;
        EXPECT_EQ(info.Datatype, c.datatype) << c.name;
        ASSERT_NE(info.Category, nullptr) << c.name;
        EXPECT_STREQ(info.Category, c.category) << c.name;
    }
}

TEST_F(AravisCamera, AttributesReadAndWriteTheCamerasFeatures) {
    openLikeTheModule();
    uint32_t v = 0;
    char text[64];

    // Geometry and pixel format drive the frame size.
    ASSERT_EQ(PvAttrUint32Set(handle, "Width", 256), ePvErrSuccess);
    ASSERT_EQ(PvAttrUint32Set(handle, "Height", 128), ePvErrSuccess);
    ASSERT_EQ(PvAttrUint32Get(handle, "Width", &v), ePvErrSuccess);
    EXPECT_EQ(v, 256u);
    ASSERT_EQ(PvAttrUint32Get(handle, "TotalBytesPerFrame", &v), ePvErrSuccess);
    // 256 x 128 pixels at two bytes are 65536 bytes. After the change to Mono8 below, the same
    // geometry gives 32768, so the size must follow the camera's settings and not be remembered
    // from the open.
    EXPECT_EQ(v, 256u * 128u * 2u);
    ASSERT_EQ(PvAttrEnumSet(handle, "PixelFormat", "Mono8"), ePvErrSuccess);
    ASSERT_EQ(PvAttrEnumGet(handle, "PixelFormat", text, sizeof text, nullptr), ePvErrSuccess);
    EXPECT_STREQ(text, "Mono8");
    ASSERT_EQ(PvAttrUint32Get(handle, "TotalBytesPerFrame", &v), ePvErrSuccess);
    EXPECT_EQ(v, 256u * 128u);

    // Floats, strings, and the refusals.
    float f = 0;
    ASSERT_EQ(PvAttrFloat32Set(handle, "ExposureTimeAbs", 2000.0f), ePvErrSuccess);
    ASSERT_EQ(PvAttrFloat32Get(handle, "ExposureTimeAbs", &f), ePvErrSuccess);
    // Allows a few units in the last place, so a conversion between float widths on the way does
    // not fail the test.
    EXPECT_FLOAT_EQ(f, 2000.0f);
    ASSERT_EQ(PvAttrStringGet(handle, "DeviceModelName", text, sizeof text, nullptr),
              ePvErrSuccess);
    EXPECT_STREQ(text, "Fake");
    // "Fake" needs five bytes with its terminator, so three are too few. The x marks show whether
    // a part of the text was written before the refusal.
    char tiny[3] = {'x', 'x', 'x'};
    EXPECT_EQ(PvAttrStringGet(handle, "DeviceModelName", tiny, sizeof tiny, nullptr),
              ePvErrBufferTooSmall);
    EXPECT_EQ(tiny[0], 'x') << "nothing written into a buffer too small";
    // Here the exact code matters: an enumeration read as a number is a wrong type, while a number
    // beyond the limit and an unknown entry name are both out of range.
    EXPECT_EQ(PvAttrUint32Get(handle, "PixelFormat", &v), ePvErrWrongType);
    EXPECT_EQ(PvAttrUint32Set(handle, "Width", 100000), ePvErrOutOfRange);
    EXPECT_EQ(PvAttrEnumSet(handle, "PixelFormat", "NoSuchFormat"), ePvErrOutOfRange);
    // Both values are results, not settings, so writing must fail; which error comes back is left
    // open.
    EXPECT_NE(PvAttrUint32Set(handle, "TotalBytesPerFrame", 1), ePvErrSuccess);
    EXPECT_NE(PvAttrUint32Set(handle, "StatFramesCompleted", 1), ePvErrSuccess);

    // The frame start trigger, by the names the module uses.
    struct Trigger {
        // set is the name written, mode what the camera's own TriggerMode must then read, and
        // readBack what the written attribute must return.
        const char *set;
        const char *mode;
        const char *readBack;
    };
    for (const Trigger &t :
         {Trigger{"Software", "On", "Software"}, Trigger{"FixedRate", "Off", "FixedRate"}}) {
        // Each name is checked by its effect on TriggerMode and by reading it back. Software goes
        // first, so that FixedRate really has a trigger to switch off.
        ASSERT_EQ(PvAttrEnumSet(handle, "FrameStartTriggerMode", t.set), ePvErrSuccess) << t.set;
        ASSERT_EQ(PvAttrEnumGet(handle, "TriggerMode", text, sizeof text, nullptr), ePvErrSuccess);
        EXPECT_STREQ(text, t.mode) << t.set;
        ASSERT_EQ(PvAttrEnumGet(handle, "FrameStartTriggerMode", text, sizeof text, nullptr),
                  ePvErrSuccess);
        EXPECT_STREQ(text, t.readBack);
    }
    EXPECT_EQ(PvAttrEnumSet(handle, "FrameStartTriggerMode", "Sometimes"), ePvErrOutOfRange);
}

TEST_F(AravisCamera, AttributeListHoldsEveryNameOnceInAStableOrder) {
    ASSERT_EQ(PvCameraOpenByAddr(inet_addr(kAddress), ePvAccessMaster, &handle), ePvErrSuccess);
    tPvAttrListPtr list = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(PvAttrList(handle, &list, &n), ePvErrSuccess);
    // The names are copied into strings, so the second listing can be compared with them even if
    // the library reuses its array. The list stays the library's; the test does not free it.
    std::vector<std::string> names(list, list + n);
    // A set drops duplicates, so it is smaller than the vector if a name occurs twice.
    std::set<std::string> unique(names.begin(), names.end());
    EXPECT_EQ(unique.size(), names.size()) << "a name listed twice";
    for (const char *expected :
         {"Width", "Height", "PixelFormat", "AcquisitionMode", "AcquisitionStart",
          "AcquisitionStop", "TotalBytesPerFrame", "PacketSize", "FrameStartTriggerMode",
          "StatFramesCompleted", "StatFramesDropped", "StatPacketsMissed", "StatPacketsResent"})
        EXPECT_TRUE(unique.count(expected)) << expected;
    // Ties the two calls together: whatever the list offers, PvAttrInfo must know.
    for (const std::string &name : names) {
        tPvAttributeInfo info{};
        EXPECT_EQ(PvAttrInfo(handle, name.c_str(), &info), ePvErrSuccess) << name;
    }
    tPvAttrListPtr again = nullptr;
    ASSERT_EQ(PvAttrList(handle, &again, &n), ePvErrSuccess);
    // The second call overwrites n, so a list of another length fails here as well as one in
    // another order.
    EXPECT_EQ(std::vector<std::string>(again, again + n), names);
}

// ---------------------------------------------------------------------------
// Capture

TEST_F(AravisCamera, Captures200FramesStraightIntoTheBuffersInQueueOrder) {
    openLikeTheModule();
    uint32_t w = 0, h = 0, total = 0;
    ASSERT_EQ(PvAttrUint32Get(handle, "Width", &w), ePvErrSuccess);
    ASSERT_EQ(PvAttrUint32Get(handle, "Height", &h), ePvErrSuccess);
    ASSERT_EQ(PvAttrUint32Get(handle, "TotalBytesPerFrame", &total), ePvErrSuccess);
    // The comparisons below read kFrameBytes from each image, so the camera's real geometry has to
    // match the constants before any buffer is laid out.
    ASSERT_EQ(w, kWidth);
    ASSERT_EQ(h, kHeight);
    ASSERT_EQ(total, kFrameBytes);
    // At 100 frames per second the 200 frames take about two seconds and fill two batches.
    ASSERT_EQ(PvAttrFloat32Set(handle, "AcquisitionFrameRate", 100.0f), ePvErrSuccess);

    constexpr size_t kCount = 200;
    Frames frames(kCount, total);
    Clock::time_point start = Clock::now();
    ASSERT_EQ(acquireInBatches(frames), kCount);
    double seconds = secondsSince(start);

    std::vector<uintptr_t> order = calls();
    ASSERT_EQ(order.size(), kCount) << "one callback per frame";
    for (size_t i = 0; i < kCount; ++i)
        EXPECT_EQ(order[i], i) << "callbacks in queue order";

    Reference reference;
    int gaps = 0;
    for (size_t i = 0; i < kCount; ++i) {
        const tPvFrame &f = frames[i];
        ASSERT_EQ(f.Status, ePvErrSuccess) << "frame " << i;
        EXPECT_EQ(f.ImageSize, kFrameBytes) << "frame " << i;
        EXPECT_EQ(f.Width, kWidth);
        EXPECT_EQ(f.Height, kHeight);
        EXPECT_EQ(f.RegionX, 0u);
        EXPECT_EQ(f.RegionY, 0u);
        EXPECT_EQ(f.Format, 1u) << "Mono16";
        EXPECT_EQ(f.BitDepth, 16u);
        // Counts and time stamps must rise strictly. gaps counts the breaks, not the lost frames:
        // counts 5 and then 8 add one, although two frames are missing.
        if (i > 0) {
            EXPECT_GT(f.FrameCount, frames[i - 1].FrameCount) << "frame " << i;
            EXPECT_GT(timestampOf(f), timestampOf(frames[i - 1])) << "frame " << i;
            gaps += f.FrameCount != frames[i - 1].FrameCount + 1;
        }
        // Looked up by the camera's frame count and not by i, so a lost frame would show up as a
        // gap and not make the later images differ.
        const uint8_t *expected = reference.image(f.FrameCount);
        ASSERT_NE(expected, nullptr) << "no reference image for frame count " << f.FrameCount;
        EXPECT_EQ(memcmp(frames.image(i), expected, kFrameBytes), 0)
            << "frame " << i << " (count " << f.FrameCount << ") differs from what was sent";
    }
    EXPECT_EQ(gaps, 0) << "frames the camera sent that never arrived";

    uint32_t completed = 0, dropped = 0, missed = 0;
    ASSERT_EQ(PvAttrUint32Get(handle, "StatFramesCompleted", &completed), ePvErrSuccess);
    ASSERT_EQ(PvAttrUint32Get(handle, "StatFramesDropped", &dropped), ePvErrSuccess);
    ASSERT_EQ(PvAttrUint32Get(handle, "StatPacketsMissed", &missed), ePvErrSuccess);
    // A lower bound only. The dropped and missed counters are printed but not judged.
    EXPECT_GE(completed, kCount);
    // The stamps are in nanoseconds. 200 frames span 199 intervals, so 1.99 s between first and
    // last is 100 frames per second. The host's seconds also include starting and stopping.
    double cameraSeconds = (timestampOf(frames[kCount - 1]) - timestampOf(frames[0])) / 1e9;
    RecordProperty("frames_per_second", std::to_string((kCount - 1) / cameraSeconds));
    printf("200 frames of 512 x 512 Mono16 in %.2f s, %.1f frames/s by the camera's time "
           "stamps; %u completed, %u dropped, %u packets missed, %d gaps\n",
           seconds, (kCount - 1) / cameraSeconds, completed, dropped, missed, gaps);
}

TEST_F(AravisCamera, AfterQueueClearNothingWritesIntoTheBuffers) {
    openLikeTheModule();
    ASSERT_EQ(PvAttrFloat32Set(handle, "AcquisitionFrameRate", 100.0f), ePvErrSuccess);
    // 30 frames last about 0.3 s at this rate. Waiting for the third leaves most of them queued
    // when the clear comes, which the check for a cancelled last frame depends on.
    constexpr size_t kCount = 30;
    Frames frames(kCount, kFrameBytes);
    ASSERT_NO_FATAL_FAILURE(startAndQueueAll(frames));
    ASSERT_EQ(PvCaptureWaitForFrameDone(handle, &frames[2], PVINFINITE), ePvErrSuccess);
    ASSERT_EQ(PvCaptureQueueClear(handle), ePvErrSuccess);

    // Every frame is handed back, once, in order; the ones not done are cancelled.
    std::vector<uintptr_t> order = calls();
    ASSERT_EQ(order.size(), kCount);
    for (size_t i = 0; i < kCount; ++i)
        EXPECT_EQ(order[i], i);
    EXPECT_EQ(frames[0].Status, ePvErrSuccess);
    EXPECT_EQ(frames[kCount - 1].Status, ePvErrCancelled);
    // The wait has no time-out, so this also shows that it returns at once for a frame that is not
    // queued, even one that was completed earlier.
    EXPECT_NE(PvCaptureWaitForFrameDone(handle, &frames[0], PVINFINITE), ePvErrSuccess)
        << "a cleared frame is no longer queued";

    // The camera goes on sending; nothing lands in the buffers.
    std::fill(frames.data.begin(), frames.data.end(), uint8_t{0xAB});
    // Long enough for about 30 more images at 100 per second. The buffers were filled after the
    // clear, so a single late write would change a byte.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(
        std::all_of(frames.data.begin(), frames.data.end(), [](uint8_t b) { return b == 0xAB; }));

    // And the capture takes new frames after the clear.
    Frames more(3, kFrameBytes);
    for (size_t i = 0; i < 3; ++i)
        ASSERT_EQ(PvCaptureQueueFrame(handle, &more[i], nullptr), ePvErrSuccess);
    EXPECT_EQ(PvCaptureWaitForFrameDone(handle, &more[2], PVINFINITE), ePvErrSuccess);
    EXPECT_EQ(more[2].Status, ePvErrSuccess);
    // Frames live in the test body and are gone before TearDown runs, so the capture has to be
    // stopped and cleared here, while the buffers still exist.
    EXPECT_EQ(PvCommandRun(handle, "AcquisitionStop"), ePvErrSuccess);
    EXPECT_EQ(PvCaptureEnd(handle), ePvErrSuccess);
    EXPECT_EQ(PvCaptureQueueClear(handle), ePvErrSuccess);
}

TEST_F(AravisCamera, WaitsOnFramesNotQueuedOrNotYetDoneReturn) {
    openLikeTheModule();
    Frames frames(1, kFrameBytes);
    EXPECT_NE(PvCaptureQueueFrame(handle, &frames[0], nullptr), ePvErrSuccess)
        << "no capture started";
    ASSERT_EQ(PvCaptureStart(handle), ePvErrSuccess);
    // Never queued, so even a wait without time-out must come back with an error.
    EXPECT_EQ(PvCaptureWaitForFrameDone(handle, &frames[0], PVINFINITE), ePvErrBadParameter);
    // Queued, but the camera is not acquiring: the frame stays queued.
    ASSERT_EQ(PvCaptureQueueFrame(handle, &frames[0], nullptr), ePvErrSuccess);
    EXPECT_NE(PvCaptureQueueFrame(handle, &frames[0], nullptr), ePvErrSuccess) << "queued twice";
    // AcquisitionStart was never run, so no image can complete the frame and the 50 ms must run
    // out.
    EXPECT_EQ(PvCaptureWaitForFrameDone(handle, &frames[0], 50), ePvErrTimeout);
    EXPECT_EQ(PvCaptureEnd(handle), ePvErrSuccess);
    // Ending the capture hands the queued frame back as cancelled. The clear that follows finds
    // nothing left and still succeeds.
    EXPECT_EQ(frames[0].Status, ePvErrCancelled);
    EXPECT_EQ(PvCaptureQueueClear(handle), ePvErrSuccess);
}

TEST_F(AravisCamera, ShutDownWakesAWaiter) {
    openLikeTheModule();
    Frames frames(1, kFrameBytes);
    ASSERT_EQ(PvCaptureStart(handle), ePvErrSuccess);
    ASSERT_EQ(PvCaptureQueueFrame(handle, &frames[0], nullptr), ePvErrSuccess);
    // Starts as success, the one value that the test rejects at the end, so it cannot pass without
    // the waiter storing an error. Both variables are atomic because the waiter writes them while
    // the test reads.
    std::atomic<tPvErr> result{ePvErrSuccess};
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        result = PvCaptureWaitForFrameDone(handle, &frames[0], PVINFINITE);
        returned = true;
    });
    // Gives the thread time to enter the wait. The camera is not acquiring, so only the shut-down
    // can end it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(returned);
    // TearDown calls this again, so a second shut-down must do no harm. It also has to finish with
    // the buffer before frames goes out of scope.
    PvUnInitialize();
    // If the shut-down did not wake the waiter, the test would hang here.
    waiter.join();
    EXPECT_NE(result.load(), ePvErrSuccess);
    handle = nullptr; // shut-down closed it
}

// ---------------------------------------------------------------------------
// Losing the camera

TEST_F(AravisCamera, LosingTheCameraMidCaptureEndsEveryWaitAndTheSessionGoesOn) {
    openLikeTheModule();
    ASSERT_EQ(PvAttrFloat32Set(handle, "AcquisitionFrameRate", 50.0f), ePvErrSuccess);
    // 100 frames last two seconds at 50 per second. The wait for frame 10 ends after roughly a
    // fifth of a second, so most frames are still outstanding when the camera dies.
    constexpr size_t kCount = 100;
    Frames frames(kCount, kFrameBytes);
    ASSERT_NO_FATAL_FAILURE(startAndQueueAll(frames));
    ASSERT_EQ(PvCaptureWaitForFrameDone(handle, &frames[10], PVINFINITE), ePvErrSuccess);

    fake.kill();
    Clock::time_point killed = Clock::now();
    // The last frame cannot have arrived yet, so this wait ends only when the library notices the
    // loss, and the time until then is what gets measured.
    EXPECT_EQ(PvCaptureWaitForFrameDone(handle, &frames[kCount - 1], PVINFINITE), ePvErrUnplugged);
    double detected = secondsSince(killed);
    EXPECT_LT(detected, std::chrono::duration<double>(kNoHang).count());
    printf("camera loss noticed %.2f s after the kill\n", detected);
    RecordProperty("loss_seconds", std::to_string(detected));

    // Complete frames before the loss, none after.
    size_t good = 0;
    while (good < kCount && frames[good].Status == ePvErrSuccess)
        ++good;
    EXPECT_GT(good, 10u);
    EXPECT_LT(good, kCount);
    for (size_t i = good; i < kCount; ++i)
        EXPECT_NE(frames[i].Status, ePvErrSuccess) << i;
    EXPECT_EQ(frames[kCount - 1].Status, ePvErrUnplugged);
    Reference reference;
    for (size_t i = 0; i < good; ++i) {
        // Frames completed before the loss must hold whole images, not parts of one.
        const uint8_t *expected = reference.image(frames[i].FrameCount);
        ASSERT_NE(expected, nullptr);
        EXPECT_EQ(memcmp(frames.image(i), expected, kFrameBytes), 0) << "frame " << i;
    }

    // The rest of the module's sequence answers promptly, and the camera closes.
    Clock::time_point stop = Clock::now();
    // Queueing and the stop command must fail without the camera, while ending the capture,
    // clearing the queue and closing must still succeed. The refused frame is passed without a
    // callback, so it cannot add to the count below.
    EXPECT_NE(PvCaptureQueueFrame(handle, &frames[0], nullptr), ePvErrSuccess);
    EXPECT_NE(PvCommandRun(handle, "AcquisitionStop"), ePvErrSuccess);
    EXPECT_EQ(PvCaptureEnd(handle), ePvErrSuccess);
    EXPECT_EQ(PvCaptureQueueClear(handle), ePvErrSuccess);
    // A frame's wait ends before its callback runs; the queue clear returns
    // once every frame is handed back, each with its one callback.
    EXPECT_EQ(calls().size(), kCount);
    EXPECT_EQ(PvCameraClose(handle), ePvErrSuccess);
    handle = nullptr;
    EXPECT_LT(secondsSince(stop), std::chrono::duration<double>(kNoHang).count());

    // A camera that comes back is found and opened again.
    ASSERT_TRUE(fake.start());
    ASSERT_EQ(PvCameraOpenByAddr(inet_addr(kAddress), ePvAccessMaster, &handle), ePvErrSuccess);
    uint32_t w = 0;
    EXPECT_EQ(PvAttrUint32Get(handle, "Width", &w), ePvErrSuccess);
}

} // namespace
