// The camera library on Aravis at frame periods shorter than a caller's
// hand-over between two batches, through its own C interface, against the
// line-rate test camera (qora-testcam) on a veth link of MTU 9000 that this
// program builds as root (it skips otherwise). Frames that come while no
// buffer of the caller is queued go to the next frames queued, so that the
// frame counts step by one across batches, also when the caller pauses for
// tens of milliseconds and when frames wait for resent packets; a frame
// queued long after the last is a fresh one, not the one that came after the
// last. In every test, the frame counts of the frames handed back (other
// than 0) only rise: a record never names another frame.
#include "camera/pvapi.h"
#include "live.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kSide = 64, kBytes = kSide * kSide * 2; // one packet a frame
constexpr unsigned kPatterns = 4;                          // the camera's --patterns
constexpr size_t kBatch = 100;                             // frames QORA_ACQUIRE queues at once

void PVDECL noCallback(tPvFrame *) {}

// The test camera, opened through the library and set to stream 64 x 64
// Mono16 at `rate`; the capture started and the acquisition running.
class HighRate : public ::testing::Test {
  protected:
    void start(float rate, std::vector<std::string> faults = {}, uint32_t side = kSide) {
        faults.insert(faults.end(), {"--patterns", std::to_string(kPatterns)});
        ASSERT_TRUE(live::startCamera(faults));
        ASSERT_EQ(PvInitialize(), ePvErrSuccess);
        ASSERT_EQ(PvCameraOpenByAddr(inet_addr(live::kCamera), ePvAccessMaster, &handle),
                  ePvErrSuccess);
        ASSERT_EQ(PvAttrEnumSet(handle, "PixelFormat", "Mono16"), ePvErrSuccess);
        ASSERT_EQ(PvAttrUint32Set(handle, "Width", side), ePvErrSuccess);
        ASSERT_EQ(PvAttrUint32Set(handle, "Height", side), ePvErrSuccess);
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
    // queues one. With `pauseAt`, the caller's thread pauses before that
    // frame's queue call, as a loaded machine may make it.
    void batch(tPvFrame *frames, size_t n, size_t pauseAt = SIZE_MAX,
               std::chrono::milliseconds pause = {}) {
        for (size_t i = 0; i < n; ++i) {
            if (i == pauseAt) std::this_thread::sleep_for(pause);
            ASSERT_EQ(PvCaptureQueueFrame(handle, &frames[i], noCallback), ePvErrSuccess);
        }
        ASSERT_EQ(PvCaptureWaitForFrameDone(handle, &frames[n - 1], 5000), ePvErrSuccess);
    }

    tPvHandle handle = nullptr;
};

// Frames of `bytes` each, in one array.
struct Frames {
    Frames(size_t n, uint32_t bytes) : data(n * bytes), frames(n) {
        for (size_t i = 0; i < n; ++i) {
            frames[i].ImageBuffer = data.data() + i * bytes;
            frames[i].ImageBufferSize = bytes;
        }
    }
    std::vector<uint8_t> data;
    std::vector<tPvFrame> frames;
};

// Whether the frame holds the pattern of its block (its frame count below
// 65535, where the count is the block id).
bool whole(const tPvFrame &f, uint32_t bytes = kBytes) {
    if (f.Status != ePvErrSuccess || f.ImageSize != bytes || f.FrameCount == 0) return false;
    static std::vector<uint8_t> expected[kPatterns];
    std::vector<uint8_t> &e = expected[f.FrameCount % kPatterns];
    if (e.size() != bytes) {
        e.resize(bytes);
        testcam::fillPattern(e.data(), e.size(), f.FrameCount % kPatterns);
    }
    return std::memcmp(f.ImageBuffer, e.data(), bytes) == 0;
}

// Every frame whole with its block's pattern, the counts stepping by one
// from frame to frame (so none lost and none named twice).
void expectWholeAndConsecutive(const std::vector<tPvFrame> &frames, uint32_t bytes) {
    size_t broken = 0, steps = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (!whole(frames[i], bytes) && broken++ < 5)
            ADD_FAILURE() << "frame " << i << ": status " << frames[i].Status << ", count "
                          << frames[i].FrameCount << ", not whole";
        if (i > 0 && frames[i].FrameCount != frames[i - 1].FrameCount + 1 && steps++ < 5)
            ADD_FAILURE() << "frame " << i << " (batch " << i / kBatch << "): count "
                          << frames[i].FrameCount << " after " << frames[i - 1].FrameCount;
    }
    EXPECT_EQ(broken, 0u);
    EXPECT_EQ(steps, 0u);
}

// The frame counts other than 0 only rise, whatever else went wrong.
void expectCountsRise(const tPvFrame *frames, size_t n) {
    uint32_t last = 0;
    size_t back = 0;
    for (size_t i = 0; i < n; ++i) {
        uint32_t count = frames[i].FrameCount;
        if (count == 0) continue;
        if (last != 0 && count <= last && back++ < 5)
            ADD_FAILURE() << "frame " << i << ": count " << count << " after " << last
                          << " (status " << frames[i].Status << ")";
        last = count;
    }
    EXPECT_EQ(back, 0u);
}

// 2,000 frames a second: a period of 0.5 ms, far shorter than a hand-over,
// across 30 batch boundaries; the caller's thread pauses 40 ms before the
// first queue call of every fifth batch and 25 ms in the middle of others,
// as a loaded machine may hold it up: 80 and 50 frames come meanwhile. (A
// rate that a loaded machine of two cores holds under ThreadSanitizer too;
// higher ones are the loopback benchmark's.)
TEST_F(HighRate, FramesAcrossBatchBoundariesAndPausesArriveWholeWithCountsSteppingByOne) {
    ASSERT_NO_FATAL_FAILURE(start(2000.0f));
    constexpr size_t kBatches = 30;
    Frames f(kBatch * kBatches, kBytes);
    for (size_t b = 0; b < kBatches; ++b) {
        size_t pauseAt = b % 5 == 4 ? 0 : b % 5 == 2 ? kBatch / 2 : SIZE_MAX;
        auto pause = std::chrono::milliseconds(pauseAt == 0 ? 40 : 25);
        ASSERT_NO_FATAL_FAILURE(batch(&f.frames[b * kBatch], kBatch, pauseAt, pause));
    }
    expectCountsRise(f.frames.data(), f.frames.size());
    expectWholeAndConsecutive(f.frames, kBytes);
}

// A link that loses 0.5 % of the stream's packets, resent when asked, at
// 2,000 frames a second of six packets each (leader and trailer included):
// about one frame in thirty waits for a resent packet while the frames behind
// it come, and every frame arrives whole, in order, across the batch
// boundaries. (The camera's seed fixes which packets are lost: none that
// Aravis itself cannot get resent.)
TEST_F(HighRate, FramesThatWaitForResentPacketsCostNoFrameBehindThem) {
    constexpr uint32_t kLossSide = 128, kLossBytes = kLossSide * kLossSide * 2;
    ASSERT_NO_FATAL_FAILURE(start(2000.0f, {"--loss", "0.005", "--seed", "7"}, kLossSide));
    constexpr size_t kBatches = 20;
    Frames f(kBatch * kBatches, kLossBytes);
    for (size_t b = 0; b < kBatches; ++b)
        ASSERT_NO_FATAL_FAILURE(batch(&f.frames[b * kBatch], kBatch));
    expectCountsRise(f.frames.data(), f.frames.size());
    expectWholeAndConsecutive(f.frames, kLossBytes);
    uint32_t resent = 0;
    EXPECT_EQ(PvAttrUint32Get(handle, "StatPacketsResent", &resent), ePvErrSuccess);
    EXPECT_GT(resent, 0u) << "the link lost nothing: the test shows nothing";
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
    expectCountsRise(frames, 2);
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
