// The camera library on Aravis under stress, through its own C interface:
// two threads ending, clearing, closing and shutting down one capture at
// once; frame callbacks that call back into the library; cameras that die
// (Aravis's fake camera killed) with every step timed; and the control
// protocol reads (net.cpp, linked in) against a responder that answers
// wrongly.
//
// The program runs in a network namespace of its own, made at start and gone
// with the process, so its fake cameras and its responder share no port with
// other tests and need no lock. Without the privilege to make one, every test
// is skipped. Every scenario runs under a watchdog: a call that hangs ends the
// program with the step named, instead of stalling the suite.
#include "camera/pvapi.h"
#include "fake_camera.h"
#include "net.h"
#include "own_network.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace fakegv;
// The control protocol's byte order, as the camera library reads it.
using pvaravis::get16;
using pvaravis::put16;
using pvaravis::put32;

constexpr const char *kSecondAddress = "127.0.0.2"; // a second camera
constexpr const char *kResponderAddress = "127.0.0.9";
constexpr uint32_t kSide = 64, kBytes = kSide * kSide * 2; // small Mono16 frames
constexpr double kBound = 3.0; // seconds: far beyond what any step may take
constexpr double kHang = 20.0; // seconds: a scenario still running then hangs

bool ownNetwork = false;
std::string whyNot;

// Ends the program when a scenario outlives its time.
class Watchdog {
  public:
    explicit Watchdog(std::string what, double seconds = kHang)
        : what_(std::move(what)), thread_([this, seconds] {
              std::unique_lock<std::mutex> lock(mu_);
              if (cv_.wait_for(lock, std::chrono::duration<double>(seconds),
                               [this] { return done_; }))
                  return;
              fprintf(stderr, "HANG: %s still running after %.0f s\n", what_.c_str(), seconds);
              fflush(stderr);
              _exit(1);
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

  private:
    std::string what_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

std::string name(tPvErr e) {
    return std::to_string(e);
}

// ---------------------------------------------------------------------------
// Operations the scenarios combine

enum class Op { End, Clear, Close, UnInit, Start, Wait, Queue, Attr };

const char *nameOf(Op op) {
    switch (op) {
    case Op::End:
        return "PvCaptureEnd";
    case Op::Clear:
        return "PvCaptureQueueClear";
    case Op::Close:
        return "PvCameraClose";
    case Op::UnInit:
        return "PvUnInitialize";
    case Op::Start:
        return "PvCaptureStart";
    case Op::Wait:
        return "PvCaptureWaitForFrameDone";
    case Op::Queue:
        return "PvCaptureQueueFrame";
    case Op::Attr:
        return "PvAttrUint32Get";
    }
    return "?";
}

// Whether the call closed the camera.
bool closed(Op op, tPvErr result) {
    return op == Op::UnInit || (op == Op::Close && result == ePvErrSuccess);
}

// What each operation may return here: done, or refused because the handle
// is already closed or the library shut down, or, for the operations that
// wait on or start a capture, refused for the capture's state.
bool allowed(Op op, tPvErr e) {
    if (e == ePvErrSuccess || e == ePvErrBadHandle || e == ePvErrBadSequence) return true;
    return op == Op::Wait && (e == ePvErrCancelled || e == ePvErrBadParameter);
}

struct Scenario;
void PVDECL onFrame(tPvFrame *frame);

// One scenario's frames: descriptors over one block of memory, each with its
// index and the scenario in its context words, and how often each was handed
// back. The last one is a spare that only a callback queues.
struct Scenario {
    static constexpr size_t kFrames = 20;
    static constexpr size_t kWaited = 4; // the frame a wait is for
    explicit Scenario(tPvHandle h) : handle(h), data((kFrames + 1) * kBytes) {
        for (size_t i = 0; i <= kFrames; ++i) {
            frames[i].ImageBuffer = data.data() + i * kBytes;
            frames[i].ImageBufferSize = kBytes;
            frames[i].Context[0] = reinterpret_cast<void *>(i);
            frames[i].Context[1] = this;
        }
    }
    // Whatever became of the scenario, the library holds none of its frames
    // once it is gone.
    ~Scenario() {
        PvCaptureQueueClear(handle);
        PvCaptureEnd(handle);
    }
    tPvFrame &spare() { return frames[kFrames]; }

    tPvErr perform(Op op) {
        uint32_t width = 0;
        switch (op) {
        case Op::End:
            return PvCaptureEnd(handle);
        case Op::Clear:
            return PvCaptureQueueClear(handle);
        case Op::Close:
            return PvCameraClose(handle);
        case Op::UnInit:
            PvUnInitialize();
            return ePvErrSuccess;
        case Op::Start:
            return PvCaptureStart(handle);
        case Op::Wait:
            return PvCaptureWaitForFrameDone(handle, &frames[kWaited], PVINFINITE);
        case Op::Queue:
            if (spareQueued.exchange(true)) return ePvErrSuccess;
            if (tPvErr e = PvCaptureQueueFrame(handle, &spare(), onFrame)) {
                spareQueued = false;
                return e;
            }
            return ePvErrSuccess;
        case Op::Attr:
            return PvAttrUint32Get(handle, "Width", &width);
        }
        return ePvErrInternalFault;
    }

    tPvHandle handle;
    std::vector<uint8_t> data;
    tPvFrame frames[kFrames + 1] = {};
    std::atomic<int> handedBack[kFrames + 1] = {};
    std::atomic<bool> spareQueued{false};

    // What one callback does once armed: the first whose frame has
    // `triggerStatus` waits `delayMs`, then performs `action`.
    std::atomic<bool> armed{false};
    Op action = Op::End;
    tPvErr triggerStatus = ePvErrSuccess;
    int delayMs = 0;
    std::atomic<bool> fired{false};
    std::atomic<bool> actionDone{false};
    std::atomic<tPvErr> actionResult{ePvErrSuccess};
};

void PVDECL onFrame(tPvFrame *frame) {
    auto *run = static_cast<Scenario *>(frame->Context[1]);
    ++run->handedBack[reinterpret_cast<uintptr_t>(frame->Context[0])];
    if (!run->armed || frame->Status != run->triggerStatus || run->fired.exchange(true)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(run->delayMs));
    run->actionResult = run->perform(run->action);
    run->actionDone = true;
}

// A call made on a thread of its own `delayMs` after it is made.
class Later {
  public:
    Later(int delayMs, std::function<tPvErr()> call)
        : thread_([this, delayMs, call = std::move(call)] {
              std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
              Clock::time_point start = Clock::now();
              result = call();
              seconds = secondsSince(start);
          }) {}
    void join() { thread_.join(); }
    tPvErr result = ePvErrSuccess;
    double seconds = 0;

  private:
    std::thread thread_;
};

// ---------------------------------------------------------------------------
// Concurrent callers and callbacks: a live fake camera, one capture per
// scenario.

class Concurrency : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!ownNetwork) GTEST_SKIP() << "no network namespace of our own: " << whyNot;
        glibComplaints = 0;
        ASSERT_TRUE(fake.start());
        ASSERT_EQ(PvInitialize(), ePvErrSuccess);
    }
    void TearDown() override {
        if (!ownNetwork) return;
        if (handle) PvCameraClose(handle);
        PvUnInitialize();
        fake.kill();
    }

    // A capture under way: frame 0 arrived, the others queued. (The fake
    // camera may still acquire for the camera's last holder, who closed it.)
    void prepare(Scenario &run) {
        ASSERT_EQ(PvCaptureStart(handle), ePvErrSuccess);
        ASSERT_EQ(PvCommandRun(handle, "AcquisitionStop"), ePvErrSuccess);
        ASSERT_EQ(PvCommandRun(handle, "AcquisitionStart"), ePvErrSuccess);
        for (size_t i = 0; i < Scenario::kFrames; ++i)
            ASSERT_EQ(PvCaptureQueueFrame(handle, &run.frames[i], onFrame), ePvErrSuccess);
        ASSERT_EQ(PvCaptureWaitForFrameDone(handle, &run.frames[0], 5000), ePvErrSuccess);
    }

    void openCamera() {
        if (handle) return;
        PvInitialize();
        // A close from a callback gives control back once the callback has
        // returned.
        tPvErr e = ePvErrAccessDenied;
        for (Clock::time_point start = Clock::now();
             e == ePvErrAccessDenied && secondsSince(start) < kBound;)
            e = PvCameraOpenByAddr(inet_addr(kAddress), ePvAccessMaster, &handle);
        ASSERT_EQ(e, ePvErrSuccess);
        ASSERT_EQ(PvAttrEnumSet(handle, "PixelFormat", "Mono16"), ePvErrSuccess);
        ASSERT_EQ(PvAttrUint32Set(handle, "Width", kSide), ePvErrSuccess);
        ASSERT_EQ(PvAttrUint32Set(handle, "Height", kSide), ePvErrSuccess);
        ASSERT_EQ(PvAttrFloat32Set(handle, "AcquisitionFrameRate", 100.0f), ePvErrSuccess);
    }

    // Ends what the scenario left; then every frame queued was handed back
    // exactly once, and nothing writes into the frames any more.
    void finish(Scenario &run, bool closed, const std::string &what) {
        if (closed) {
            handle = nullptr;
        } else {
            PvCommandRun(handle, "AcquisitionStop");
            EXPECT_EQ(PvCaptureEnd(handle), ePvErrSuccess) << what;
            EXPECT_EQ(PvCaptureQueueClear(handle), ePvErrSuccess) << what;
        }
        // A close or shut-down from a callback hands frames back once the
        // callback has returned.
        auto all = [&run] {
            for (size_t i = 0; i < Scenario::kFrames; ++i)
                if (run.handedBack[i] == 0) return false;
            return true;
        };
        for (Clock::time_point start = Clock::now(); !all() && secondsSince(start) < kBound;)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        for (size_t i = 0; i < Scenario::kFrames; ++i)
            EXPECT_EQ(run.handedBack[i], 1) << what << ": frame " << i << " handed back";
        EXPECT_EQ(run.handedBack[Scenario::kFrames], run.spareQueued ? 1 : 0)
            << what << ": the spare frame";
        std::fill(run.data.begin(), run.data.end(), uint8_t{0xAB});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(
            std::all_of(run.data.begin(), run.data.end(), [](uint8_t b) { return b == 0xAB; }))
            << what << ": written after the last call returned";
        EXPECT_EQ(glibComplaints.exchange(0), 0) << what;
    }

    FakeCamera fake;
    tPvHandle handle = nullptr;
};

constexpr int kDelays[] = {0, 5, 20};

TEST_F(Concurrency, TwoThreadsEndingClearingClosingAndShuttingDownOneCaptureEachReturn) {
    const Op ops[] = {Op::End, Op::Clear, Op::Close, Op::UnInit};
    double slowest = 0;
    std::string slowestWhat;
    for (Op first : ops)
        for (Op second : ops)
            for (int delay : kDelays) {
                std::string what = std::string(nameOf(first)) + " then " + nameOf(second) + " " +
                                   std::to_string(delay) + " ms later";
                SCOPED_TRACE(what);
                ASSERT_NO_FATAL_FAILURE(openCamera());
                Watchdog dog(what);
                Scenario run(handle);
                ASSERT_NO_FATAL_FAILURE(prepare(run));
                bool gone = false;
                {
                    Later a(0, [&] { return run.perform(first); });
                    Later b(delay, [&] { return run.perform(second); });
                    a.join();
                    b.join();
                    gone = closed(first, a.result) || closed(second, b.result);
                    EXPECT_TRUE(allowed(first, a.result)) << nameOf(first) << " " << name(a.result);
                    EXPECT_TRUE(allowed(second, b.result))
                        << nameOf(second) << " " << name(b.result);
                    for (const Later *l : {&a, &b})
                        if (l->seconds > slowest) {
                            slowest = l->seconds;
                            slowestWhat = what;
                        }
                }
                finish(run, gone, what);
            }
    printf("48 pairs; slowest call %.3f s (%s)\n", slowest, slowestWhat.c_str());
    EXPECT_LT(slowest, kBound);
}

// An open that overlaps a shut-down fails, or opens a camera the shut-down
// then closes: once the library is set up again, no handle of before is open
// and the camera's control was given back.
TEST_F(Concurrency, AnOpenOverlappingAShutDownLeavesNoCameraOpen) {
    double slowest = 0;
    for (int delay : {0, 2, 5, 10, 20, 40, 80}) {
        std::string what =
            "PvCameraOpenByAddr then PvUnInitialize " + std::to_string(delay) + " ms later";
        SCOPED_TRACE(what);
        Watchdog dog(what);
        ASSERT_EQ(PvInitialize(), ePvErrSuccess);
        tPvHandle opened = nullptr;
        {
            Later open(0, [&] {
                return PvCameraOpenByAddr(inet_addr(kAddress), ePvAccessMaster, &opened);
            });
            Later shutDown(delay, [] {
                PvUnInitialize();
                return ePvErrSuccess;
            });
            open.join();
            shutDown.join();
            EXPECT_TRUE(open.result == ePvErrSuccess || open.result == ePvErrBadSequence)
                << name(open.result);
            slowest = std::max({slowest, open.seconds, shutDown.seconds});
        }
        ASSERT_EQ(PvInitialize(), ePvErrSuccess);
        if (opened) {
            uint32_t width = 0;
            EXPECT_EQ(PvAttrUint32Get(opened, "Width", &width), ePvErrBadHandle);
            EXPECT_EQ(PvCameraClose(opened), ePvErrBadHandle);
        }
        tPvHandle again = nullptr;
        ASSERT_EQ(PvCameraOpenByAddr(inet_addr(kAddress), ePvAccessMaster, &again), ePvErrSuccess);
        EXPECT_EQ(PvCameraClose(again), ePvErrSuccess);
        EXPECT_EQ(glibComplaints.exchange(0), 0);
    }
    printf("7 opens against a shut-down; slowest call %.3f s\n", slowest);
    EXPECT_LT(slowest, kBound);
}

TEST_F(Concurrency, FrameCallbacksMayCallEveryOperation) {
    // What the caller is in when the callback runs: waiting for frames to
    // arrive, or clearing the queue, ending the capture, closing the camera.
    struct Context {
        Op caller;
        tPvErr trigger; // the status of the frame whose callback acts
    };
    const Context contexts[] = {{Op::Wait, ePvErrSuccess},
                                {Op::Clear, ePvErrCancelled},
                                {Op::End, ePvErrCancelled},
                                {Op::Close, ePvErrCancelled}};
    const Op actions[] = {Op::End,   Op::Clear, Op::Close, Op::UnInit,
                          Op::Start, Op::Wait,  Op::Queue, Op::Attr};
    double slowest = 0;
    std::string slowestWhat;
    for (const Context &ctx : contexts)
        for (Op action : actions)
            for (int delay : kDelays) {
                std::string what = std::string("callback calls ") + nameOf(action) + " " +
                                   std::to_string(delay) + " ms into " + nameOf(ctx.caller);
                SCOPED_TRACE(what);
                ASSERT_NO_FATAL_FAILURE(openCamera());
                Watchdog dog(what);
                Scenario run(handle);
                run.action = action;
                run.triggerStatus = ctx.trigger;
                run.delayMs = delay;
                ASSERT_NO_FATAL_FAILURE(prepare(run));
                run.armed = true;
                bool gone = false;
                {
                    Clock::time_point start = Clock::now();
                    tPvErr outer = run.perform(ctx.caller);
                    double seconds = secondsSince(start);
                    EXPECT_TRUE(allowed(ctx.caller, outer)) << name(outer);
                    // The callback's own call returns too.
                    while (run.fired && !run.actionDone)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    EXPECT_TRUE(run.fired) << "no callback acted";
                    tPvErr inner = run.actionResult;
                    EXPECT_TRUE(allowed(action, inner)) << nameOf(action) << " " << name(inner);
                    gone = closed(ctx.caller, outer) || closed(action, inner);
                    if (seconds > slowest) {
                        slowest = seconds;
                        slowestWhat = what;
                    }
                }
                finish(run, gone, what);
            }
    printf("96 callbacks; slowest outer call %.3f s (%s)\n", slowest, slowestWhat.c_str());
    EXPECT_LT(slowest, kBound);
}

// Frames taken into the library's spare buffers between two batches, copied
// into the next frames queued, and pages made resident ahead of the stream,
// all in memory never written before, as a host's fresh array: an end, clear
// or close while that goes on hands every frame back once, and nothing
// writes into the memory after the call has returned.
struct FreshFrames {
    static constexpr size_t kFrames = 40, kBytes = size_t(kWidth) * kHeight * 2;
    FreshFrames() {
        void *p = mmap(nullptr, kFrames * kBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        data = p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
        for (size_t i = 0; i < kFrames; ++i) {
            frames[i].ImageBuffer = data + i * kBytes;
            frames[i].ImageBufferSize = uint32_t(kBytes);
            frames[i].Context[0] = reinterpret_cast<void *>(i);
            frames[i].Context[1] = this;
        }
    }
    ~FreshFrames() {
        if (data) munmap(data, kFrames * kBytes);
    }
    // Whether every page wholly inside frame i's buffer is resident.
    bool resident(size_t i) const {
        const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
        uintptr_t from = (uintptr_t(data + i * kBytes) + page - 1) & ~(page - 1);
        uintptr_t to = uintptr_t(data + (i + 1) * kBytes) & ~(page - 1);
        std::vector<unsigned char> in((to - from) / page);
        if (mincore(reinterpret_cast<void *>(from), to - from, in.data()) != 0) return false;
        return std::all_of(in.begin(), in.end(), [](unsigned char v) { return v & 1; });
    }
    static void PVDECL done(tPvFrame *f) {
        ++static_cast<FreshFrames *>(f->Context[1])->handedBack[uintptr_t(f->Context[0])];
    }
    uint8_t *data = nullptr;
    tPvFrame frames[kFrames] = {};
    std::atomic<int> handedBack[kFrames] = {};
};

TEST_F(Concurrency, NothingWritesAfterReturnWhileSparesAndPagePreparationAreAtWork) {
    const Op ops[] = {Op::End, Op::Clear, Op::Close};
    for (Op op : ops)
        for (int delay : kDelays) {
            std::string what = std::string(nameOf(op)) + " " + std::to_string(delay) +
                               " ms after a batch that takes spares' frames";
            SCOPED_TRACE(what);
            ASSERT_NO_FATAL_FAILURE(openCamera());
            ASSERT_EQ(PvAttrUint32Set(handle, "Width", kWidth), ePvErrSuccess);
            ASSERT_EQ(PvAttrUint32Set(handle, "Height", kHeight), ePvErrSuccess);
            Watchdog dog(what);
            FreshFrames run;
            ASSERT_NE(run.data, nullptr);
            Scenario scenario(handle); // ends what this one leaves
            ASSERT_EQ(PvCaptureStart(handle), ePvErrSuccess);
            ASSERT_EQ(PvCommandRun(handle, "AcquisitionStop"), ePvErrSuccess);
            ASSERT_EQ(PvCommandRun(handle, "AcquisitionStart"), ePvErrSuccess);
            const size_t first = FreshFrames::kFrames - 4; // the last batch: four frames
            for (size_t i = 0; i < first; ++i)
                ASSERT_EQ(PvCaptureQueueFrame(handle, &run.frames[i], FreshFrames::done),
                          ePvErrSuccess);
            if (op == ops[0] && delay == kDelays[0]) {
                // The pages of the batch's last frame are made resident long
                // before it arrives (at 100 frames a second the camera sends
                // one frame after the other): while a frame two before it
                // has not yet come.
                Clock::time_point start = Clock::now();
                while (!run.resident(first - 1) && secondsSince(start) < kBound)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                EXPECT_EQ(run.handedBack[first - 3], 0) << "pages not prepared ahead";
            }
            ASSERT_EQ(PvCaptureWaitForFrameDone(handle, &run.frames[first - 1], 5000),
                      ePvErrSuccess);
            // Frames come meanwhile, into spares; the next batch takes them.
            std::this_thread::sleep_for(std::chrono::milliseconds(12));
            for (size_t i = first; i < FreshFrames::kFrames; ++i)
                ASSERT_EQ(PvCaptureQueueFrame(handle, &run.frames[i], FreshFrames::done),
                          ePvErrSuccess);
            Later call(delay, [&] { return scenario.perform(op); });
            call.join();
            const tPvFrame &last = run.frames[first - 1], &next = run.frames[first];
            if (delay == kDelays[2] && next.Status == ePvErrSuccess) {
                EXPECT_EQ(next.FrameCount, last.FrameCount + 1) << "the next batch follows on";
            }
            EXPECT_TRUE(allowed(op, call.result)) << name(call.result);
            bool gone = closed(op, call.result);
            if (gone) {
                handle = nullptr;
                scenario.handle = nullptr;
            } else {
                EXPECT_EQ(PvCaptureEnd(handle), ePvErrSuccess);
                EXPECT_EQ(PvCaptureQueueClear(handle), ePvErrSuccess);
            }
            for (size_t i = 0; i < FreshFrames::kFrames; ++i)
                EXPECT_EQ(run.handedBack[i], 1) << "frame " << i << " handed back";
            std::memset(run.data, 0xAB, FreshFrames::kFrames * FreshFrames::kBytes);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            uint8_t *end = run.data + FreshFrames::kFrames * FreshFrames::kBytes;
            EXPECT_TRUE(std::all_of(run.data, end, [](uint8_t b) { return b == 0xAB; }))
                << "written after the last call returned";
            EXPECT_EQ(glibComplaints.exchange(0), 0);
        }
}

// ---------------------------------------------------------------------------
// Cameras that die. Each step is timed and printed; the times are asserted
// only against a generous bound.

struct Timing {
    std::string step;
    double seconds;
    tPvErr result;
};
std::vector<Timing> timings;

double timed(const std::string &step, const std::function<tPvErr()> &call,
             tPvErr *result = nullptr) {
    Clock::time_point start = Clock::now();
    tPvErr e = call();
    double s = secondsSince(start);
    timings.push_back({step, s, e});
    printf("  %-60s %6.3f s  result %d\n", step.c_str(), s, e);
    fflush(stdout);
    if (result) *result = e;
    return s;
}

class DeadCamera : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!ownNetwork) GTEST_SKIP() << "no network namespace of our own: " << whyNot;
        ASSERT_TRUE(fake.start());
        ASSERT_EQ(PvInitialize(), ePvErrSuccess);
        ASSERT_EQ(PvCameraOpenByAddr(inet_addr(kAddress), ePvAccessMaster, &handle), ePvErrSuccess);
        ASSERT_EQ(PvAttrEnumSet(handle, "PixelFormat", "Mono16"), ePvErrSuccess);
        ASSERT_EQ(PvAttrUint32Set(handle, "Width", kSide), ePvErrSuccess);
        ASSERT_EQ(PvAttrUint32Set(handle, "Height", kSide), ePvErrSuccess);
        ASSERT_EQ(PvAttrFloat32Set(handle, "AcquisitionFrameRate", 100.0f), ePvErrSuccess);
    }
    void TearDown() override {
        if (!ownNetwork) return;
        if (handle) PvCameraClose(handle);
        PvUnInitialize();
        fake.kill();
    }

    // A capture under way, frame 0 arrived; then the camera dies.
    void captureThenKill(Scenario &run) {
        ASSERT_EQ(PvCaptureStart(handle), ePvErrSuccess);
        ASSERT_EQ(PvCommandRun(handle, "AcquisitionStart"), ePvErrSuccess);
        for (size_t i = 0; i < Scenario::kFrames; ++i)
            ASSERT_EQ(PvCaptureQueueFrame(handle, &run.frames[i], onFrame), ePvErrSuccess);
        ASSERT_EQ(PvCaptureWaitForFrameDone(handle, &run.frames[0], 5000), ePvErrSuccess);
        fake.kill();
    }

    // After the loss is known, calls on the camera fail at once.
    void expectFastUnplugged(const std::string &row) {
        uint32_t v = 0;
        tPvErr e;
        double s = timed(
            row + ": a later PvAttrUint32Get",
            [&] { return PvAttrUint32Get(handle, "Height", &v); }, &e);
        EXPECT_EQ(e, ePvErrUnplugged);
        EXPECT_LT(s, kBound);
    }

    FakeCamera fake;
    tPvHandle handle = nullptr;
};

TEST_F(DeadCamera, TheFirstAttributeCallFindsTheLossAndLaterCallsFailAtOnce) {
    Watchdog dog("first attribute call on a dead camera");
    fake.kill();
    uint32_t v = 0;
    tPvErr e;
    EXPECT_LT(timed(
                  "first attribute call on a dead camera",
                  [&] { return PvAttrUint32Get(handle, "Width", &v); }, &e),
              kBound);
    EXPECT_EQ(e, ePvErrUnplugged);
    expectFastUnplugged("first attribute call");
}

TEST_F(DeadCamera, CaptureStartOnADeadCameraFailsAndMarksItLost) {
    Watchdog dog("PvCaptureStart on a dead camera");
    fake.kill();
    tPvErr e;
    EXPECT_LT(timed(
                  "PvCaptureStart on a dead camera", [&] { return PvCaptureStart(handle); }, &e),
              kBound);
    EXPECT_EQ(e, ePvErrUnplugged);
    expectFastUnplugged("PvCaptureStart");
}

TEST_F(DeadCamera, AcquisitionStopAndCaptureEndMidCaptureReturnSoon) {
    Watchdog dog("AcquisitionStop and PvCaptureEnd on a camera that died mid-capture");
    Scenario run(handle);
    ASSERT_NO_FATAL_FAILURE(captureThenKill(run));
    tPvErr e;
    EXPECT_LT(timed(
                  "AcquisitionStop, camera died mid-capture",
                  [&] { return PvCommandRun(handle, "AcquisitionStop"); }, &e),
              kBound);
    EXPECT_EQ(e, ePvErrUnplugged);
    EXPECT_LT(timed("PvCaptureEnd after that", [&] { return PvCaptureEnd(handle); }), kBound);
    EXPECT_LT(timed("PvCaptureQueueClear after that", [&] { return PvCaptureQueueClear(handle); }),
              kBound);
    for (size_t i = 0; i < Scenario::kFrames; ++i)
        EXPECT_EQ(run.handedBack[i], 1) << "frame " << i;
}

TEST_F(DeadCamera, CaptureEndMidCaptureBeforeTheLossIsKnownReturnsSoon) {
    Watchdog dog("PvCaptureEnd on a camera that died mid-capture");
    Scenario run(handle);
    ASSERT_NO_FATAL_FAILURE(captureThenKill(run));
    EXPECT_LT(timed("PvCaptureEnd, camera died mid-capture", [&] { return PvCaptureEnd(handle); }),
              kBound);
    EXPECT_LT(timed("PvCameraClose after that", [&] { return PvCameraClose(handle); }), kBound);
    handle = nullptr;
    for (size_t i = 0; i < Scenario::kFrames; ++i)
        EXPECT_EQ(run.handedBack[i], 1) << "frame " << i;
}

TEST_F(DeadCamera, CloseReturnsSoonBeforeAndAfterTheLossIsKnown) {
    Watchdog dog("PvCameraClose of dead cameras");
    fake.kill();
    tPvErr e;
    EXPECT_LT(timed(
                  "PvCameraClose of a dead camera, loss not yet known",
                  [&] { return PvCameraClose(handle); }, &e),
              kBound);
    EXPECT_EQ(e, ePvErrSuccess);
    handle = nullptr;

    ASSERT_TRUE(fake.start());
    ASSERT_EQ(PvCameraOpenByAddr(inet_addr(kAddress), ePvAccessMaster, &handle), ePvErrSuccess);
    fake.kill();
    uint32_t v = 0;
    timed("PvAttrUint32Get, finding the loss",
          [&] { return PvAttrUint32Get(handle, "Width", &v); });
    EXPECT_LT(
        timed(
            "PvCameraClose of a camera known lost", [&] { return PvCameraClose(handle); }, &e),
        kBound);
    EXPECT_EQ(e, ePvErrSuccess);
    handle = nullptr;
}

TEST_F(DeadCamera, ShutDownAfterALossReturnsSoon) {
    Watchdog dog("PvUnInitialize after a loss");
    Scenario run(handle);
    ASSERT_NO_FATAL_FAILURE(captureThenKill(run));
    EXPECT_EQ(PvCaptureWaitForFrameDone(handle, &run.frames[Scenario::kFrames - 1], PVINFINITE),
              ePvErrUnplugged);
    EXPECT_LT(timed("PvUnInitialize after a loss found mid-capture",
                    [] {
                        PvUnInitialize();
                        return ePvErrSuccess;
                    }),
              kBound);
    handle = nullptr;
    for (size_t i = 0; i < Scenario::kFrames; ++i)
        EXPECT_EQ(run.handedBack[i], 1) << "frame " << i;
}

// One camera's trouble delays neither the listing nor another camera.
TEST_F(DeadCamera, ADeadCamerasStartAndCloseDelayNoOtherCall) {
    Watchdog dog("calls beside a dead camera's start and close");
    FakeCamera second(kSecondAddress);
    ASSERT_TRUE(second.start());
    tPvHandle other = nullptr;
    ASSERT_EQ(PvCameraOpenByAddr(inet_addr(kSecondAddress), ePvAccessMaster, &other),
              ePvErrSuccess);
    fake.kill();

    Later start(0, [&] { return PvCaptureStart(handle); });
    Later close(100, [&] { return PvCameraClose(handle); });
    Later count(200, [] { return tPvErr(PvCameraCount()); });
    Later list(200, [] {
        tPvCameraInfoEx entries[8];
        return tPvErr(PvCameraListEx(entries, 8, nullptr, sizeof entries[0]));
    });
    uint32_t width = 0;
    Later read(200, [&] { return PvAttrUint32Get(other, "Width", &width); });
    start.join();
    close.join();
    count.join();
    list.join();
    read.join();
    handle = nullptr;
    const std::pair<const char *, Later *> steps[] = {
        {"PvCaptureStart of a dead camera (thread 1)", &start},
        {"PvCameraClose of it 0.1 s later (thread 2)", &close},
        {"PvCameraCount 0.2 s later (thread 3)", &count},
        {"PvCameraListEx 0.2 s later (thread 4)", &list},
        {"PvAttrUint32Get of a live camera 0.2 s later (thread 5)", &read}};
    for (const auto &[step, call] : steps) {
        timings.push_back({step, call->seconds, call->result});
        printf("  %-60s %6.3f s  result %d\n", step, call->seconds, call->result);
        EXPECT_LT(call->seconds, kBound) << step;
    }
    EXPECT_EQ(close.result, ePvErrSuccess);
    EXPECT_EQ(read.result, ePvErrSuccess);
    EXPECT_EQ(width, kWidth) << "the live camera's own width";
    EXPECT_EQ(PvCameraClose(other), ePvErrSuccess);
}

// ---------------------------------------------------------------------------
// The control protocol's reads against a responder that answers
// read-register and read-memory commands as it is told.

enum class Answer {
    Right,
    Length0xFFFF,
    LengthLonger,
    LengthShorter,
    BeyondDatagram,
    ErrorStatus,
    WrongId,
    Silent,
    FirstRegisterOnly
};

class Responder {
  public:
    Responder() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(3956);
        inet_pton(AF_INET, kResponderAddress, &sa.sin_addr);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
        if (bound_) thread_ = std::thread([this] { serve(); });
    }
    ~Responder() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    bool bound() const { return bound_; }
    std::atomic<Answer> answer{Answer::Right};
    std::atomic<uint32_t> value{0x11223344}; // every register's value

  private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            uint8_t in[600], out[600] = {};
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t got =
                recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (got < 8 || in[0] != 0x42) continue;
            uint16_t command = get16(in + 2), length = get16(in + 4), id = get16(in + 6);
            if (command != 0x0080 && command != 0x0084) continue; // register and memory reads
            Answer a = answer;
            if (a == Answer::Silent) continue;
            // The asked length: 4 bytes a register, or the address and the data.
            uint16_t asked = command == 0x0080 ? length : uint16_t(4 + get16(in + 8 + 6));
            if (command == 0x0080 && a == Answer::FirstRegisterOnly) asked = 4;
            uint16_t data = asked;
            uint16_t field = asked;
            uint16_t status = 0;
            switch (a) {
            case Answer::Length0xFFFF:
                field = 0xFFFF;
                break;
            case Answer::LengthLonger:
                field = data = uint16_t(asked + 4);
                break;
            case Answer::LengthShorter:
                field = data = uint16_t(asked - 4);
                break;
            case Answer::BeyondDatagram:
                data = 2;
                break;
            case Answer::ErrorStatus:
                status = 0x8006; // invalid address
                field = data = 0;
                break;
            default:
                break;
            }
            put16(out, status);
            put16(out + 2, uint16_t(command + 1));
            put16(out + 4, field);
            put16(out + 6, a == Answer::WrongId ? uint16_t(id + 1) : id);
            for (uint16_t k = 0; k + 4 <= data; k += 4)
                put32(out + 8 + k, value);
            if (command == 0x0084 && data >= 4) memcpy(out + 8, in + 8, 4); // the address
            sendto(fd_, out, 8u + data, 0, reinterpret_cast<sockaddr *>(&from), len);
        }
    }

    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(ControlProtocol, ReadsTakeOnlyAnswersOfTheAskedLengthAndAnyAnswerMeansAlive) {
    if (!ownNetwork) GTEST_SKIP() << "no network namespace of our own: " << whyNot;
    Watchdog dog("control protocol reads");
    Responder responder;
    ASSERT_TRUE(responder.bound());
    uint32_t device = ntohl(inet_addr(kResponderAddress));
    struct Case {
        Answer answer;
        const char *what;
        bool read;    // the register read succeeds, with the value sent
        bool refused; // the read fails because the device refused it
        bool alive;   // the loss probe takes the device for alive
    };
    const Case cases[] = {
        {Answer::Right, "a right answer", true, false, true},
        {Answer::Length0xFFFF, "length field 0xFFFF", false, false, true},
        {Answer::LengthLonger, "4 bytes more than asked", false, false, true},
        {Answer::LengthShorter, "4 bytes fewer than asked", false, false, true},
        {Answer::BeyondDatagram, "a length field beyond the datagram", false, false, true},
        {Answer::ErrorStatus, "an error status", false, true, true},
        {Answer::WrongId, "the answer to another request", false, false, false},
        {Answer::Silent, "no answer", false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        responder.answer = c.answer;
        uint32_t v = 0;
        bool refused = false;
        EXPECT_EQ(pvaravis::readRegister(device, 0x0A00, &v, &refused), c.read);
        EXPECT_EQ(refused, c.refused);
        if (c.read) {
            EXPECT_EQ(v, 0x11223344u);
        }
        EXPECT_EQ(pvaravis::deviceAnswers(device), c.alive);
    }

    // The bootstrap block: nine registers in one read, or one by one from a
    // device that answers only the first of several; names by memory reads.
    for (Answer a : {Answer::Right, Answer::FirstRegisterOnly}) {
        responder.answer = a;
        pvaravis::Bootstrap b;
        EXPECT_TRUE(pvaravis::readBootstrap(device, &b)) << int(a);
        EXPECT_EQ(b.ip, 0x11223344u) << int(a);
        EXPECT_EQ(b.privilege, 0x11223344u) << int(a);
    }
    responder.answer = Answer::Length0xFFFF;
    pvaravis::Bootstrap b;
    EXPECT_FALSE(pvaravis::readBootstrap(device, &b));

    // Opening reads the privilege register first: a misread value must not
    // decide, and an answer of the wrong length is no answer.
    ASSERT_EQ(PvInitialize(), ePvErrSuccess);
    responder.value = 3; // "controlled by another application", if it were taken
    struct Open {
        Answer answer;
        const char *what;
        tPvErr result;
    };
    for (const Open &o : {Open{Answer::Length0xFFFF, "length field 0xFFFF", ePvErrNotFound},
                          Open{Answer::LengthLonger, "4 bytes too many", ePvErrNotFound},
                          Open{Answer::ErrorStatus, "an error status", ePvErrAccessDenied}}) {
        responder.answer = o.answer;
        tPvHandle h = nullptr;
        tPvErr e;
        timed(
            std::string("PvCameraOpenByAddr, the device answering ") + o.what,
            [&] { return PvCameraOpenByAddr(inet_addr(kResponderAddress), ePvAccessMaster, &h); },
            &e);
        EXPECT_EQ(e, o.result) << o.what;
        EXPECT_EQ(h, nullptr);
    }
    PvUnInitialize();
}

// The times of every dead-camera step, once more, together.
class PrintTimings : public ::testing::EmptyTestEventListener {
    void OnTestProgramEnd(const ::testing::UnitTest &) override {
        if (timings.empty()) return;
        printf("\nTimes of the steps with dead cameras and wrong answers:\n");
        for (const Timing &t : timings)
            printf("  %-60s %6.3f s  result %d\n", t.step.c_str(), t.seconds, t.result);
    }
};

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ownNetwork = makeOwnNetwork(&whyNot, kSecondAddress);
    if (!ownNetwork)
        printf("Skipping every test: no network namespace of our own (%s; needs root)\n",
               whyNot.c_str());
    g_log_set_default_handler(countComplaint, nullptr);
    ::testing::UnitTest::GetInstance()->listeners().Append(new PrintTimings);
    return RUN_ALL_TESTS();
}
