// qora-testcam as GigE Vision hosts see it, on a veth link of MTU 9000 that
// this program builds as root (it skips otherwise): Aravis's own tool lists
// it and reads and writes features of our description and of real cameras'
// ones; the control protocol's answers; frames whole with their pattern
// through Aravis used directly, also with lost packets that are resent, with
// 16-bit block ids that wrap and with 64-bit ones.
#include "live.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace {

using live::Answer;
using live::Gvcp;
using live::Receiver;

const std::string kTool = std::string("arv-tool-0.8 -a ") + live::kCamera;

TEST(TestCamera, AravisToolListsItAndSetsOurFeatures) {
    ASSERT_TRUE(live::startCamera({"-s", "LIST01", "--temperature", "-7.5"}));
    std::string out;
    ASSERT_TRUE(live::run("arv-tool-0.8", &out)) << out;
    EXPECT_NE(out.find("Qora-qora-testcam-LIST01 (192.0.2.10)"), std::string::npos) << out;

    ASSERT_TRUE(live::run(kTool + " control Width=1024 Height=256 PixelFormat=Mono16", &out))
        << out;
    ASSERT_TRUE(live::run(kTool + " control Width Height PixelFormat PayloadSize "
                                  "DeviceTemperature AcquisitionFrameRate GevSCPSPacketSize",
                          &out));
    for (const char *line :
         {"Width = 1024", "Height = 256", "PixelFormat = Mono16", "PayloadSize = 524288",
          "DeviceTemperature = -7.5", "AcquisitionFrameRate = 25", "GevSCPSPacketSize = 1500"})
        EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;
}

// Real cameras' descriptions, served zipped and plain: Aravis reads the
// file from the camera and writes and reads back the image size.
TEST(TestCamera, AravisToolUsesRealCamerasDescriptions) {
    struct Case {
        const char *file;
        bool zip;
    };
    for (Case c :
         {Case{"Basler_acA1300-60gm.xml.gz", true}, Case{"FLIR_BFS-PGE-23S6C.xml.gz", false}}) {
        const std::string path = live::realDescription(c.file);
        if (path.empty()) {
            std::printf("skipped %s: not in %s\n", c.file, QORA_CAMERA_DESCRIPTIONS);
            continue;
        }
        std::vector<std::string> options{"-g", path};
        if (c.zip) options.push_back("--zip");
        ASSERT_TRUE(live::startCamera(options)) << c.file;
        std::string out;
        ASSERT_TRUE(live::run(kTool + " control Width=320 Height=200", &out)) << c.file << out;
        ASSERT_TRUE(live::run(kTool + " control Width Height DeviceModelName", &out));
        for (const char *line : {"Width = 320", "Height = 200"})
            EXPECT_NE(out.find(line), std::string::npos) << c.file << ": " << line << "\n" << out;
    }
}

// Each real camera's description with only an image size set: the camera
// holds what the description needs for a stream (its features and entries
// implemented and available, a packet size, a frame rate, PayloadSize the
// frame's), so that Aravis's own receiver streams whole frames of the size
// PayloadSize gives, and Aravis used directly gets frames with their
// pattern.
TEST(TestCamera, RealCamerasDescriptionsStreamToAravisOwnReceiver) {
    struct Case {
        const char *file;
        unsigned bytesPerPixel; // of the format it starts with
    };
    const Case cases[] = {
        {"Basler_a2A2600-20gmBAS", 1},
        {"Basler_acA1300-60gm", 1},
        {"Baumer_HXG20", 1},
        {"Baumer_TXG14c", 1},
        {"FLIR_A35", 1},
        {"FLIR_BFS-PGE-23S6C", 1},
        {"JAI_RM-6740GE", 1},
        {"PointGrey_Flea3_GE_28S4C", 1},
        {"SVS-Vistek_evo4050", 1},
        {"TeledyneDALSA_ShadoBox", 2}, // Mono14: no Mono8
    };
    constexpr unsigned kWidth = 64, kHeight = 48;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = live::realDescription((std::string(c.file) + ".xml.gz").c_str());
        if (path.empty()) {
            std::printf("skipped %s: not in %s\n", c.file, QORA_CAMERA_DESCRIPTIONS);
            continue;
        }
        ASSERT_TRUE(live::startCamera({"-g", path, "--set", "Width=" + std::to_string(kWidth),
                                       "--set", "Height=" + std::to_string(kHeight)}));
        std::string out;
        ASSERT_TRUE(live::run(std::string("timeout 20 arv-camera-test-0.8 -n ") + live::kCamera +
                                  " --duration=1",
                              &out))
            << out;
        const std::string payload =
            "payload                = " + std::to_string(kWidth * kHeight * c.bytesPerPixel) +
            " bytes";
        EXPECT_NE(out.find(payload), std::string::npos) << out;
        for (const char *none : {"n_failures             = 0", "n_missing_frames       = 0",
                                 "n_size_mismatch_errors = 0", "n_missing_packets      = 0"})
            EXPECT_NE(out.find(none), std::string::npos) << none << " in\n" << out;
        size_t at = out.find("n_completed_buffers    = ");
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_GE(std::atoi(out.c_str() + at + 25), 5) << out; // 10 frames/s for a second

        Receiver r;
        ASSERT_TRUE(r.open());
        ASSERT_TRUE(r.start(8));
        auto frames = r.take(3, 4);
        r.stop();
        ASSERT_EQ(frames.size(), 3u);
        for (size_t k = 0; k < frames.size(); ++k) {
            EXPECT_TRUE(frames[k].whole) << "block " << frames[k].id;
            if (k) {
                EXPECT_GT(frames[k].id, frames[k - 1].id);
            }
        }
    }
}

TEST(TestCamera, ControlAnswersCarryTheIdAndTheLengthAsked) {
    ASSERT_TRUE(live::startCamera({}));
    Gvcp gvcp;
    struct Case {
        const char *what;
        uint16_t command;
        std::vector<uint32_t> words;
        uint16_t status, length;
    };
    const Case cases[] = {
        {"three registers in one read", 0x0080, {0x0000, 0x0A00, 0x0D04}, 0x0000, 12},
        {"a register not held", 0x0080, {0x00200000}, 0x8003, 0},
        {"a register after one held", 0x0080, {0x0000, 0x00200000}, 0x8003, 4},
        {"an unaligned register", 0x0080, {0x0002}, 0x8005, 0},
        {"memory, 64 bytes of the model name", 0x0084, {0x0068, 64}, 0x0000, 68},
        {"memory not held", 0x0084, {0x00200000, 16}, 0x8003, 4},
        {"memory of an odd length", 0x0084, {0x0068, 6}, 0x8005, 4},
        {"a write without control privilege", 0x0082, {0x10000, 64}, 0x8006, 4},
        {"an unknown command", 0x00F0, {}, 0x8001, 0},
    };
    uint16_t id = 100;
    for (const Case &c : cases) {
        Answer a = gvcp.ask(c.command, c.words, ++id);
        ASSERT_TRUE(a.came) << c.what;
        EXPECT_EQ(a.id, id) << c.what;
        EXPECT_EQ(a.answer, c.command + 1) << c.what;
        EXPECT_EQ(a.status, c.status) << c.what;
        EXPECT_EQ(a.length, c.length) << c.what;
        EXPECT_EQ(a.payload.size(), c.length) << c.what;
    }
    // Control taken, a write goes through; another application is refused.
    EXPECT_EQ(gvcp.ask(0x0082, {0x0A00, 2}, ++id).status, 0x0000);
    EXPECT_EQ(gvcp.ask(0x0082, {0x10000, 64}, ++id).status, 0x0000);
    Gvcp other;
    EXPECT_EQ(other.ask(0x0082, {0x0A00, 2}, ++id).status, 0x8006);
    Answer width = other.ask(0x0080, {0x10000}, ++id);
    ASSERT_EQ(width.payload.size(), 4u);
    EXPECT_EQ(width.payload[3], 64);
}

// A register write's acknowledgement counts the pairs written, or gives the
// index of the pair refused: by the camera (a register it does not hold) or
// by a fault dialled on the first pair.
TEST(TestCamera, WriteAcknowledgementIndexesTheRefusedPair) {
    ASSERT_TRUE(live::startCamera({"--ack-status", "0x8007@0x0938", "--ack-faults", "1"}));
    Gvcp gvcp;
    ASSERT_EQ(gvcp.ask(0x0082, {0x0A00, 2}, 1).status, 0x0000);
    struct Case {
        const char *what;
        std::vector<uint32_t> pairs;
        uint16_t status, index;
    } cases[] = {
        {"the first refused by the fault", {0x0938, 500, 0x0938, 600}, 0x8007, 0},
        {"both written", {0x0938, 500, 0x0938, 600}, 0x0000, 2},
        {"the second not held", {0x0938, 500, 0x00200000, 1}, 0x8003, 1},
    };
    uint16_t id = 10;
    for (const Case &c : cases) {
        Answer a = gvcp.ask(0x0082, c.pairs, ++id);
        ASSERT_TRUE(a.came) << c.what;
        EXPECT_EQ(a.status, c.status) << c.what;
        ASSERT_EQ(a.payload.size(), 4u) << c.what;
        EXPECT_EQ(uint16_t(a.payload[2] << 8 | a.payload[3]), c.index) << c.what;
    }
}

// Control lapses when the heartbeat stops: another application may take it.
TEST(TestCamera, ControlEndsWithTheHeartbeat) {
    ASSERT_TRUE(live::startCamera({}));
    Gvcp first, second;
    ASSERT_EQ(first.ask(0x0082, {0x0938, 500}, 1).status, 0x8006); // not yet in control
    ASSERT_EQ(first.ask(0x0082, {0x0A00, 2}, 2).status, 0x0000);
    ASSERT_EQ(first.ask(0x0082, {0x0938, 500}, 3).status, 0x0000);
    EXPECT_EQ(second.ask(0x0082, {0x0A00, 2}, 4).status, 0x8006);
    uint16_t status = 0x8006;
    for (int k = 0; k < 40 && status != 0; ++k) { // up to 2 s
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        status = second.ask(0x0082, {0x0A00, 2}, uint16_t(5 + k)).status;
    }
    EXPECT_EQ(status, 0x0000);
}

// An application that streams at the camera's top rate and goes away
// mid-acquisition leaves nothing behind: once its heartbeat has lapsed, the
// next one takes control and sets the image size and format (which the
// transport-layer lock of the acquisition that ended held).
TEST(TestCamera, ControlPassesOnAfterAnApplicationLeftMidFlood) {
    ASSERT_TRUE(live::startCamera({"--line-rate", "1000"}));
    {
        Receiver first;
        ASSERT_TRUE(first.open());
        std::string why;
        ASSERT_TRUE(first.setUp(64, 64, 100000, 9000, &why)) << why;
        GError *error = nullptr;
        arv_device_set_integer_feature_value(first.device(), "GevHeartbeatTimeout", 500, &error);
        ASSERT_EQ(error, nullptr) << error->message;
        arv_device_set_integer_feature_value(first.device(), "TLParamsLocked", 1, &error);
        ASSERT_EQ(error, nullptr) << error->message;
        ASSERT_TRUE(first.start(64));
        EXPECT_GT(first.take(2000, 4).size(), 0u);
    } // gone without stopping the acquisition
    // Longer than the heartbeat time-out it left in the camera.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    Receiver next;
    ASSERT_TRUE(next.open());
    std::string why;
    EXPECT_TRUE(next.setUp(128, 64, 100, 1500, &why)) << why;
    ASSERT_TRUE(next.start(8));
    auto frames = next.take(5, 4);
    next.stop();
    ASSERT_EQ(frames.size(), 5u);
    for (const auto &f : frames)
        EXPECT_TRUE(f.whole) << "block " << f.id;
}

// The line-rate case of a 10 GigE camera: 1024 x 1024 Mono16 at 525
// frames/s (1.1 GB/s), every frame whole with its pattern. A machine of
// fewer than four cores cannot hold that beside a receiver and other tests,
// nor can a build with sanitizers: they run the same at 100 frames/s.
TEST(TestCamera, FramesWholeAtLineRate) {
    ASSERT_TRUE(live::startCamera({"--line-rate", "10"}));
    const bool full = std::thread::hardware_concurrency() >= 4 && !QORA_SANITIZED;
    const double rate = full ? 525 : 100;
    Receiver r;
    ASSERT_TRUE(r.open());
    std::string why;
    ASSERT_TRUE(r.setUp(1024, 1024, rate, 9000, &why)) << why;
    ASSERT_TRUE(r.start(64));
    const unsigned n = unsigned(rate * 2); // two seconds
    auto frames = r.take(n, 4);
    r.stop();
    ASSERT_EQ(frames.size(), n);
    for (size_t k = 0; k < frames.size(); ++k) {
        EXPECT_TRUE(frames[k].whole) << "frame " << k << ", block " << frames[k].id;
        if (k) {
            EXPECT_EQ(frames[k].id, frames[k - 1].id + 1);
        }
    }
}

TEST(TestCamera, LostPacketsAreResent) {
    ASSERT_TRUE(live::startCamera({"--loss", "0.01", "--seed", "7"}));
    Receiver r;
    ASSERT_TRUE(r.open());
    std::string why;
    ASSERT_TRUE(r.setUp(512, 512, 100, 8000, &why)) << why;
    ASSERT_TRUE(r.start(16));
    auto frames = r.take(100, 4);
    r.stop();
    ASSERT_EQ(frames.size(), 100u);
    for (const auto &f : frames)
        EXPECT_TRUE(f.whole) << "block " << f.id;
    EXPECT_GT(r.info("n_resend_requests"), 0u);
    EXPECT_GT(r.info("n_resent_packets"), 0u);
}

// Block ids of 16 bits run to 65535 and start again at 1; the 64-bit ones
// that the host can ask for go on.
TEST(TestCamera, BlockIdsWrapOrGoOn) {
    for (bool extended : {false, true}) {
        ASSERT_TRUE(live::startCamera({"--first-block-id", "65533"}));
        Receiver r;
        ASSERT_TRUE(r.open());
        std::string why;
        ASSERT_TRUE(r.setUp(64, 64, 200, 1500, &why)) << why;
        GError *error = nullptr;
        arv_device_set_boolean_feature_value(r.device(), "GevGVSPExtendedIDMode", extended, &error);
        ASSERT_EQ(error, nullptr) << error->message;
        ASSERT_TRUE(r.start(8));
        auto frames = r.take(5, 4);
        r.stop();
        ASSERT_EQ(frames.size(), 5u);
        const uint64_t wrapped[] = {65533, 65534, 65535, 1, 2};
        for (size_t k = 0; k < 5; ++k) {
            EXPECT_EQ(frames[k].id, extended ? 65533 + k : wrapped[k]) << k;
            EXPECT_TRUE(frames[k].whole) << k;
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const std::string why = testnet::enter();
    if (!why.empty()) {
        std::printf("testcam_test: skipped: %s\n", why.c_str());
        return 77;
    }
    int result = RUN_ALL_TESTS();
    testnet::leave();
    return result;
}
