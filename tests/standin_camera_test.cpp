// The stand-in camera library, driven directly: what the module's tests rely
// on it to do (scripted results, listings, frames in order, waits that never
// hang, unplugs and clears, nothing left running).
#include "camera/pvapi.h"
#include "pvstub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Copies the four bytes in order, so the word is in network byte order on any host: ip(10, 0, 0,
// 1) is 0x0100000A on a little-endian machine.
uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t address;
    std::memcpy(&address, bytes, sizeof address);
    return address;
}

// Descriptors with their own buffers, first context word = index.
struct Frames {
    std::vector<tPvFrame> d;
    std::vector<std::vector<uint8_t>> buffers;
    // The first `size` bytes of a buffer are announced in ImageBufferSize; the `slack` bytes
    // behind them are not. They start as zero, so a test can tell from them whether a write ran
    // past the end. The descriptors point into `buffers`, and a copy of this object would still
    // point at the original's bytes.
    Frames(size_t n, uint32_t size, uint32_t slack = 0) : d(n), buffers(n) {
        for (size_t i = 0; i < n; i++) {
            buffers[i].assign(size + slack, 0);
            d[i] = tPvFrame{};
            d[i].ImageBuffer = buffers[i].data();
            d[i].ImageBufferSize = size;
            d[i].Context[0] = reinterpret_cast<void *>(static_cast<uintptr_t>(i));
        }
    }
    // Gives the descriptor's address, as the library's calls take it. The address holds because
    // `d` is never resized, but the object must outlive any frame it has in the queue.
    tPvFrame *operator[](size_t i) { return &d[i]; }
};

// Guards gCallbacks, since callbacks can run on a thread of the library while the test's thread
// reads the list.
std::mutex gCallbackMutex;
std::vector<uintptr_t> gCallbacks;

// Takes the frame's index back out of the context word that Frames stored there, so gCallbacks
// shows the order in which frames were handed back.
void PVDECL recordCallback(tPvFrame *frame) {
    std::lock_guard<std::mutex> lock(gCallbackMutex);
    gCallbacks.push_back(reinterpret_cast<uintptr_t>(frame->Context[0]));
}

std::vector<uintptr_t> callbacks() {
    std::lock_guard<std::mutex> lock(gCallbackMutex);
    return gCallbacks;
}

// Returns once `op` has been logged `n` times: a wait that is logged is
// already blocked, as the library logs and starts waiting under one lock.
void awaitCall(const std::string &op, int n = 1) {
    // There is no time limit here: the n-th call must already be on its way on another thread, or
    // this spins for ever.
    while (pvstub::count(op) < n)
        std::this_thread::yield();
}

class StandinCamera : public ::testing::Test {
  protected:
    void SetUp() override {
        // The reset comes before the list is cleared because it ends the library's threads: a
        // callback left from an earlier test could otherwise still add an entry after the
        // clearing.
        pvstub::reset();
        {
            std::lock_guard<std::mutex> lock(gCallbackMutex);
            gCallbacks.clear();
        }
        ASSERT_EQ(PvInitialize(), ePvErrSuccess);
        camera0 = pvstub::addCamera({});
    }
    void TearDown() override {
        pvstub::reset();
        // Runs after every test, so tests may end with a camera open or a capture running; the
        // reset has to end those threads as well.
        EXPECT_EQ(pvstub::liveThreads(), 0);
    }

    // Uses EXPECT because a gtest ASSERT cannot leave a function that returns a value. After a
    // failed open the test therefore goes on, with a null handle if the library wrote none.
    static tPvHandle open(uint32_t address = ip(10, 0, 0, 1)) {
        tPvHandle h = nullptr;
        EXPECT_EQ(PvCameraOpenByAddr(address, ePvAccessMaster, &h), ePvErrSuccess);
        return h;
    }
    // An open camera with its capture started and its stream on.
    static tPvHandle capturing() {
        // Both steps are needed before a frame can complete: without PvCaptureStart queueing is
        // refused, and without AcquisitionStart queued frames just wait.
        tPvHandle h = open();
        EXPECT_EQ(PvCaptureStart(h), ePvErrSuccess);
        EXPECT_EQ(PvCommandRun(h, "AcquisitionStart"), ePvErrSuccess);
        return h;
    }

    int camera0 = -1;
};

TEST_F(StandinCamera, ScriptedResultsCountEveryCallOfTheOperation) {
    tPvHandle h = open();
    uint32_t v = 0;
    // The number picks one call of the operation, counted from the last reset and including calls
    // made before the script was set. Here the first read succeeds, the second times out and the
    // third succeeds. Without a number, as for PvAttrUint32Set below, calls keep failing until the
    // script is lifted.
    pvstub::failOp("PvAttrUint32Get", ePvErrTimeout, 2);
    pvstub::failOp("PvAttrUint32Set", ePvErrForbidden);
    EXPECT_EQ(PvAttrUint32Get(h, "Width", &v), ePvErrSuccess);
    v = 0;
    EXPECT_EQ(PvAttrUint32Get(h, "Width", &v), ePvErrTimeout);
    EXPECT_EQ(v, 0u) << "a scripted failure writes nothing";
    EXPECT_EQ(PvAttrUint32Get(h, "Width", &v), ePvErrSuccess);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(PvAttrUint32Set(h, "Width", 8), ePvErrForbidden);
    // None of the three refused writes reached the camera, so Width keeps its default of 64, yet
    // the log counts all three calls.
    EXPECT_EQ(pvstub::attribute(camera0, "Width").uint, 64u);
    EXPECT_EQ(pvstub::count("PvAttrUint32Set"), 3);

    pvstub::failOp("PvAttrUint32Set", ePvErrSuccess); // lifts the script
    EXPECT_EQ(PvAttrUint32Set(h, "Width", 8), ePvErrSuccess);

    // A script wins over every other refusal, and a failed initialisation initialises nothing.
    PvUnInitialize();
    pvstub::failOp("PvCameraClose", ePvErrCameraFault);
    // SetUp already made the first PvInitialize call, so number 2 is the next one.
    pvstub::failOp("PvInitialize", ePvErrResources, 2);
    EXPECT_EQ(PvCameraClose(h), ePvErrCameraFault);
    EXPECT_EQ(PvInitialize(), ePvErrResources);
    EXPECT_FALSE(pvstub::initialized());
    EXPECT_EQ(PvAttrUint32Get(h, "Width", &v), ePvErrBadSequence);
}

TEST_F(StandinCamera, NotInitialisedRefusesAllButTheVersion) {
    // Undoes the PvInitialize of SetUp. The reset also forgets the camera, which is why one is
    // added again: the refusals below then come from the missing initialisation and not from an
    // empty library.
    pvstub::reset();
    pvstub::addCamera({});
    pvstub::setReachable({pvstub::entry(1, "S1", "one")});
    pvstub::setVersion(2, 7);
    uint32_t major = 0, minor = 0;
    PvVersion(&major, &minor);
    EXPECT_EQ(major, 2u);
    EXPECT_EQ(minor, 7u);
    tPvHandle h = nullptr;
    EXPECT_EQ(PvCameraOpenByAddr(ip(10, 0, 0, 1), ePvAccessMaster, &h), ePvErrBadSequence);
    // The count and the listing return a number and no error code, so their refusal shows as 0
    // although a camera is there to be listed.
    EXPECT_EQ(PvCameraCount(), 0u);
    tPvCameraInfoEx list[2];
    EXPECT_EQ(PvCameraListEx(list, 2, nullptr, sizeof(tPvCameraInfoEx)), 0u);
    EXPECT_EQ(pvstub::openCameras(), 0);

    pvstub::reset();
    PvVersion(&major, &minor);
    // Major and minor are folded into one number: 1 * 100 + 4 is 104, so the reset has put version
    // 1.4 back in place of 2.7.
    EXPECT_EQ(major * 100 + minor, 104u);
}

TEST_F(StandinCamera, HandlesCountOpensAndCloseInvalidatesThem) {
    pvstub::Camera second;
    second.address = "192.168.7.200";
    pvstub::addCamera(second);
    tPvHandle h1 = open();
    // A recognisable value that is no real handle. Both failed opens must leave it as it is, which
    // is compared after them.
    tPvHandle none = reinterpret_cast<tPvHandle>(uintptr_t{1});
    EXPECT_EQ(PvCameraOpenByAddr(ip(10, 0, 0, 1), ePvAccessMaster, &none), ePvErrAccessDenied);
    EXPECT_EQ(PvCameraOpenByAddr(ip(10, 0, 0, 9), ePvAccessMaster, &none), ePvErrNotFound);
    EXPECT_EQ(none, reinterpret_cast<tPvHandle>(uintptr_t{1}));
    tPvHandle h2 = open(ip(192, 168, 7, 200));
    EXPECT_EQ(pvstub::openCameras(), 2);
    EXPECT_EQ(PvCameraClose(h1), ePvErrSuccess);
    EXPECT_EQ(PvCameraClose(h1), ePvErrBadHandle);
    EXPECT_EQ(PvCaptureStart(h1), ePvErrBadHandle);
    tPvHandle h3 = open();
    // A camera opened again gets a new handle, so the stale h1 cannot reach it by accident.
    EXPECT_NE(h3, h1);
    EXPECT_EQ(PvCaptureAdjustPacketSize(h3, 8228), ePvErrSuccess);
    EXPECT_EQ(pvstub::attribute(camera0, "PacketSize").uint, 8228u);
    EXPECT_EQ(PvCameraClose(h2), ePvErrSuccess);
    EXPECT_EQ(pvstub::openCameras(), 1);

    // Refused calls are logged like the others, but only a successful open takes a handle number.
    // The two failed opens between h1 and h2 use none, so h2 is #2 and h3 is #3. The 4 is
    // ePvAccessMaster as logged.
    EXPECT_EQ(pvstub::calls(), (std::vector<std::string>{
                                   "PvInitialize()",
                                   "PvCameraOpenByAddr(10.0.0.1,4)",
                                   "PvCameraOpenByAddr(10.0.0.1,4)",
                                   "PvCameraOpenByAddr(10.0.0.9,4)",
                                   "PvCameraOpenByAddr(192.168.7.200,4)",
                                   "PvCameraClose(#1)",
                                   "PvCameraClose(#1)",
                                   "PvCaptureStart(#1)",
                                   "PvCameraOpenByAddr(10.0.0.1,4)",
                                   "PvCaptureAdjustPacketSize(#3,8228)",
                                   "PvCameraClose(#2)",
                               }));
}

TEST_F(StandinCamera, AttributesAreTypedAndKeepTheFrameSize) {
    pvstub::Attribute name;
    name.name = "DeviceName";
    name.datatype = ePvDatatypeString;
    name.text = "cam-7";
    pvstub::setAttribute(camera0, name);
    pvstub::Attribute gain;
    gain.name = "Gain";
    gain.datatype = ePvDatatypeFloat32;
    gain.nullCategory = true;
    pvstub::setAttribute(camera0, gain);
    tPvHandle h = open();
    pvstub::clearCalls();

    tPvAttributeInfo info{};
    ASSERT_EQ(PvAttrInfo(h, "StatFramesCompleted", &info), ePvErrSuccess);
    EXPECT_EQ(info.Datatype, uint32_t{ePvDatatypeUint32});
    EXPECT_STREQ(info.Category, "/Stats");
    EXPECT_STREQ(info.Impact, "");
    ASSERT_EQ(PvAttrInfo(h, "Gain", &info), ePvErrSuccess);
    EXPECT_EQ(info.Category, nullptr);
    EXPECT_EQ(PvAttrInfo(h, "Nope", &info), ePvErrNotFound);

    // "cam-7" needs six bytes with its terminator, so a size of 5 is one too few and 6 just fits.
    char text[6];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(PvAttrStringGet(h, "DeviceName", text, 5, nullptr), ePvErrBufferTooSmall);
    EXPECT_EQ(text[0], 'x') << "a value that does not fit is not written";
    EXPECT_EQ(PvAttrStringGet(h, "DeviceName", text, 6, nullptr), ePvErrSuccess);
    EXPECT_STREQ(text, "cam-7");
    EXPECT_EQ(PvAttrEnumGet(h, "DeviceName", text, 6, nullptr), ePvErrWrongType);
    float real = 0;
    EXPECT_EQ(PvAttrFloat32Get(h, "Width", &real), ePvErrWrongType);
    EXPECT_EQ(PvCommandRun(h, "Width"), ePvErrWrongType);
    EXPECT_EQ(PvCommandRun(h, "AcquisitionStart"), ePvErrSuccess);
    EXPECT_EQ(PvAttrFloat32Set(h, "Gain", 0.1f), ePvErrSuccess);
    EXPECT_EQ(PvAttrFloat32Get(h, "Gain", &real), ePvErrSuccess);
    EXPECT_EQ(real, 0.1f);

    uint32_t total = 0;
    EXPECT_EQ(PvAttrUint32Set(h, "Width", 10), ePvErrSuccess);
    EXPECT_EQ(PvAttrEnumSet(h, "PixelFormat", "Mono8"), ePvErrSuccess);
    EXPECT_EQ(PvAttrUint32Get(h, "TotalBytesPerFrame", &total), ePvErrSuccess);
    // The frame size follows each of its parts as it is set: 10 wide, 48 high and one byte a pixel
    // for Mono8 give 480, and a height of 3 then gives 30.
    EXPECT_EQ(total, 10u * 48u);
    EXPECT_EQ(PvAttrUint32Set(h, "Height", 3), ePvErrSuccess);
    EXPECT_EQ(pvstub::attribute(camera0, "TotalBytesPerFrame").uint, 30u);

    // Floats are logged with nine significant digits, enough to tell any two float values apart,
    // so 0.1f appears as 0.100000001.
    EXPECT_EQ(pvstub::calls("PvAttrFloat32Set"),
              std::vector<std::string>{"PvAttrFloat32Set(#1,Gain,0.100000001)"});
    EXPECT_EQ(pvstub::calls("PvAttrStringGet")[0], "PvAttrStringGet(#1,DeviceName,5)");
    EXPECT_EQ(pvstub::calls("PvAttrEnumSet")[0], "PvAttrEnumSet(#1,PixelFormat,Mono8)");
}

TEST_F(StandinCamera, AttributeListIsTheTableOrderOrTheNamesSet) {
    tPvHandle h = open();
    tPvAttrListPtr list = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(PvAttrList(h, &list, &n), ePvErrSuccess);
    std::vector<pvstub::Attribute> table = pvstub::defaultAttributes();
    ASSERT_EQ(n, table.size());
    for (uint32_t i = 0; i < n; i++)
        EXPECT_EQ(list[i], table[i].name);

    // These names replace the whole list, in the order given, and need not belong to an attribute
    // the camera has.
    pvstub::setAttributeNames(camera0, {"B", "A", "NotAnAttribute"});
    ASSERT_EQ(PvAttrList(h, &list, &n), ePvErrSuccess);
    ASSERT_EQ(n, 3u);
    EXPECT_STREQ(list[0], "B");
    EXPECT_STREQ(list[2], "NotAnAttribute");
}

TEST_F(StandinCamera, ListingsFillAtMostTheirCapacity) {
    pvstub::setReachable({pvstub::entry(1, "S1", "one"), pvstub::entry(2, "S2", "two"),
                          pvstub::entry(3, "S3", "three")});
    pvstub::setUnreachable({pvstub::entry(9, "S9", "nine")});
    // Three reachable cameras and one unreachable make 4.
    EXPECT_EQ(PvCameraCount(), 4u) << "with no counts set: the listed cameras";
    // Each call takes the next number, and the last one repeats once the list is used up: 0, 0, 2,
    // 2.
    pvstub::setCameraCounts({0, 0, 2});
    EXPECT_EQ(PvCameraCount(), 0u);
    EXPECT_EQ(PvCameraCount(), 0u);
    EXPECT_EQ(PvCameraCount(), 2u);
    EXPECT_EQ(PvCameraCount(), 2u);

    std::vector<tPvCameraInfoEx> buffer(50);
    uint32_t connected = 0;
    // Adds 5 to what a listing returns, while the entries written stay within the capacity. With
    // room for 2 of the 3 cameras the call returns 2 + 5 = 7, and `connected` still gets the true
    // 3; the one unreachable camera below gives 1 + 5 = 6.
    pvstub::setListOverreport(5);
    EXPECT_EQ(PvCameraListEx(buffer.data(), 2, &connected, sizeof(tPvCameraInfoEx)), 7u);
    EXPECT_EQ(connected, 3u);
    EXPECT_EQ(buffer[1].UniqueId, 2u);
    EXPECT_EQ(buffer[2].UniqueId, 0u) << "nothing past the capacity";
    // Filling starts at entry 30 of the same buffer, and the log gives that place as +30 instead
    // of an address.
    EXPECT_EQ(PvCameraListUnreachableEx(&buffer[30], 20, nullptr, sizeof(tPvCameraInfoEx)), 6u);
    EXPECT_EQ(buffer[30].UniqueId, 9u);
    EXPECT_STREQ(buffer[30].SerialNumber, "S9");
    // 176 is not the size of tPvCameraInfoEx, which the log shows as 180. A wrong size lists
    // nothing, and the extra 5 is not added either.
    EXPECT_EQ(PvCameraListEx(buffer.data(), 50, nullptr, 176), 0u);

    EXPECT_EQ(pvstub::calls("PvCameraListUnreachableEx"),
              std::vector<std::string>{"PvCameraListUnreachableEx(+30,20,180)"});
    EXPECT_EQ(pvstub::calls("PvCameraListEx")[0], "PvCameraListEx(2,180)");

    tPvCameraInfoEx cut = pvstub::entry(1, std::string(40, 's'), "n");
    // Of the 40 characters 31 are kept, which leaves room for the terminator.
    EXPECT_EQ(std::strlen(cut.SerialNumber), 31u);
}

TEST_F(StandinCamera, IpSettingsComeWithTheirResult) {
    tPvIpSettings good{};
    good.ConfigMode = 2;
    good.CurrentIpAddress = ip(10, 0, 0, 1);
    pvstub::setIpSettings(7, good);
    tPvIpSettings bad{};
    bad.ConfigMode = 99;
    // The last argument is the result that the query for this camera will give. An id with no
    // settings at all, such as 6 below, is not found.
    pvstub::setIpSettings(8, bad, ePvErrUnavailable);

    tPvIpSettings got{};
    EXPECT_EQ(PvCameraIpSettingsGet(7, &got), ePvErrSuccess);
    EXPECT_EQ(got.CurrentIpAddress, ip(10, 0, 0, 1));
    EXPECT_EQ(PvCameraIpSettingsGet(8, &got), ePvErrUnavailable);
    EXPECT_EQ(PvCameraIpSettingsGet(6, &got), ePvErrNotFound);
    EXPECT_EQ(pvstub::calls("PvCameraIpSettingsGet")[0], "PvCameraIpSettingsGet(7)");
}

// As the module runs it: batches of 100, a wait for the last of each.
TEST_F(StandinCamera, CaptureCompletesFramesInQueueOrder) {
    tPvHandle h = capturing();
    // The default image is 64 x 48 with two bytes a pixel, 6144 bytes.
    const uint32_t total = 64 * 48 * 2;
    Frames f(250, total);
    // The batches are 0 to 99, 100 to 199 and 200 to 249. Waiting for the last frame of each is
    // enough because frames complete in queue order.
    for (size_t first = 0; first < 250; first += 100) {
        size_t end = std::min<size_t>(first + 100, 250);
        for (size_t j = first; j < end; j++)
            ASSERT_EQ(PvCaptureQueueFrame(h, f[j], recordCallback), ePvErrSuccess);
        ASSERT_EQ(PvCaptureWaitForFrameDone(h, f[end - 1], PVINFINITE), ePvErrSuccess);
    }
    for (uint32_t i = 0; i < 250; i++) {
        const tPvFrame &d = f.d[i];
        SCOPED_TRACE(i);
        ASSERT_EQ(d.Status, ePvErrSuccess);
        ASSERT_EQ(d.FrameCount, i + 1);
        ASSERT_EQ(d.ImageSize, total);
        // Two fields are compared as one number here and below: 64 * 100 + 48 is 6448, and format
        // 1 with 16 bits gives 116.
        ASSERT_EQ(d.Width * 100 + d.Height, 6448u);
        ASSERT_EQ(d.Format * 100 + d.BitDepth, 116u);
        uint64_t stamp = (uint64_t{d.TimestampHi} << 32) | d.TimestampLo;
        // The clock starts just below 2^32 so that the carry into TimestampHi is exercised at
        // once. Frame 0 has a high word of 0; frame 1, 1000 ticks later, has a high word of 1 and
        // a low word of 744.
        ASSERT_EQ(stamp, uint64_t{0xFFFFFF00} + uint64_t{1000} * i);
        ASSERT_EQ(f.buffers[i][0], pvstub::patternByte(i + 1, 0));
        ASSERT_EQ(f.buffers[i][total - 1], pvstub::patternByte(i + 1, total - 1));
    }
    EXPECT_EQ(f.d[1].TimestampHi, 1u);
    // Read straight after the last wait, so this relies on a frame's callback having run before
    // the wait for that frame returns.
    std::vector<uintptr_t> order = callbacks();
    ASSERT_EQ(order.size(), 250u);
    for (uintptr_t i = 0; i < 250; i++)
        ASSERT_EQ(order[i], i);
    EXPECT_EQ(PvCaptureWaitForFrameDone(h, f[3], 0), ePvErrSuccess) << "done stays done";
    EXPECT_EQ(pvstub::attribute(camera0, "StatFramesCompleted").uint, 250u);
    EXPECT_EQ(pvstub::liveThreads(), 1);
    EXPECT_EQ(PvCaptureEnd(h), ePvErrSuccess);
    EXPECT_EQ(pvstub::liveThreads(), 0);
    // The log names a frame by its first context word, here 99 for the last of the first batch,
    // and shows PVINFINITE as 4294967295.
    EXPECT_EQ(pvstub::calls("PvCaptureWaitForFrameDone")[0],
              "PvCaptureWaitForFrameDone(#1,99,4294967295)");
}

// The camera sends frames only between its commands AcquisitionStart and
// AcquisitionStop; queued frames wait for the stream, and a clear hands them
// back unwritten.
TEST_F(StandinCamera, FramesCompleteOnlyWhileTheCameraStreams) {
    tPvHandle h = open();
    ASSERT_EQ(PvCaptureStart(h), ePvErrSuccess);
    Frames f(3, 64 * 48 * 2);
    ASSERT_EQ(PvCaptureQueueFrame(h, f[0], nullptr), ePvErrSuccess);
    // The time limit matters: nothing is streaming, so an unlimited wait for this queued frame
    // would not end.
    EXPECT_EQ(PvCaptureWaitForFrameDone(h, f[0], 20), ePvErrTimeout);
    ASSERT_EQ(PvCommandRun(h, "AcquisitionStart"), ePvErrSuccess);
    EXPECT_EQ(PvCaptureWaitForFrameDone(h, f[0], PVINFINITE), ePvErrSuccess);
    EXPECT_EQ(f.d[0].FrameCount, 1u);

    ASSERT_EQ(PvCommandRun(h, "AcquisitionStop"), ePvErrSuccess);
    ASSERT_EQ(PvCaptureQueueFrame(h, f[1], nullptr), ePvErrSuccess);
    EXPECT_EQ(PvCaptureWaitForFrameDone(h, f[1], 20), ePvErrTimeout);
    EXPECT_EQ(pvstub::queuedFrames(), 1);
    ASSERT_EQ(PvCaptureQueueClear(h), ePvErrSuccess);
    EXPECT_EQ(f.d[1].Status, ePvErrCancelled);
    EXPECT_EQ(f.d[1].FrameCount, 0u);
    EXPECT_EQ(f.buffers[1][0], 0);

    // A scripted failure of the command starts no stream.
    pvstub::failOp("PvCommandRun", ePvErrTimeout, 3);
    // This is the third PvCommandRun of the test, after one start and one stop, and so the one the
    // script picks.
    EXPECT_EQ(PvCommandRun(h, "AcquisitionStart"), ePvErrTimeout);
    ASSERT_EQ(PvCaptureQueueFrame(h, f[2], nullptr), ePvErrSuccess);
    EXPECT_EQ(PvCaptureWaitForFrameDone(h, f[2], 20), ePvErrTimeout);
    // f[2] is still queued. Closing takes it back from the library before `f` goes out of scope
    // and frees its buffer.
    EXPECT_EQ(PvCameraClose(h), ePvErrSuccess);
}

// Frames are written from the buffer's start, no more than the buffer or the
// frame size: byte by byte in the pattern, or, at memory speed, every byte the
// frame's first pattern byte, also into a buffer that starts unaligned.
class FrameWrites : public StandinCamera, public ::testing::WithParamInterface<bool> {};

TEST_P(FrameWrites, FillNoMoreThanBufferOrFrameSize) {
    const bool fast = GetParam();
    pvstub::fastFrames(fast);
    pvstub::Attribute mono8;
    mono8.name = "PixelFormat";
    mono8.datatype = ePvDatatypeEnum;
    mono8.text = "Mono8";
    pvstub::setAttribute(camera0, mono8); // frame size 64 x 48 x 1
    const size_t total = 64 * 48, skew = 3;
    tPvHandle h = capturing();
    Frames small(1, 100, 8), large(1, 5000, 8);
    // Moves the start 3 bytes in and shortens the size by the same 3, so the announced end stays
    // at byte 5000. The 4997 bytes left are more than the 3072 of a frame, so here the frame size
    // sets the limit, while the 100 bytes of `small` are the limit there.
    large.d[0].ImageBuffer = large.buffers[0].data() + skew;
    large.d[0].ImageBufferSize = 5000 - skew;
    ASSERT_EQ(PvCaptureQueueFrame(h, small[0], nullptr), ePvErrSuccess);
    ASSERT_EQ(PvCaptureQueueFrame(h, large[0], nullptr), ePvErrSuccess);
    ASSERT_EQ(PvCaptureWaitForFrameDone(h, large[0], PVINFINITE), ePvErrSuccess);
    // In fast mode a whole frame holds the pattern byte of offset 0; otherwise each byte has its
    // own.
    auto expected = [&](uint32_t count, size_t k) {
        return pvstub::patternByte(count, fast ? 0 : k);
    };
    EXPECT_EQ(small.d[0].ImageSize, 100u);
    for (size_t k = 0; k < 100; k++)
        ASSERT_EQ(small.buffers[0][k], expected(1, k)) << k;
    EXPECT_EQ(small.buffers[0][100], 0);
    EXPECT_EQ(large.d[0].ImageSize, total);
    EXPECT_EQ(large.buffers[0][skew - 1], 0);
    for (size_t k = 0; k < total; k++)
        ASSERT_EQ(large.buffers[0][skew + k], expected(2, k)) << k;
    // Index 3 + 3072 = 3075 is the first byte behind the frame; with the byte before the start
    // checked above, it shows that the write stayed inside its range.
    EXPECT_EQ(large.buffers[0][skew + total], 0);
    EXPECT_EQ(large.d[0].Format * 100 + large.d[0].BitDepth, 8u);
    EXPECT_EQ(PvCameraClose(h), ePvErrSuccess);
}

INSTANTIATE_TEST_SUITE_P(StandinCamera, FrameWrites, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             // gtest puts this text into the test's name, so it may hold only
                             // letters, digits and underscores and must differ between the
                             // parameters.
                             return std::string(info.param ? "AtMemorySpeed" : "InThePattern");
                         });

TEST_F(StandinCamera, WaitsNeverBlockOnFramesThatAreNotQueued) {
    tPvHandle h = open();
    Frames f(4, 16);
    EXPECT_EQ(PvCaptureWaitForFrameDone(h, f[0], PVINFINITE), ePvErrBadParameter);
    EXPECT_EQ(PvCaptureQueueFrame(h, f[0], nullptr), ePvErrBadSequence) << "capture not started";
    EXPECT_EQ(PvCaptureWaitForFrameDone(h, f[0], PVINFINITE), ePvErrBadParameter);
    EXPECT_EQ(pvstub::queuedFrames(), 0);

    ASSERT_EQ(PvCaptureStart(h), ePvErrSuccess);
    ASSERT_EQ(PvCommandRun(h, "AcquisitionStart"), ePvErrSuccess);
    ASSERT_EQ(PvCaptureQueueFrame(h, f[1], nullptr), ePvErrSuccess);
    ASSERT_EQ(PvCaptureWaitForFrameDone(h, f[1], PVINFINITE), ePvErrSuccess);
    // failFrame picks its frame by the first context word, not by a count of calls, so 1 means
    // f[1].
    pvstub::failFrame("PvCaptureQueueFrame", 1, ePvErrQueueFull);
    EXPECT_EQ(PvCaptureQueueFrame(h, f[1], nullptr), ePvErrQueueFull);
    EXPECT_EQ(PvCaptureWaitForFrameDone(h, f[1], PVINFINITE), ePvErrBadParameter)
        << "a failed queue call forgets the earlier completion";

    // With completion held back, f[2] is certain to be still in the queue when it is queued a
    // second time; otherwise the frame thread might have finished it first.
    pvstub::holdFrames(true);
    ASSERT_EQ(PvCaptureQueueFrame(h, f[2], nullptr), ePvErrSuccess);
    EXPECT_EQ(PvCaptureQueueFrame(h, f[2], nullptr), ePvErrBadParameter) << "already queued";
    EXPECT_EQ(PvCaptureWaitForFrameDone(h, f[2], 20), ePvErrTimeout);
    EXPECT_EQ(pvstub::queuedFrames(), 1);
    // The scripted wait fails at once but leaves the frame in the queue. Once the hold and the
    // script are lifted, the same frame completes normally.
    pvstub::failFrame("PvCaptureWaitForFrameDone", 2, ePvErrDataLost);
    EXPECT_EQ(PvCaptureWaitForFrameDone(h, f[2], PVINFINITE), ePvErrDataLost);
    pvstub::holdFrames(false);
    pvstub::failFrame("PvCaptureWaitForFrameDone", 2, ePvErrSuccess);
    EXPECT_EQ(PvCaptureWaitForFrameDone(h, f[2], PVINFINITE), ePvErrSuccess);
    EXPECT_EQ(PvCaptureEnd(h), ePvErrSuccess);
}

TEST_F(StandinCamera, UnplugAfterFramesEndsTheRun) {
    tPvHandle h = capturing();
    Frames f(8, 64);
    pvstub::unplugAfterFrames(camera0, 3);
    pvstub::holdFrames(true); // all eight queued before the camera goes
    for (size_t j = 0; j < 8; j++)
        ASSERT_EQ(PvCaptureQueueFrame(h, f[j], nullptr), 0);
    pvstub::holdFrames(false);
    // The last frame never arrives, yet the unlimited wait ends, because the unplug hands back
    // every frame still queued with its own status.
    EXPECT_EQ(PvCaptureWaitForFrameDone(h, f[7], PVINFINITE), ePvErrUnplugged);
    for (size_t j = 0; j < 8; j++)
        EXPECT_EQ(f.d[j].Status, j < 3 ? 0 : ePvErrUnplugged) << j;
    EXPECT_EQ(f.buffers[3][0], 0) << "an unplugged frame is not written";
    EXPECT_EQ(pvstub::queuedFrames(), 0);

    uint32_t v;
    EXPECT_EQ(PvAttrUint32Get(h, "Width", &v), ePvErrUnplugged);
    EXPECT_EQ(PvCaptureQueueFrame(h, f[0], nullptr), ePvErrUnplugged);
    // On an unplugged camera the end and the close report the unplug but still do their work: the
    // thread is gone, and the handle is freed, so a second close finds a bad handle.
    EXPECT_EQ(PvCaptureEnd(h), ePvErrUnplugged);
    EXPECT_EQ(pvstub::liveThreads(), 0);
    EXPECT_EQ(PvCameraClose(h), ePvErrUnplugged);
    EXPECT_EQ(pvstub::openCameras(), 0);
    EXPECT_EQ(PvCameraClose(h), ePvErrBadHandle);
}

// Each case ends a blocked wait from another thread; the wait must return
// the given code, and the frame must not be left queued.
struct Ending {
    const char *what;
    // A plain function pointer, so the lambdas can capture nothing. The unplug case therefore
    // names camera 0 outright, the index of the fixture's only camera.
    void (*end)(tPvHandle h);
    tPvErr wait;
};

class EndsBlockedWait : public StandinCamera, public ::testing::WithParamInterface<Ending> {};

TEST_P(EndsBlockedWait, WakesTheWaiter) {
    tPvHandle h = capturing();
    Frames f(3, 64);
    // Keeps the three frames from completing, so that only the ending under test can wake the
    // waiter.
    pvstub::holdFrames(true);
    for (size_t j = 0; j < 3; j++)
        ASSERT_EQ(PvCaptureQueueFrame(h, f[j], recordCallback), ePvErrSuccess);
    tPvErr waited = ePvErrSuccess;
    std::thread waiter([&] { waited = PvCaptureWaitForFrameDone(h, f[2], PVINFINITE); });
    // Without this the ending could run before the wait begins, and the test would pass without
    // ever waking a blocked thread.
    awaitCall("PvCaptureWaitForFrameDone");
    GetParam().end(h);
    waiter.join();
    // Reading `waited` needs no lock, as the join orders it after the write on the other thread.
    EXPECT_EQ(waited, GetParam().wait);
    EXPECT_EQ(pvstub::queuedFrames(), 0);
    for (size_t j = 0; j < 3; j++) {
        EXPECT_NE(f.d[j].Status, ePvErrSuccess);
        EXPECT_EQ(f.d[j].FrameCount, 0u);
        EXPECT_EQ(f.buffers[j][0], 0);
    }
    // Frames handed back unfinished still get their callbacks, once each and in queue order.
    EXPECT_EQ(callbacks(), (std::vector<uintptr_t>{0, 1, 2}));
    pvstub::holdFrames(false);
    // The result is left unchecked because it differs by case: for some endings the handle is
    // already gone.
    PvCameraClose(h);
    EXPECT_EQ(f.d[0].FrameCount, 0u) << "nothing completes after the end";
}

INSTANTIATE_TEST_SUITE_P(
    StandinCamera, EndsBlockedWait,
    ::testing::Values(
        Ending{"QueueClear", [](tPvHandle h) { EXPECT_EQ(PvCaptureQueueClear(h), 0); },
               ePvErrCancelled},
        Ending{"Unplug", [](tPvHandle) { pvstub::unplug(0); }, ePvErrUnplugged},
        Ending{"Close", [](tPvHandle h) { EXPECT_EQ(PvCameraClose(h), 0); }, ePvErrCancelled},
        Ending{"UnInitialize", [](tPvHandle) { PvUnInitialize(); }, ePvErrCancelled}),
    [](const ::testing::TestParamInfo<Ending> &info) { return std::string(info.param.what); });

TEST_F(StandinCamera, QueueClearLeavesTheCaptureRunning) {
    tPvHandle h = capturing();
    Frames f(2, 64);
    pvstub::holdFrames(true);
    ASSERT_EQ(PvCaptureQueueFrame(h, f[0], nullptr), ePvErrSuccess);
    EXPECT_EQ(PvCaptureQueueClear(h), ePvErrSuccess);
    // The cancelled frame keeps its result, so waiting for it returns at once and does not count
    // as a frame that was never queued.
    EXPECT_EQ(PvCaptureWaitForFrameDone(h, f[0], PVINFINITE), ePvErrCancelled);
    pvstub::holdFrames(false);
    ASSERT_EQ(PvCaptureQueueFrame(h, f[0], nullptr), ePvErrSuccess) << "cleared frames requeue";
    EXPECT_EQ(PvCaptureWaitForFrameDone(h, f[0], PVINFINITE), ePvErrSuccess);
    // The cleared attempt used up no frame count, so the first frame completed is number 1.
    EXPECT_EQ(f.d[0].FrameCount, 1u);
    EXPECT_EQ(PvCaptureEnd(h), ePvErrSuccess);
}

// A callback that holds the thread handing its frame back until released.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    // `entered` tells the test that a callback has been reached; `open` is the test's permission
    // to go on. It stays set, so the callback of the second frame passes straight through.
    bool entered = false, open = false;
};
Gate gGate;

void PVDECL gatedCallback(tPvFrame *) {
    std::unique_lock<std::mutex> lock(gGate.mu);
    gGate.entered = true;
    gGate.cv.notify_all();
    gGate.cv.wait(lock, [] { return gGate.open; });
}

// A clear or a close returns only once the frames an unplug on another thread
// is handing back are back, callbacks run: until then the caller's
// descriptors are still the library's.
TEST_F(StandinCamera, ClearAndCloseWaitForFramesAnUnplugIsHandingBack) {
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "PvCameraClose" : "PvCaptureQueueClear");
        // Starts each round afresh: the first round leaves its camera open and unplugged, and
        // index 0 must again be a camera that can be captured from.
        pvstub::reset();
        ASSERT_EQ(PvInitialize(), ePvErrSuccess);
        pvstub::addCamera({});
        {
            std::lock_guard<std::mutex> lock(gGate.mu);
            gGate.entered = gGate.open = false;
        }
        tPvHandle h = capturing();
        Frames f(2, 64);
        pvstub::holdFrames(true);
        for (size_t j = 0; j < 2; j++)
            ASSERT_EQ(PvCaptureQueueFrame(h, f[j], gatedCallback), ePvErrSuccess);
        // Needs its own thread because the unplug runs the callbacks itself and so stays blocked
        // in the gate.
        std::thread unplugger([] { pvstub::unplug(0); });
        {
            std::unique_lock<std::mutex> lock(gGate.mu);
            gGate.cv.wait(lock, [] { return gGate.entered; });
        }
        // std::launch::async starts the call on a thread at once. A deferred call would not run
        // until get(), and wait_for would report it as deferred instead of timing out.
        auto ended = std::async(std::launch::async,
                                [&] { return close ? PvCameraClose(h) : PvCaptureQueueClear(h); });
        // A failure here must not leave the function: destroying `unplugger` before it is joined
        // would end the whole program, so this is an EXPECT.
        EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
            << "returned while the unplug was still handing frames back";
        {
            std::lock_guard<std::mutex> lock(gGate.mu);
            // Set under the lock, so that the callback cannot miss the change between testing the
            // flag and going to sleep.
            gGate.open = true;
        }
        gGate.cv.notify_all();
        unplugger.join();
        EXPECT_EQ(ended.get(), ePvErrUnplugged);
        EXPECT_EQ(pvstub::queuedFrames(), 0);
        pvstub::holdFrames(false);
    }
}

TEST_F(StandinCamera, ResetEndsEveryThreadAndForgetsEverything) {
    pvstub::Camera second;
    second.address = "10.0.0.2";
    pvstub::addCamera(second);
    tPvHandle h1 = capturing();
    tPvHandle h2 = open(ip(10, 0, 0, 2));
    ASSERT_EQ(PvCaptureStart(h2), ePvErrSuccess);
    Frames f(2, 64);
    pvstub::holdFrames(true);
    ASSERT_EQ(PvCaptureQueueFrame(h1, f[0], nullptr), ePvErrSuccess);
    ASSERT_EQ(PvCaptureQueueFrame(h2, f[1], nullptr), ePvErrSuccess);
    pvstub::failOp("PvCameraOpenByAddr", ePvErrResources);
    // One thread for each started capture, whether or not its camera streams: h2 never ran
    // AcquisitionStart.
    EXPECT_EQ(pvstub::liveThreads(), 2);

    pvstub::reset();
    EXPECT_EQ(pvstub::liveThreads(), 0);
    EXPECT_EQ(pvstub::openCameras(), 0);
    EXPECT_EQ(pvstub::queuedFrames(), 0);
    EXPECT_FALSE(pvstub::initialized());
    EXPECT_TRUE(pvstub::calls().empty());
    // The status is still the zero from the Frames constructor, which equals ePvErrSuccess. A
    // clear or a close would have written ePvErrCancelled here.
    EXPECT_EQ(f.d[0].Status, ePvErrSuccess) << "forgotten frames are not written";

    pvstub::addCamera({});
    ASSERT_EQ(PvInitialize(), ePvErrSuccess);
    // This open also shows that the reset dropped the scripted PvCameraOpenByAddr failure set
    // above.
    tPvHandle again = open();
    EXPECT_EQ(again, h1) << "handle numbers start again at #1";
    EXPECT_EQ(pvstub::calls("PvCameraOpenByAddr").size(), 1u);
}

} // namespace
