// Each fault of qora-testcam as a user of our camera library (camera-libraries/aravis,
// driven through camera/pvapi.h as the module drives it) meets it: frames
// that arrive incomplete, a camera that is lost, a control call that fails;
// never a hang or a crash. On a veth link that this program builds as root
// (it skips otherwise).
#include "camera/pvapi.h"
#include "library_session.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <map>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kWidth = 256, kHeight = 256, kFrames = 60;
constexpr uint32_t kBytes = kWidth * kHeight * 2;

struct Outcome {
    unsigned whole = 0, incomplete = 0, wrongPixels = 0, neverBack = 0;
    std::map<int, unsigned> statuses;
};

class Faults : public ::testing::Test {
  protected:
    void TearDown() override { live::closeCamera(&handle_); }

    // Starts the camera with the options and opens it as the module does.
    void open(const std::vector<std::string> &options) {
        live::openCamera(options, &handle_, kWidth, kHeight, 100.0f);
    }

    // kFrames frames queued at once, each waited for at most `waitMs`; the
    // pixels of each whole one checked against the camera's pattern.
    Outcome acquire(unsigned waitMs = 1000) {
        std::vector<tPvFrame> frames(kFrames);
        std::vector<uint8_t> data(size_t(kFrames) * kBytes);
        for (uint32_t i = 0; i < kFrames; ++i) {
            frames[i].ImageBuffer = data.data() + size_t(i) * kBytes;
            frames[i].ImageBufferSize = kBytes;
        }
        EXPECT_EQ(PvAttrEnumSet(handle_, "AcquisitionMode", "Continuous"), ePvErrSuccess);
        EXPECT_EQ(PvCaptureStart(handle_), ePvErrSuccess);
        for (tPvFrame &f : frames)
            EXPECT_EQ(PvCaptureQueueFrame(handle_, &f, nullptr), ePvErrSuccess);
        PvCommandRun(handle_, "AcquisitionStart");
        std::vector<uint8_t> expected[4];
        for (uint64_t k = 0; k < 4; ++k) {
            expected[k].resize(kBytes);
            testcam::fillPattern(expected[k].data(), kBytes, k);
        }
        Outcome o;
        for (tPvFrame &f : frames) {
            if (PvCaptureWaitForFrameDone(handle_, &f, waitMs) != ePvErrSuccess) {
                ++o.neverBack;
                continue;
            }
            ++o.statuses[f.Status];
            if (f.Status != ePvErrSuccess) {
                ++o.incomplete;
                continue;
            }
            ++o.whole;
            // Block ids from 1, as the frame counts.
            if (memcmp(f.ImageBuffer, expected[f.FrameCount % 4].data(), kBytes) != 0)
                ++o.wrongPixels;
        }
        PvCommandRun(handle_, "AcquisitionStop");
        PvCaptureEnd(handle_);
        PvCaptureQueueClear(handle_);
        return o;
    }

    tPvHandle handle_ = nullptr;
};

std::string describe(const Outcome &o) {
    std::string s = "whole " + std::to_string(o.whole) + ", incomplete " +
                    std::to_string(o.incomplete) + ", wrong pixels " +
                    std::to_string(o.wrongPixels) + ", never back " + std::to_string(o.neverBack) +
                    "; statuses";
    return s + live::statusCounts(o.statuses);
}

// Faults of the stream: the frames they hit arrive incomplete, the others
// whole with the right pixels, and every frame comes back.
TEST_F(Faults, StreamFaultsShowAsIncompleteFrames) {
    struct Case {
        std::vector<std::string> options;
        bool hitsFrames; // whether some frames must come incomplete
    };
    const Case cases[] = {
        {{"--loss", "0.05", "--no-resend"}, true},
        {{"--loss", "0.02", "--burst", "20"}, false}, // resent
        {{"--no-trailer", "0.2"}, true},
        {{"--no-leader", "0.2"}, true},
        {{"--wrong-block-id", "0.2"}, false}, // the packet is asked for again
        {{"--reorder", "0.05"}, false},
        {{"--duplicate", "0.05"}, false},
        {{"--oversize", "0.05"}, false},
        {{"--stall", "10:200"}, true}, // longer than Aravis keeps a frame open
    };
    for (const Case &c : cases) {
        std::string what;
        for (const std::string &o : c.options)
            what += o + " ";
        SCOPED_TRACE(what);
        open(c.options);
        auto start = Clock::now();
        Outcome o = acquire();
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
        EXPECT_EQ(o.neverBack, 0u) << describe(o);
        EXPECT_EQ(o.wrongPixels, 0u) << describe(o);
        EXPECT_GT(o.whole, 0u) << describe(o);
        if (c.hitsFrames) {
            EXPECT_GT(o.incomplete, 0u) << describe(o);
        }
        std::printf("%s: %s\n", what.c_str(), describe(o).c_str());
        TearDown();
    }
}

// A packet cut short leaves the rest of its block as the buffer held it:
// the frame must not count as whole, though Aravis counts it complete. The
// statistics count it as dropped.
TEST_F(Faults, TruncatedPacketsMakeFramesIncomplete) {
    open({"--truncate", "0.05"});
    Outcome o = acquire();
    EXPECT_EQ(o.wrongPixels, 0u) << describe(o);
    EXPECT_GT(o.incomplete, 0u) << describe(o);
    EXPECT_EQ(o.statuses[ePvErrDataMissing], o.incomplete) << describe(o);
    uint32_t completed = 0, dropped = 0;
    ASSERT_EQ(PvAttrUint32Get(handle_, "StatFramesCompleted", &completed), ePvErrSuccess);
    ASSERT_EQ(PvAttrUint32Get(handle_, "StatFramesDropped", &dropped), ePvErrSuccess);
    EXPECT_EQ(completed, o.whole);
    EXPECT_EQ(dropped, o.incomplete);
}

// The camera loses power after 20 frames: the capture's frames come back
// as "unplugged", and so do calls to the camera after that.
TEST_F(Faults, PowerLossIsALostCamera) {
    open({"--power-loss-after", "20"});
    Outcome o = acquire();
    EXPECT_EQ(o.whole, 20u) << describe(o);
    EXPECT_EQ(o.neverBack + o.statuses[ePvErrUnplugged] + o.statuses[ePvErrCancelled], kFrames - 20)
        << describe(o);
    uint32_t width = 0;
    tPvErr e = ePvErrSuccess;
    for (int k = 0; k < 50 && e != ePvErrUnplugged; ++k) { // bounded: up to 5 s
        e = PvAttrUint32Get(handle_, "Width", &width);
        if (e != ePvErrUnplugged) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(e, ePvErrUnplugged);
}

// The stream stops while the camera answers: the waits time out, the camera
// stays open.
TEST_F(Faults, AStreamThatStopsTimesOut) {
    open({"--stream-stops-after", "10"});
    Outcome o = acquire(100);
    EXPECT_EQ(o.whole, 10u) << describe(o);
    EXPECT_EQ(o.neverBack, kFrames - 10) << describe(o);
    uint32_t width = 0;
    EXPECT_EQ(PvAttrUint32Get(handle_, "Width", &width), ePvErrSuccess);
    EXPECT_EQ(width, kWidth);
}

// Answers of the control protocol at the frame rate's register (0x10020 in
// our description): an error status, a wrong length, an answer too late.
// One bad answer is what a real link can bring: Aravis asks again and the
// call succeeds, or fails with the camera's error, and the camera stays
// usable. A register whose every answer is wrong or late is a camera gone
// astray: the call fails in bounded time and the camera counts as lost
// (unplugged) from then on.
TEST_F(Faults, ControlFaultsFailTheCallOrAreRiddenOut) {
    struct Case {
        std::vector<std::string> options;
        tPvErr first, later; // the frame rate's read, then every later call
    };
    const Case cases[] = {
        {{"--ack-status", "0x8006@0x10020"}, ePvErrAccessDenied, ePvErrAccessDenied},
        {{"--ack-status", "0x8006@0x10020", "--ack-faults", "1"},
         ePvErrAccessDenied,
         ePvErrSuccess},
        {{"--ack-short", "0x10020"}, ePvErrUnplugged, ePvErrUnplugged},
        {{"--ack-short", "0x10020", "--ack-faults", "1"}, ePvErrSuccess, ePvErrSuccess},
        {{"--ack-delay", "3000@0x10020"}, ePvErrUnplugged, ePvErrUnplugged},
        {{"--ack-delay", "3000@0x10020", "--ack-faults", "1"}, ePvErrSuccess, ePvErrSuccess},
    };
    for (const Case &c : cases) {
        std::string what;
        for (const std::string &o : c.options)
            what += o + " ";
        SCOPED_TRACE(what);
        ASSERT_TRUE(live::startCamera(c.options));
        ASSERT_EQ(PvInitialize(), ePvErrSuccess);
        ASSERT_EQ(PvCameraOpenByAddr(inet_addr(live::kCamera), ePvAccessMaster, &handle_),
                  ePvErrSuccess);
        auto start = Clock::now();
        float rate = 0;
        EXPECT_EQ(PvAttrFloat32Get(handle_, "AcquisitionFrameRate", &rate), c.first);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(PvAttrFloat32Get(handle_, "AcquisitionFrameRate", &rate), c.later);
        uint32_t width = 0;
        EXPECT_EQ(PvAttrUint32Get(handle_, "Width", &width),
                  c.later == ePvErrUnplugged ? ePvErrUnplugged : ePvErrSuccess);
        TearDown();
    }
}

} // namespace

int main(int argc, char **argv) {
    return live::runTests(argc, argv, "testcam_faults_test");
}
