// The camera library on Aravis at frame periods shorter than a caller's
// hand-over between two batches, through its own C interface, against the
// line-rate test camera (qora-testcam) on a veth link of MTU 9000 that this
// program builds as root (it skips otherwise). Frames that come while no
// buffer of the caller is queued go to the next frames queued, so that the
// frame counts step by one across batches; a frame queued long after the
// last is a fresh one, not the one that came after the last.
#include "camera/pvapi.h"
#include "live.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kSide = 64, kBytes = kSide * kSide * 2; // one packet a frame
constexpr unsigned kPatterns = 4;                          // the camera's --patterns

void PVDECL noCallback(tPvFrame *) {}

// The test camera, opened through the library and set to stream 64 x 64
// Mono16 at `rate`; the capture started and the acquisition running.
class HighRate : public ::testing::Test {
  protected:
    void start(float rate) {
        ASSERT_TRUE(live::startCamera({"--patterns", std::to_string(kPatterns)}));
        ASSERT_EQ(PvInitialize(), ePvErrSuccess);
        ASSERT_EQ(PvCameraOpenByAddr(inet_addr(live::kCamera), ePvAccessMaster, &handle),
                  ePvErrSuccess);
        ASSERT_EQ(PvAttrEnumSet(handle, "PixelFormat", "Mono16"), ePvErrSuccess);
        ASSERT_EQ(PvAttrUint32Set(handle, "Width", kSide), ePvErrSuccess);
        ASSERT_EQ(PvAttrUint32Set(handle, "Height", kSide), ePvErrSuccess);
        ASSERT_EQ(PvAttrUint32Set(handle, "PacketSize", 9000), ePvErrSuccess);
        ASSERT_EQ(PvAttrFloat32Set(handle, "AcquisitionFrameRate", rate), ePvErrSuccess);
        ASSERT_EQ(PvAttrEnumSet(handle, "AcquisitionMode", "Continuous"), ePvErrSuccess);
        ASSERT_EQ(PvCaptureStart(handle), ePvErrSuccess);
        ASSERT_EQ(PvCommandRun(handle, "AcquisitionStart"), ePvErrSuccess);
    }
    void TearDown() override {
        if (handle) {
            PvCommandRun(handle, "AcquisitionStop");
            PvCaptureEnd(handle);
            PvCaptureQueueClear(handle);
            PvCameraClose(handle);
        }
        PvUnInitialize();
    }

    // Queues the frames and waits for the last: a batch as QORA_ACQUIRE
    // queues one.
    void batch(tPvFrame *frames, size_t n) {
        for (size_t i = 0; i < n; ++i)
            ASSERT_EQ(PvCaptureQueueFrame(handle, &frames[i], noCallback), ePvErrSuccess);
        ASSERT_EQ(PvCaptureWaitForFrameDone(handle, &frames[n - 1], 5000), ePvErrSuccess);
    }

    tPvHandle handle = nullptr;
};

// Whether the frame holds the pattern of its block (its frame count below
// 65535, where the count is the block id).
bool whole(const tPvFrame &f) {
    if (f.Status != ePvErrSuccess || f.ImageSize != kBytes || f.FrameCount == 0) return false;
    static std::vector<uint8_t> expected[kPatterns];
    std::vector<uint8_t> &e = expected[f.FrameCount % kPatterns];
    if (e.empty()) {
        e.resize(kBytes);
        testcam::fillPattern(e.data(), e.size(), f.FrameCount % kPatterns);
    }
    return std::memcmp(f.ImageBuffer, e.data(), kBytes) == 0;
}

// 1,000 frames a second: a period of 1 ms, shorter than a hand-over, which
// the pause before each batch lengthens to a few periods. (A rate that a
// loaded machine of two cores holds under ThreadSanitizer too; higher ones
// are the loopback benchmark's.)
TEST_F(HighRate, FramesAcrossBatchBoundariesArriveWholeWithCountsSteppingByOne) {
    ASSERT_NO_FATAL_FAILURE(start(1000.0f));
    constexpr size_t kBatch = 100, kBatches = 8;
    std::vector<uint8_t> data(kBatch * kBatches * kBytes);
    std::vector<tPvFrame> frames(kBatch * kBatches);
    for (size_t i = 0; i < frames.size(); ++i) {
        frames[i].ImageBuffer = data.data() + i * kBytes;
        frames[i].ImageBufferSize = kBytes;
    }
    for (size_t b = 0; b < kBatches; ++b) {
        if (b > 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
        ASSERT_NO_FATAL_FAILURE(batch(&frames[b * kBatch], kBatch));
    }
    size_t broken = 0, steps = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (!whole(frames[i]) && broken++ < 5)
            ADD_FAILURE() << "frame " << i << ": status " << frames[i].Status << ", count "
                          << frames[i].FrameCount << ", not whole";
        if (i > 0 && frames[i].FrameCount != frames[i - 1].FrameCount + 1 && steps++ < 5)
            ADD_FAILURE() << "frame " << i << " (batch " << i / kBatch << "): count "
                          << frames[i].FrameCount << " after " << frames[i - 1].FrameCount;
    }
    EXPECT_EQ(broken, 0u);
    EXPECT_EQ(steps, 0u);
}

// A caller who queues one frame now and then: the frame that came right
// after the last one is long stale by the next queue call and must not be
// handed out then.
TEST_F(HighRate, AFrameQueuedLongAfterTheLastIsNewerThanTheQueueCall) {
    ASSERT_NO_FATAL_FAILURE(start(1000.0f));
    std::vector<uint8_t> data(2 * kBytes);
    tPvFrame frames[2] = {};
    for (int i = 0; i < 2; ++i) {
        frames[i].ImageBuffer = data.data() + i * kBytes;
        frames[i].ImageBufferSize = kBytes;
    }
    constexpr auto kPause = std::chrono::milliseconds(300);
    ASSERT_NO_FATAL_FAILURE(batch(&frames[0], 1));
    std::this_thread::sleep_for(kPause);
    ASSERT_NO_FATAL_FAILURE(batch(&frames[1], 1));
    ASSERT_TRUE(whole(frames[0]) && whole(frames[1]));
    // The camera's time stamps are nanoseconds of its sending: the second
    // frame was sent at most a grace (a few tens of milliseconds) before its
    // queue call, so well after the pause began.
    auto stamp = [](const tPvFrame &f) {
        return (uint64_t(f.TimestampHi) << 32 | f.TimestampLo) / 1'000'000.0;
    };
    double apartMs = stamp(frames[1]) - stamp(frames[0]);
    EXPECT_GT(apartMs, 0.8 * double(kPause.count()))
        << "frames " << frames[0].FrameCount << " and " << frames[1].FrameCount;
    EXPECT_GT(frames[1].FrameCount, frames[0].FrameCount + 1);
}

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const std::string why = testnet::enter();
    if (!why.empty()) {
        std::printf("high_rate_test: skipped: %s\n", why.c_str());
        return 77;
    }
    int result = RUN_ALL_TESTS();
    testnet::leave();
    return result;
}
