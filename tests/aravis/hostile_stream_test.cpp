// A stream that is not only the camera's: the test camera (qora-testcam) on
// a veth link of MTU 9000 that this program builds as root (it skips
// otherwise) sends malformed stream packets (a trailer before its frame's
// data, block id 0) or, from another socket, forged frames of 0xEEEE pixels
// at the camera's own address from another port, or from another host's
// address. Each case through the camera library's C interface and through
// the module in the stand-in host: nothing crashes, every call returns in
// bounded time, and no frame comes back whole (STATUS 0) that does not hold
// the camera's pixels of its frame count.
//
// And the first frame of a capture with Aravis's receiving thread held at
// its start while a control read of the camera's session goes by: every
// frame whole and in order.
#include "camera/pvapi.h"
#include "frame_records.h"
#include "idlhost.h"
#include "live.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <glib.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Four packets of 9000 bytes a frame, the last one short: a trailer id of 5.
constexpr uint32_t kWidth = 256, kHeight = 64, kBytes = kWidth * kHeight * 2;
constexpr unsigned kPatterns = 4; // the camera's --patterns
constexpr uint32_t kFrames = 40;
constexpr float kRate = 200.0f;
constexpr double kBoundSeconds = 20; // of one case's acquisition, far above its 0.2 s

// Whether Aravis's receiving thread is held at its start (below), and how
// many times it was.
std::atomic<bool> holdArmed{false};
std::atomic<int> holds{0};

// Whether a frame's bytes are the camera's frame of that count (block id).
bool cameras(const uint8_t *data, uint32_t count) {
    return count != 0 && testcam::patternMismatch(data, kBytes, count % kPatterns) == kBytes;
}

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Case {
    const char *name;
    std::vector<std::string> faults;
    // Frames from the first on that come back whole; every later one comes
    // back failed (not STATUS 0).
    uint32_t whole;
};

// The forger of the last two cases sends each frame before the camera does,
// under its block id: taken, it would be that frame.
const Case kCases[] = {
    {"clean", {}, kFrames},
    {"trailer before the data, its own packet id", {"--trailer-first", "1"}, kFrames},
    // Possible in a frame shorter than the payload size: it ends the frame,
    // with none of its data.
    {"trailer before the data, packet id 1", {"--trailer-first", "1@1"}, 0},
    {"trailer before the data, packet id 0xFFFFFF", {"--trailer-first", "1@0xFFFFFF"}, kFrames},
    // Aravis's frame sized from the trailer, then data beyond its buffer: a
    // copy of negative size on its receiving thread where admitted. Without
    // resends no frame gets data it may take.
    {"trailer id 0xFFFFFF before the data, then payload ids beyond the frame",
     {"--trailer-first", "1@0xFFFFFF", "--payload-id-offset", "1000", "--no-resend"},
     0},
    // Nothing the filter admits after the first frame: the waits end by
    // their bounds (the C interface's own; the library's for a stopped
    // stream in QORA_ACQUIRE's).
    {"block id 0 after the first frame", {"--block-id-zero-after", "1"}, 1},
    {"forged frames from the camera's address, another port",
     {"--inject-from", live::kCamera},
     kFrames},
    {"forged frames from another host", {"--inject-from", "192.0.2.77"}, kFrames},
};

std::vector<std::string> withFaults(const Case &c) {
    std::vector<std::string> options{"--patterns", std::to_string(kPatterns)};
    options.insert(options.end(), c.faults.begin(), c.faults.end());
    return options;
}

void PVDECL noCallback(tPvFrame *) {}

class HostileStream : public ::testing::TestWithParam<Case> {};

// Through the C interface: the frames queued at once, each waited for at
// most 2 s; then the queue cleared.
TEST_P(HostileStream, TheCameraLibraryHandsBackOnlyTheCamerasFramesAsWhole) {
    const Case &c = GetParam();
    ASSERT_TRUE(live::startCamera(withFaults(c)));
    ASSERT_EQ(PvInitialize(), ePvErrSuccess);
    tPvHandle h = nullptr;
    ASSERT_EQ(PvCameraOpenByAddr(inet_addr(live::kCamera), ePvAccessMaster, &h), ePvErrSuccess);
    for (auto [name, value] :
         {std::pair{"Width", kWidth}, std::pair{"Height", kHeight}, std::pair{"PacketSize", 9000u}})
        ASSERT_EQ(PvAttrUint32Set(h, name, value), ePvErrSuccess) << name;
    ASSERT_EQ(PvAttrEnumSet(h, "PixelFormat", "Mono16"), ePvErrSuccess);
    ASSERT_EQ(PvAttrFloat32Set(h, "AcquisitionFrameRate", kRate), ePvErrSuccess);
    ASSERT_EQ(PvAttrEnumSet(h, "AcquisitionMode", "Continuous"), ePvErrSuccess);

    std::vector<uint8_t> data(size_t(kFrames) * kBytes);
    std::vector<tPvFrame> frames(kFrames);
    Clock::time_point start = Clock::now();
    ASSERT_EQ(PvCaptureStart(h), ePvErrSuccess);
    for (size_t i = 0; i < kFrames; ++i) {
        frames[i].ImageBuffer = data.data() + i * kBytes;
        frames[i].ImageBufferSize = kBytes;
        ASSERT_EQ(PvCaptureQueueFrame(h, &frames[i], noCallback), ePvErrSuccess);
    }
    ASSERT_EQ(PvCommandRun(h, "AcquisitionStart"), ePvErrSuccess);
    for (size_t i = 0; i < kFrames; ++i)
        if (PvCaptureWaitForFrameDone(h, &frames[i], 2000) != ePvErrSuccess) break;
    PvCommandRun(h, "AcquisitionStop");
    EXPECT_EQ(PvCaptureQueueClear(h), ePvErrSuccess);
    EXPECT_EQ(PvCaptureEnd(h), ePvErrSuccess);
    EXPECT_LT(secondsSince(start), kBoundSeconds);
    EXPECT_EQ(PvCameraClose(h), ePvErrSuccess);
    PvUnInitialize();

    for (size_t i = 0; i < kFrames; ++i) {
        const tPvFrame &f = frames[i];
        const bool ok = f.Status == ePvErrSuccess && f.ImageSize == kBytes &&
                        cameras(static_cast<const uint8_t *>(f.ImageBuffer), f.FrameCount);
        if (i < c.whole) {
            EXPECT_TRUE(ok) << "frame " << i << ": status " << f.Status << ", count "
                            << f.FrameCount << ", " << f.ImageSize << " bytes";
        } else {
            EXPECT_NE(f.Status, ePvErrSuccess) << "frame " << i << " is not failed";
        }
        if (f.Status == ePvErrSuccess) {
            EXPECT_TRUE(ok) << "frame " << i << " (count " << f.FrameCount
                            << ") is whole but not the camera's";
        }
        if (i > 0 && i < c.whole) {
            EXPECT_EQ(f.FrameCount, frames[i - 1].FrameCount + 1) << "frame " << i;
        }
    }
}

// The module in the stand-in host with the camera open and set up; each
// acquire() one QORA_ACQUIRE of kFrames, checked: the first `whole` frames
// whole with the camera's pixels of their frame counts, the counts stepping
// by one, and every later one failed.
class ModuleSession {
  public:
    ModuleSession() {
        idlhost::reset();
        EXPECT_EQ(idlhost::load(QORA_MODULE_PATH), 1);
        call("QORA_OPEN", {address()});
        call("QORA_SET_ATTRIBUTE",
             {address(), idlhost::stringVar("Width"), idlhost::ulongVar(kWidth)});
        call("QORA_SET_ATTRIBUTE",
             {address(), idlhost::stringVar("Height"), idlhost::ulongVar(kHeight)});
        call("QORA_SET_ATTRIBUTE",
             {address(), idlhost::stringVar("AcquisitionFrameRate"), idlhost::floatVar(kRate)});
    }
    ~ModuleSession() {
        call("QORA_CLOSE", {address()});
        idlhost::exitHost();
        idlhost::reset();
    }
    ModuleSession(const ModuleSession &) = delete;
    ModuleSession &operator=(const ModuleSession &) = delete;

    void acquire(const char *what, uint32_t whole = kFrames) {
        fakegv::Acquired r;
        r.records = idlhost::undefinedVar();
        Clock::time_point start = Clock::now();
        idlhost::Outcome out = fakegv::acquireGuarded(live::kCamera, kFrames, r.records);
        EXPECT_LT(secondsSince(start), kBoundSeconds) << what;
        r.image = out.value;
        ASSERT_TRUE(r.shaped(kWidth, kHeight, kFrames)) << what << ": " << out.error;
        // The module starts the camera before it queues the first frame: where
        // the camera sends only a few good frames, its first one or two may
        // come before there is a buffer for them.
        size_t came = 0;
        while (came < kFrames && r.status(came) == 0)
            came++;
        const uint32_t early = whole < kFrames ? std::min<uint32_t>(whole, 2) : 0;
        EXPECT_GE(came + early, whole) << what;
        EXPECT_LE(came, whole) << what;
        for (size_t i = 0; i < kFrames; ++i) {
            const uint32_t count = r.field(i, "FRAMECOUNT");
            if (i >= came) {
                EXPECT_NE(r.status(i), 0) << what << ", frame " << i << " is not failed";
                continue;
            }
            EXPECT_EQ(r.status(i), 0) << what << ", frame " << i;
            EXPECT_TRUE(cameras(r.slice(i, kBytes), count))
                << what << ", frame " << i << " (count " << count << ") is not the camera's";
            if (i > 0) {
                EXPECT_EQ(count, r.field(i - 1, "FRAMECOUNT") + 1) << what << ", frame " << i;
            }
        }
    }

  private:
    static IDL_VPTR address() { return idlhost::stringVar(live::kCamera); }
    static void call(const char *routine, std::vector<IDL_VPTR> args) {
        idlhost::clearMessages();
        idlhost::Outcome out = idlhost::call(routine, args);
        EXPECT_FALSE(out.abandoned) << routine << ": " << out.error;
    }
};

// Through the module.
TEST_P(HostileStream, QoraAcquireRecordsOnlyTheCamerasFramesAsWhole) {
    const Case &c = GetParam();
    ASSERT_TRUE(live::startCamera(withFaults(c)));
    ModuleSession session;
    session.acquire(c.name, c.whole);
}

INSTANTIATE_TEST_SUITE_P(Faults, HostileStream, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             std::string name;
                             for (const char *p = info.param.name; *p; ++p)
                                 if (isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name;
                         });

// ---------------------------------------------------------------------------
// Aravis's receiving thread held at its start. This program stands in front
// of g_poll and setsockopt, which Aravis calls by name: on the stream
// thread's first wait for a packet, and where it attaches a filter to a
// packet socket of its own, that thread waits while a control read goes to
// the camera and its answer comes back.

bool onStreamThread() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::strcmp(name, "arv_gv_stream") == 0;
}

void holdWithControlRead() {
    if (!holdArmed || !onStreamThread()) return;
    ++holds;

    live::Gvcp gvcp;
    gvcp.ask(0x0080, {0x0000}, 0x7001); // a register read: the bootstrap version
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

} // namespace

extern "C" gint g_poll(GPollFD *fds, guint n, gint timeout) {
    using Poll = gint (*)(GPollFD *, guint, gint);
    static const Poll next = reinterpret_cast<Poll>(dlsym(RTLD_NEXT, "g_poll"));
    static thread_local bool first = true;
    if (first) {
        first = false;
        holdWithControlRead();
    }
    return next(fds, n, timeout);
}

extern "C" int setsockopt(int fd, int level, int name, const void *value, socklen_t length) {
    using Set = int (*)(int, int, int, const void *, socklen_t);
    static const Set next = reinterpret_cast<Set>(dlsym(RTLD_NEXT, "setsockopt"));
    if (level == SOL_SOCKET && name == SO_ATTACH_FILTER) {
        sockaddr_storage local{};
        socklen_t size = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &size) == 0 &&
            local.ss_family == AF_PACKET)
            holdWithControlRead();
    }
    return next(fd, level, name, value, length);
}

namespace {

// Twice, each time with the thread held twice (at its packet socket's filter
// where Aravis uses one, and at its first wait): 0.6 s of the stream, at
// 200 frames a second, wait for the thread.
TEST(FirstFrame, WithTheReceivingThreadHeldAndAControlReadAtItsStartAllFramesAreWholeInOrder) {
    ASSERT_TRUE(live::startCamera({"--patterns", std::to_string(kPatterns)}));
    ModuleSession session;
    for (const char *what : {"first capture", "second capture"}) {
        holds = 0;
        holdArmed = true;
        session.acquire(what);
        holdArmed = false;
        EXPECT_GT(holds.load(), 0) << what << ": the receiving thread was never held";
    }
}

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const std::string why = testnet::enter();
    if (!why.empty()) {
        std::printf("hostile_stream_test: skipped: %s\n", why.c_str());
        return 77;
    }
    int result = RUN_ALL_TESTS();
    testnet::leave();
    return result;
}
