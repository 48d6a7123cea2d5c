// What a capture's frame records claim, as faults of qora-testcam meet our
// camera library (camera-libraries/aravis, driven through camera/pvapi.h in batches
// as the module drives it): each record describes its own frame, so the
// frame counts of the records (other than 0) only rise; a stream that stops,
// or that sends only frames Aravis discards, ends the wait in bounded time
// and the camera stays usable; a frame Aravis hands back unparsed is a
// failed frame where it stands; the statistics count what the caller got;
// a payload size that disagrees with the image starts no capture. On a veth
// link that this program builds as root (it skips otherwise).
#include "camera/pvapi.h"
#include "library_session.h"
#include "network.h"
#include "pattern.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kWidth = 128, kHeight = 128;
constexpr uint32_t kBytes = kWidth * kHeight * 2;
constexpr uint32_t kBatch = 10;
// Far beyond any bounded wait of the library: a wait still running then hangs.
constexpr auto kHangGuard = std::chrono::seconds(30);
// What the library waits at least before it takes a silent stream for
// stopped, and what a loaded machine may add.
constexpr double kStallSeconds = 3, kSlackSeconds = 4;
constexpr tPvErr kNeverQueued = static_cast<tPvErr>(-1);

// The frames of one acquisition, their records and the image they hold.
struct Acquisition {
    std::vector<tPvFrame> frames;
    std::vector<uint8_t> data;
    tPvErr lastWait = ePvErrSuccess; // of the wait that ended the loop, if one did
    double lastWaitSeconds = 0;

    const uint8_t *image(size_t i) const { return data.data() + i * kBytes; }

    // The frame counts other than 0 only rise.
    ::testing::AssertionResult countsRise() const {
        uint32_t last = 0;
        size_t at = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            uint32_t count = frames[i].FrameCount;
            if (frames[i].Status == kNeverQueued || count == 0) continue;
            if (count <= last)
                return ::testing::AssertionFailure()
                       << "record " << i << " has frame count " << count << ", record " << at
                       << " had " << last;
            last = count, at = i;
        }
        return ::testing::AssertionSuccess();
    }

    // A whole frame holds the camera's pattern of its frame count.
    ::testing::AssertionResult intact(size_t i) const {
        std::vector<uint8_t> sent(kBytes);
        testcam::fillPattern(sent.data(), kBytes, frames[i].FrameCount % 4);
        if (frames[i].Width != kWidth || frames[i].Height != kHeight)
            return ::testing::AssertionFailure()
                   << "record " << i << " is " << frames[i].Width << " x " << frames[i].Height;
        if (std::memcmp(image(i), sent.data(), kBytes) != 0)
            return ::testing::AssertionFailure()
                   << "record " << i << " (count " << frames[i].FrameCount
                   << ") differs from what the camera sent";
        return ::testing::AssertionSuccess();
    }

    std::map<int, unsigned> statuses() const {
        std::map<int, unsigned> n;
        for (const tPvFrame &f : frames)
            ++n[f.Status];
        return n;
    }
};

std::string describe(const Acquisition &a) {
    return "statuses" + live::statusCounts(a.statuses());
}

class FrameRecords : public ::testing::Test {
  protected:
    void TearDown() override { live::closeCamera(&handle_); }

    void open(const std::vector<std::string> &options, float rate = 100.0f) {
        live::openCamera(options, &handle_, kWidth, kHeight, rate);
    }

    // n frames in batches, each batch queued at once and its last frame
    // waited for without time-out; the loop ends at the first failed call,
    // as the module's does. With `pauseEvery`, the caller pauses 50 ms
    // before every so many batches, while the camera goes on.
    Acquisition acquire(uint32_t n, uint32_t pauseEvery = 0) {
        Acquisition a;
        a.frames.resize(n);
        a.data.resize(size_t(n) * kBytes);
        for (uint32_t i = 0; i < n; ++i) {
            std::memset(&a.frames[i], 0, sizeof a.frames[i]);
            a.frames[i].ImageBuffer = a.data.data() + size_t(i) * kBytes;
            a.frames[i].ImageBufferSize = kBytes;
            a.frames[i].Status = kNeverQueued;
        }
        EXPECT_EQ(PvAttrEnumSet(handle_, "AcquisitionMode", "Continuous"), ePvErrSuccess);
        EXPECT_EQ(PvCaptureStart(handle_), ePvErrSuccess);
        EXPECT_EQ(PvCommandRun(handle_, "AcquisitionStart"), ePvErrSuccess);
        for (uint32_t j = 0; j < n;) {
            if (pauseEvery && (j / kBatch) % pauseEvery == pauseEvery - 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            uint32_t end = std::min(n, j + kBatch);
            bool queued = true;
            for (; j < end && queued; ++j)
                queued = PvCaptureQueueFrame(handle_, &a.frames[j], nullptr) == ePvErrSuccess;
            if (!queued) break;
            Clock::time_point start = Clock::now();
            auto wait = std::async(std::launch::async, [&] {
                return PvCaptureWaitForFrameDone(handle_, &a.frames[j - 1], PVINFINITE);
            });
            if (wait.wait_for(kHangGuard) != std::future_status::ready) {
                std::fprintf(stderr, "a wait still running after %lld s\n",
                             static_cast<long long>(kHangGuard.count()));
                std::abort();
            }
            a.lastWait = wait.get();
            a.lastWaitSeconds = std::chrono::duration<double>(Clock::now() - start).count();
            if (a.lastWait != ePvErrSuccess) break;
        }
        PvCommandRun(handle_, "AcquisitionStop");
        PvCaptureEnd(handle_);
        PvCaptureQueueClear(handle_);
        return a;
    }

    uint32_t stat(const char *name) {
        uint32_t value = 0;
        EXPECT_EQ(PvAttrUint32Get(handle_, name, &value), ePvErrSuccess) << name;
        return value;
    }

    tPvHandle handle_ = nullptr;
};

// The frames after the first `sent` of an acquisition, which a stream that
// stopped never sent: each queued one is handed back as never captured, the
// wait for its batch ends within the bound, and the loop stops there. The
// camera starts before the first frame is queued, so its first frame or two
// may come before there is a buffer for them; the rest come whole, in order.
void expectStoppedAfter(const Acquisition &a, uint32_t sent) {
    constexpr uint32_t kEarly = 2;
    EXPECT_TRUE(a.countsRise());
    uint32_t whole = 0;
    while (whole < a.frames.size() && a.frames[whole].Status == ePvErrSuccess) {
        EXPECT_TRUE(a.intact(whole));
        if (whole > 0) {
            EXPECT_EQ(a.frames[whole].FrameCount, a.frames[whole - 1].FrameCount + 1);
        }
        whole++;
    }
    EXPECT_GE(whole, sent - kEarly) << describe(a);
    EXPECT_LE(whole, sent) << describe(a);
    uint32_t batchEnd = (whole / kBatch + 1) * kBatch;
    for (uint32_t i = whole; i < a.frames.size(); ++i) {
        const tPvFrame &f = a.frames[i];
        if (i >= batchEnd) {
            EXPECT_EQ(f.Status, kNeverQueued) << "record " << i << " was queued";
            continue;
        }
        EXPECT_EQ(f.Status, ePvErrDataLost) << "record " << i;
        EXPECT_EQ(f.Width, 0u) << "record " << i;
        EXPECT_EQ(f.FrameCount, 0u) << "record " << i;
    }
    EXPECT_EQ(a.lastWait, ePvErrTimeout);
    EXPECT_GE(a.lastWaitSeconds, kStallSeconds - 0.5);
    EXPECT_LT(a.lastWaitSeconds, kStallSeconds + kSlackSeconds);
}

// The camera stops sending after 25 frames of each acquisition while it
// answers control: the call returns, the records say which frames came, and
// the next acquisition on the same camera goes the same way.
TEST_F(FrameRecords, AStreamThatStopsEndsTheWaitAndTheCameraStaysUsable) {
    open({"--stream-stops-after", "25"});
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("acquisition " + std::to_string(run + 1));
        Acquisition a = acquire(60);
        expectStoppedAfter(a, 25);
        uint32_t width = 0;
        EXPECT_EQ(PvAttrUint32Get(handle_, "Width", &width), ePvErrSuccess);
        EXPECT_EQ(width, kWidth);
    }
}

// After its first 5 frames, every frame of the camera has block id 0, which
// Aravis discards as late, packet after packet: the stream goes on, but no
// frame comes; the wait ends as for a stream that stopped.
TEST_F(FrameRecords, AStreamOfDiscardedFramesEndsTheWaitAsAStoppedOne) {
    open({"--block-id-zero-after", "5"});
    expectStoppedAfter(acquire(30), 5);
}

// One frame in ten has a leader of a payload type Aravis does not know: it
// hands the buffer it took for that leader back untouched. That buffer is a
// failed frame where it stands (not one the caller cancelled, and without a
// frame count of another frame), and the frames around it are whole, in
// order.
TEST_F(FrameRecords, AFrameAravisHandsBackUnparsedIsAFailedFrameInItsPlace) {
    open({"--unknown-payload", "0.1", "--seed", "3"});
    Acquisition a = acquire(100);
    EXPECT_EQ(a.lastWait, ePvErrSuccess) << describe(a);
    EXPECT_TRUE(a.countsRise());
    unsigned whole = 0, failed = 0;
    for (size_t i = 0; i < a.frames.size(); ++i) {
        const tPvFrame &f = a.frames[i];
        if (f.Status == ePvErrSuccess) {
            ++whole;
            EXPECT_TRUE(a.intact(i));
            continue;
        }
        ++failed;
        EXPECT_EQ(f.Status, ePvErrDataLost) << "record " << i;
        EXPECT_EQ(f.FrameCount, 0u) << "record " << i;
    }
    EXPECT_GT(failed, 0u) << describe(a);
    EXPECT_GT(whole, 80u) << describe(a);
    EXPECT_EQ(stat("StatFramesCompleted"), whole);
    EXPECT_GE(stat("StatFramesDropped"), failed);
}

// Packets cut short fail their frames, also frames that land in the
// library's spares between batches (at 2,000 frames a second, the caller
// pausing before every third batch, longer than a spare's frame is kept).
// Each statistic is what its name says: completed, the whole frames handed
// back; dropped, the failed ones and the frames the camera sent that no
// record holds, each once.
TEST_F(FrameRecords, StatisticsCountTheFramesHandedBackAndTheGapsOnce) {
    open({"--truncate", "0.01"}, 2000.0f);
    Acquisition a = acquire(400, 3);
    EXPECT_EQ(a.lastWait, ePvErrSuccess) << describe(a);
    EXPECT_TRUE(a.countsRise());
    unsigned whole = 0, failed = 0;
    uint64_t gaps = 0;
    uint32_t last = 0, countless = 0;
    for (size_t i = 0; i < a.frames.size(); ++i) {
        const tPvFrame &f = a.frames[i];
        if (f.Status == ePvErrSuccess) {
            ++whole;
            EXPECT_TRUE(a.intact(i));
        } else {
            ++failed;
        }
        if (f.FrameCount == 0) {
            ++countless;
            continue;
        }
        if (last != 0 && f.FrameCount - last - 1 > countless) {
            gaps += f.FrameCount - last - 1 - countless;
        }
        last = f.FrameCount, countless = 0;
    }
    std::printf("%zu frames: %u whole, %u failed, %llu frames in gaps; %s\n", a.frames.size(),
                whole, failed, static_cast<unsigned long long>(gaps), describe(a).c_str());
    EXPECT_EQ(stat("StatFramesCompleted"), whole);
    EXPECT_EQ(stat("StatFramesDropped"), failed + gaps);
}

// A payload size that disagrees with the image the camera describes (a few
// bytes more, or far more) is an error at the capture's start: no spare is
// made for it and no frame can be queued.
TEST_F(FrameRecords, APayloadSizeThatDisagreesWithTheImageStartsNoCapture) {
    std::ifstream in(QORA_TESTCAM_DESCRIPTION);
    std::stringstream text;
    text << in.rdbuf();
    const std::string original = text.str();
    const std::string formula = "<Formula>(W * H * ((F &gt;&gt; 16) &amp; 0xFF) + 7) / 8</Formula>";
    ASSERT_NE(original.find(formula), std::string::npos) << "the description's PayloadSize";
    struct Case {
        const char *what, *formula;
    } const kCases[] = {
        {"2 bytes more", "<Formula>(W * H * ((F &gt;&gt; 16) &amp; 0xFF) + 7) / 8 + 2</Formula>"},
        {"4 GiB", "<Formula>4294967295</Formula>"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        std::string xml = original;
        xml.replace(xml.find(formula), formula.size(), c.formula);
        const std::string path = "/tmp/frame_records_" + std::to_string(getpid()) + ".xml";
        std::ofstream(path) << xml;
        open({"-g", path});
        std::remove(path.c_str());
        EXPECT_EQ(PvCaptureStart(handle_), ePvErrInvalidSetup);
        std::vector<uint8_t> data(kBytes);
        tPvFrame frame{};
        frame.ImageBuffer = data.data();
        frame.ImageBufferSize = kBytes;
        EXPECT_EQ(PvCaptureQueueFrame(handle_, &frame, nullptr), ePvErrBadSequence);
        EXPECT_EQ(PvCaptureEnd(handle_), ePvErrSuccess);
        TearDown();
    }
}

} // namespace

int main(int argc, char **argv) {
    return live::runTests(argc, argv, "frame_records_test");
}
