// QORA_ACQUIRE: frames from the stand-in camera, queued batch by batch
// straight into the host array, with one frame information record per frame.
#include "all_zero.h"
#include "session.h"
#include "acquisition_lines.h"

#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <ostream>
#include <string>
#include <vector>

// Counting hooks in front of the host's structure operations: the module's
// calls resolve to these first and go on to the stand-in host. (A Windows DLL
// binds idl.dll's own, so there the counts are not taken.)
namespace {
int gStructDefinitions = 0;
int gStructArrays = 0;
} // namespace

#ifndef _WIN32
namespace {
int gStructZero = -1; // the zero flag of the last structure array asked for

template <typename Fn> Fn nextDefinition(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
} // namespace

extern "C" IDL_StructDefPtr IDL_CDECL IDL_MakeStruct(const char *name, IDL_STRUCT_TAG_DEF *tags) {
    using Fn = IDL_StructDefPtr (*)(const char *, IDL_STRUCT_TAG_DEF *);
    static const Fn host = nextDefinition<Fn>("IDL_MakeStruct");
    gStructDefinitions++;
    return host(name, tags);
}

extern "C" char *IDL_CDECL IDL_MakeTempStructVector(IDL_StructDefPtr sdef, IDL_MEMINT dim,
                                                    IDL_VPTR *var, int zero) {
    using Fn = char *(*)(IDL_StructDefPtr, IDL_MEMINT, IDL_VPTR *, int);
    static const Fn host = nextDefinition<Fn>("IDL_MakeTempStructVector");
    gStructArrays++;
    gStructZero = zero;
    return host(sdef, dim, var, zero);
}
#endif

namespace {

using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;

const char *const kAddress = "10.0.0.1";
constexpr uint32_t kW = 64, kH = 48;          // the stand-in camera's image size
constexpr uint32_t kSlice = kW * kH * 2;      // bytes of one frame's slice
constexpr uint64_t kFirstStamp = 0xFFFFFF00u; // the stand-in's first time stamp
constexpr uint64_t kStampStep = 1000;         // and its step per frame
constexpr IDL_LONG kCancelled = ePvErrCancelled, kUnplugged = ePvErrUnplugged;
const char *const kBadDimension = "Array dimensions must be greater than 0.";

std::string num(uint64_t v) {
    return std::to_string(v);
}

// The ten lines of a run in which every camera library operation succeeds.
std::vector<std::string> cleanLines(uint32_t n, uint32_t t = kSlice) {
    return acquisitionLines(kW, kH, n, t);
}

std::string queued(uint32_t i) {
    return "PvCaptureQueueFrame(#1," + num(i) + ")";
}
std::string waited(uint32_t i) {
    return "PvCaptureWaitForFrameDone(#1," + num(i) + ",4294967295)";
}

// Frames 0 to count - 1 queued in order, with a wait right after each frame in `waits`.
std::vector<std::string> loop(uint32_t count, const std::vector<uint32_t> &waits) {
    std::vector<std::string> lines;
    size_t w = 0;
    for (uint32_t i = 0; i < count; i++) {
        lines.push_back(queued(i));
        if (w < waits.size() && waits[w] == i) lines.push_back(waited(waits[w++]));
    }
    return lines;
}

bool isLoopCall(const std::string &line) {
    return line.rfind("PvCaptureQueueFrame(", 0) == 0 ||
           line.rfind("PvCaptureWaitForFrameDone(", 0) == 0;
}

// The queue and wait calls of the log, in order.
std::vector<std::string> loopCalls() {
    std::vector<std::string> lines;
    for (const std::string &line : pvstub::calls())
        if (isLoopCall(line)) lines.push_back(line);
    return lines;
}

// Every other call of the log.
std::vector<std::string> otherCalls() {
    std::vector<std::string> lines;
    for (const std::string &line : pvstub::calls())
        if (!isLoopCall(line)) lines.push_back(line);
    return lines;
}

const std::vector<std::string> kReads = {"PvAttrUint32Get(#1,Width)", "PvAttrUint32Get(#1,Height)",
                                         "PvAttrUint32Get(#1,TotalBytesPerFrame)"};

// The calls around the loop: the reads, the set-up (with the early capture
// end when "AcquisitionStart" fails) and the stop.
std::vector<std::string> frameCalls(bool earlyEnd = false) {
    std::vector<std::string> lines = kReads;
    for (const char *line : {"PvAttrEnumSet(#1,AcquisitionMode,Continuous)",
                             "PvAttrEnumSet(#1,FrameStartTriggerMode,FixedRate)",
                             "PvCaptureStart(#1)", "PvCommandRun(#1,AcquisitionStart)"})
        lines.push_back(line);
    if (earlyEnd) lines.push_back("PvCaptureEnd(#1)");
    for (const char *line :
         {"PvCommandRun(#1,AcquisitionStop)", "PvCaptureEnd(#1)", "PvCaptureQueueClear(#1)"})
        lines.push_back(line);
    return lines;
}

// The bytes hold the stand-in's pattern for the frame with that frame count.
AssertionResult holdsFrame(const uint8_t *bytes, size_t size, uint32_t frameCount) {
    for (size_t k = 0; k < size; k++) {
        uint8_t want = pvstub::patternByte(frameCount, k);
        if (bytes[k] != want)
            return AssertionFailure() << "byte " << k << " is " << int(bytes[k]) << ", frame "
                                      << frameCount << " has " << int(want);
    }
    return AssertionSuccess();
}

class Acquire : public Session {
  protected:
    void SetUp() override { start({}); }

    // The stand-in camera added and opened through the module, in a host with
    // these faults; then nothing recorded yet.
    void start(const idlhost::Faults &faults) {
        pvstub::reset();
        idlhost::reset(faults);
        ASSERT_EQ(idlhost::load(QORA_MODULE_PATH), 1);
        camera_ = pvstub::addCamera({});
        auto out = call("QORA_OPEN", {str(kAddress)});
        ASSERT_FALSE(out.abandoned) << out.error;
        opened_.clear();
        for (const std::string &line : pvstub::calls())
            opened_[line.substr(0, line.find('('))]++;
        idlhost::clearMessages();
        pvstub::clearCalls();
        gStructDefinitions = gStructArrays = 0;
    }

    // The k-th call of `op` from now on returns `code`.
    void failCall(const std::string &op, int k, tPvErr code) {
        pvstub::failOp(op, code, opened_[op] + k);
    }

    void setFrameBytes(uint32_t t) {
        pvstub::Attribute a = pvstub::attribute(camera_, "TotalBytesPerFrame");
        a.uint = t;
        pvstub::setAttribute(camera_, a);
    }

    // QORA_ACQUIRE of n frames, with `third` as argument 2 when given; checks
    // that nothing is left queued and that the host holds only the result.
    idlhost::Outcome acquire(IDL_LONG n, IDL_VPTR third, const char *name = kAddress) {
        if (image_) idlhost::release(image_);
        records_ = third;
        std::vector<IDL_VPTR> args{str(name), lng(n)};
        if (third) args.push_back(third);
        auto out = call("QORA_ACQUIRE", args);
        image_ = out.value;
        EXPECT_EQ(pvstub::queuedFrames(), 0);
        EXPECT_EQ(idlhost::liveTemporaries(), out.value ? 1u : 0u);
        return out;
    }
    idlhost::Outcome acquire(IDL_LONG n) { return acquire(n, idlhost::undefinedVar()); }

    const uint8_t *pixels() const { return image_->value.arr->data; }
    const uint8_t *slice(size_t i) const { return pixels() + i * kSlice; }
    const uint8_t *record(size_t i) const {
        return records_->value.s.arr->data + i * idlhost::recordSize(records_);
    }
    IDL_ULONG field(size_t i, const char *tag) const {
        return idlhost::field<IDL_ULONG>(records_, i, tag);
    }

    // The result is the W x H x n array of 16-bit integers.
    void expectImage(uint32_t n) const {
        ASSERT_NE(image_, nullptr);
        EXPECT_EQ(image_->type, IDL_TYP_INT);
        ASSERT_TRUE(image_->flags & IDL_V_ARR);
        const IDL_ARRAY &a = *image_->value.arr;
        ASSERT_EQ(a.n_dim, 3);
        EXPECT_EQ(a.dim[0], kW);
        EXPECT_EQ(a.dim[1], kH);
        EXPECT_EQ(a.dim[2], IDL_MEMINT(n));
        ASSERT_EQ(a.arr_len, IDL_MEMINT(size_t(kSlice) * n));
    }

    // Argument 2 received n records.
    void expectRecords(uint32_t n) const {
        ASSERT_NE(records_, nullptr);
        ASSERT_EQ(records_->type, IDL_TYP_STRUCT);
        ASSERT_EQ(records_->value.s.arr->n_dim, 1);
        ASSERT_EQ(records_->value.s.arr->dim[0], IDL_MEMINT(n));
        ASSERT_EQ(idlhost::recordSize(records_), 44u);
    }

    // Frame i as the library completes it: the record filled in and the
    // frame's pattern in the `size` bytes from byte i x size.
    AssertionResult completed(size_t i, size_t size = kSlice) const {
        IDL_ULONG count = field(i, "FRAMECOUNT");
        uint64_t stamp = kFirstStamp + (uint64_t(count) - 1) * kStampStep;
        IDL_ULONG want[] = {
            0, kW, kH, 0, 0, 1, 16, 0, count, IDL_ULONG(stamp), IDL_ULONG(stamp >> 32)};
        std::vector<std::string> tags = idlhost::tagNames(records_);
        if (count == 0) return AssertionFailure() << "frame " << i << " has no frame count";
        for (size_t f = 0; f < tags.size(); f++)
            if (field(i, tags[f].c_str()) != want[f])
                return AssertionFailure() << "frame " << i << " " << tags[f] << " is "
                                          << field(i, tags[f].c_str()) << ", not " << want[f];
        return holdsFrame(pixels() + i * size, size, count) << " in frame " << i;
    }

    // Frame i never written: its slice zero and its record zero but for the
    // status the library gave it when it handed the frame back unwritten.
    AssertionResult unwritten(size_t i, IDL_LONG status = 0) const {
        IDL_LONG got = idlhost::field<IDL_LONG>(records_, i, "STATUS");
        if (got != status) return AssertionFailure() << "frame " << i << " status " << got;
        if (!allZero(record(i) + 4, 40)) return AssertionFailure() << "record " << i << " not zero";
        return allZero(slice(i), kSlice) << " in frame " << i;
    }

    // Frame i either completed or handed back unwritten with that status.
    AssertionResult completedOr(size_t i, IDL_LONG status) const {
        return field(i, "STATUS") == 0 ? completed(i) : unwritten(i, status);
    }

    int camera_ = 0;
    std::map<std::string, int> opened_; // calls per operation made by the open
    IDL_VPTR image_ = nullptr;
    IDL_VPTR records_ = nullptr;
};

TEST_F(Acquire, CleanRunPrintsTenLinesAndFillsArrayAndRecords) {
    auto out = acquire(3);
    ASSERT_FALSE(out.abandoned) << out.error;
    EXPECT_EQ(texts(), cleanLines(3));
    for (const auto &m : idlhost::messages()) {
        EXPECT_EQ(m.action, IDL_MSG_INFO) << m.text;
        EXPECT_FALSE(m.fromBlock) << m.text;
    }
    std::vector<std::string> calls = frameCalls();
    std::vector<std::string> frames = loop(3, {2});
    calls.insert(calls.begin() + 7, frames.begin(), frames.end());
    EXPECT_EQ(pvstub::calls(), calls);

    expectImage(3);
    expectRecords(3);
    EXPECT_EQ(idlhost::tagNames(records_),
              (std::vector<std::string>{"STATUS", "WIDTH", "HEIGHT", "REGIONX", "REGIONY", "FORMAT",
                                        "BITDEPTH", "BAYERPATTERN", "FRAMECOUNT", "TIMESTAMPLO",
                                        "TIMESTAMPHI"}));
    const std::vector<std::string> tags = idlhost::tagNames(records_);
    for (size_t f = 0; f < tags.size(); f++) {
        EXPECT_EQ(idlhost::tagOffset(records_, tags[f]), long(4 * f)) << tags[f];
        bool isSigned = tags[f] == "STATUS" || tags[f] == "FORMAT" || tags[f] == "BAYERPATTERN";
        EXPECT_EQ(idlhost::tagType(records_, tags[f]), isSigned ? IDL_TYP_LONG : IDL_TYP_ULONG)
            << tags[f];
    }
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(field(i, "FRAMECOUNT"), i + 1);
        EXPECT_TRUE(completed(i));
    }
    // The time stamp's halves stay apart: the second frame carries into the high half.
    EXPECT_EQ(field(1, "TIMESTAMPHI"), 1u);
#ifndef _WIN32
    EXPECT_EQ(gStructDefinitions, 1);
    // Asked zeroed, though every field of every record is then written.
    EXPECT_EQ(gStructArrays, 1);
    EXPECT_NE(gStructZero, 0);
#endif

    // The settings stay, the camera stays open, and the next run makes a definition of its own.
    EXPECT_EQ(pvstub::attribute(camera_, "AcquisitionMode").text, "Continuous");
    EXPECT_EQ(pvstub::attribute(camera_, "FrameStartTriggerMode").text, "FixedRate");
    EXPECT_EQ(pvstub::liveThreads(), 0);
    out = acquire(2);
    ASSERT_FALSE(out.abandoned) << out.error;
#ifndef _WIN32
    EXPECT_EQ(gStructDefinitions, 2);
#endif
    EXPECT_EQ(field(0, "FRAMECOUNT"), 4u);
    EXPECT_TRUE(completed(1));
}

TEST_F(Acquire, TwoArgumentsMakeNoRecords) {
    auto out = acquire(3, nullptr);
    ASSERT_FALSE(out.abandoned) << out.error;
    EXPECT_EQ(texts(), cleanLines(3));
    EXPECT_EQ(gStructDefinitions, 0);
    EXPECT_EQ(gStructArrays, 0);
    expectImage(3);
    for (uint32_t i = 0; i < 3; i++)
        EXPECT_TRUE(holdsFrame(slice(i), kSlice, i + 1)) << "frame " << i;
}

struct BatchCase {
    uint32_t n;
    std::vector<uint32_t> waits;
};

void PrintTo(const BatchCase &c, std::ostream *os) {
    *os << "n = " << c.n;
}

class Batches : public Acquire, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(Batches, WaitOncePerBatchForItsLastFrame) {
    const BatchCase &c = GetParam();
    auto out = acquire(IDL_LONG(c.n));
    ASSERT_FALSE(out.abandoned) << out.error;
    EXPECT_EQ(texts(), cleanLines(c.n));
    EXPECT_EQ(loopCalls(), loop(c.n, c.waits));
    expectImage(c.n);
    expectRecords(c.n);
    for (uint32_t i = 0; i < c.n; i++) {
        ASSERT_EQ(field(i, "FRAMECOUNT"), i + 1);
        ASSERT_TRUE(completed(i));
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, Batches,
                         ::testing::Values(BatchCase{1, {0}}, BatchCase{100, {99}},
                                           BatchCase{101, {99, 100}},
                                           BatchCase{250, {99, 199, 249}}),
                         [](const auto &info) { return std::string("n") + num(info.param.n); });

// Failed queue calls inside a batch leave those frames out; the batch's last
// call succeeds, so the batch is waited for and the next one follows.
TEST_F(Acquire, FailedQueueCallsInsideBatchesSkipThoseFrames) {
    const std::vector<uint32_t> failing = {0, 57, 98, 100, 248};
    for (uint32_t f : failing)
        pvstub::failFrame("PvCaptureQueueFrame", f, ePvErrResources);
    auto out = acquire(250);
    ASSERT_FALSE(out.abandoned) << out.error;
    EXPECT_EQ(texts(), cleanLines(250));
    EXPECT_EQ(loopCalls(), loop(250, {99, 199, 249}));
    expectRecords(250);
    uint32_t count = 0;
    for (uint32_t i = 0; i < 250; i++) {
        bool failed = std::find(failing.begin(), failing.end(), i) != failing.end();
        if (failed) {
            EXPECT_TRUE(unwritten(i));
        } else {
            EXPECT_EQ(field(i, "FRAMECOUNT"), ++count);
            EXPECT_TRUE(completed(i));
        }
    }
}

struct EndCase {
    const char *what;
    uint32_t n;
    bool waitFails; // else the queue call fails
    uint32_t frame; // the last frame of its batch
};

void PrintTo(const EndCase &c, std::ostream *os) {
    *os << c.what;
}

class LoopEnds : public Acquire, public ::testing::WithParamInterface<EndCase> {};

// The loop ends after the batch of the failed call: earlier batches complete,
// that batch's frames complete or come back from the clear unwritten, and no
// later frame is ever queued.
TEST_P(LoopEnds, AfterTheBatchWhoseLastQueueCallOrWaitFailed) {
    const EndCase &c = GetParam();
    const uint32_t batchStart = c.frame / 100 * 100;
    if (c.waitFails)
        pvstub::failFrame("PvCaptureWaitForFrameDone", c.frame, ePvErrTimeout);
    else
        pvstub::failFrame("PvCaptureQueueFrame", c.frame, ePvErrResources);
    auto out = acquire(IDL_LONG(c.n));
    ASSERT_FALSE(out.abandoned) << out.error;
    EXPECT_EQ(texts(), cleanLines(c.n));
    std::vector<uint32_t> waits;
    for (uint32_t w = 99; w < c.frame || (c.waitFails && w == c.frame); w += 100)
        waits.push_back(w);
    EXPECT_EQ(loopCalls(), loop(c.frame + 1, waits));
    expectImage(c.n);
    expectRecords(c.n);
    for (uint32_t i = 0; i < c.n; i++) {
        if (i < batchStart)
            EXPECT_TRUE(completed(i));
        else if (i < c.frame || (c.waitFails && i == c.frame))
            EXPECT_TRUE(completedOr(i, kCancelled));
        else
            EXPECT_TRUE(unwritten(i));
    }
}

INSTANTIATE_TEST_SUITE_P(Failures, LoopEnds,
                         ::testing::Values(EndCase{"first_batch_last_queue", 250, false, 99},
                                           EndCase{"second_batch_last_queue", 250, false, 199},
                                           EndCase{"last_batch_last_queue", 250, false, 249},
                                           EndCase{"first_wait", 300, true, 99},
                                           EndCase{"second_wait", 300, true, 199}),
                         [](const auto &info) { return std::string(info.param.what); });

struct SizeCase {
    const char *what;
    bool readFails;
    uint32_t t;      // TotalBytesPerFrame as the camera gives it
    bool queues;     // frames go to the library
    uint32_t shownT; // T in the lines
};

void PrintTo(const SizeCase &c, std::ostream *os) {
    *os << c.what;
}

class FrameSize : public Acquire, public ::testing::WithParamInterface<SizeCase> {};

// Frames lie at steps of T from the start of the array; a T that could not
// be read, is 0 or does not fit a slice queues no frame, and the run goes on.
TEST_P(FrameSize, LaysFramesAtStepsOfTOrQueuesNone) {
    const SizeCase &c = GetParam();
    const uint32_t n = 5;
    setFrameBytes(c.t);
    if (c.readFails) failCall("PvAttrUint32Get", 3, ePvErrNotFound);
    auto out = acquire(n);
    ASSERT_FALSE(out.abandoned) << out.error;
    std::vector<std::string> lines = cleanLines(n, c.shownT);
    if (c.readFails) lines[1] = "Get totalbytesperframe error " + num(ePvErrNotFound);
    EXPECT_EQ(texts(), lines);
    EXPECT_EQ(otherCalls(), frameCalls());
    expectImage(n);
    expectRecords(n);
    const size_t total = size_t(kSlice) * n;
    if (c.queues) {
        EXPECT_EQ(loopCalls(), loop(n, {n - 1}));
        for (uint32_t i = 0; i < n; i++)
            EXPECT_TRUE(completed(i, c.t));
        EXPECT_TRUE(allZero(pixels() + size_t(n) * c.t, total - size_t(n) * c.t));
    } else {
        EXPECT_EQ(loopCalls(), std::vector<std::string>{});
        for (uint32_t i = 0; i < n; i++)
            EXPECT_TRUE(allZero(record(i), 44)) << "record " << i;
        EXPECT_TRUE(allZero(pixels(), total));
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, FrameSize,
                         ::testing::Values(SizeCase{"one_slice", false, kSlice, true, kSlice},
                                           SizeCase{"smaller_unaligned", false, 4999, true, 4999},
                                           SizeCase{"zero", false, 0, false, 0},
                                           SizeCase{"one_over_a_slice", false, kSlice + 1, false,
                                                    kSlice + 1},
                                           SizeCase{"unread", true, kSlice, false, 0}),
                         [](const auto &info) { return std::string(info.param.what); });

struct StepCase {
    const char *what;
    const char *op;
    int k; // the k-th call of op in the run fails
    tPvErr code;
    std::vector<std::string> lines; // after the first three
    bool captures;                  // else every queue call is refused
    bool earlyEnd;                  // PvCaptureEnd called in the set-up too
};

void PrintTo(const StepCase &c, std::ostream *os) {
    *os << c.what;
}

class Steps : public Acquire, public ::testing::WithParamInterface<StepCase> {};

// A failed set-up or stop step prints its lines and the run goes on.
TEST_P(Steps, FailedStepPrintsItsLinesAndTheRunGoesOn) {
    const StepCase &c = GetParam();
    failCall(c.op, c.k, c.code);
    auto out = acquire(3);
    ASSERT_FALSE(out.abandoned) << out.error;
    std::vector<std::string> lines = cleanLines(3);
    lines.resize(3);
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(texts(), lines);
    std::vector<std::string> calls = frameCalls(c.earlyEnd);
    std::vector<std::string> frames =
        loop(3, c.captures ? std::vector<uint32_t>{2} : std::vector<uint32_t>{});
    calls.insert(calls.begin() + (c.earlyEnd ? 8 : 7), frames.begin(), frames.end());
    EXPECT_EQ(pvstub::calls(), calls);
    EXPECT_EQ(pvstub::count("PvCaptureEnd"), c.earlyEnd ? 2 : 1);
    expectImage(3);
    expectRecords(3);
    for (uint32_t i = 0; i < 3; i++)
        EXPECT_TRUE(c.captures ? completed(i) : unwritten(i));
}

const std::vector<std::string> kStartDone = {"PvCaptureStart done", "AcquisitionStart done"};
const std::vector<std::string> kStopDone = {"AcquisitionStop done", "CaptureEnd done",
                                            "CaptureQueueClear done"};

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, Steps,
    ::testing::Values(
        StepCase{"acquisition_mode", "PvAttrEnumSet", 1, ePvErrWrongType,
                 join({{"AcquisitionMode->continuous error 19",
                        "AcquisitionMode set to continuous done", "TriggerMode set to fixedrate"},
                       kStartDone,
                       kStopDone}),
                 true, false},
        StepCase{"trigger_mode", "PvAttrEnumSet", 2, ePvErrWrongType,
                 join({{"AcquisitionMode set to continuous done",
                        "FrameStartTriggerMode->fixedrate error 19"},
                       kStartDone,
                       kStopDone}),
                 true, false},
        StepCase{"capture_start", "PvCaptureStart", 1, ePvErrResources,
                 join({{"AcquisitionMode set to continuous done", "TriggerMode set to fixedrate",
                        "PvCaptureStart error 10", "PvCaptureStart done", "AcquisitionStart done"},
                       kStopDone}),
                 false, false},
        StepCase{"acquisition_start", "PvCommandRun", 1, ePvErrAccessDenied,
                 join({{"AcquisitionMode set to continuous done", "TriggerMode set to fixedrate",
                        "PvCaptureStart done", "AcquisitionStart error 7", "AcquisitionStart done"},
                       kStopDone}),
                 false, true},
        StepCase{"acquisition_stop", "PvCommandRun", 2, ePvErrInternalFault,
                 join({{"AcquisitionMode set to continuous done", "TriggerMode set to fixedrate"},
                       kStartDone,
                       {"AcquisitionStop error 2", "AcquisitionStop done", "CaptureEnd done",
                        "CaptureQueueClear done"}}),
                 true, false},
        StepCase{"capture_end", "PvCaptureEnd", 1, ePvErrInternalFault,
                 join({{"AcquisitionMode set to continuous done", "TriggerMode set to fixedrate"},
                       kStartDone,
                       {"AcquisitionStop done", "PvCaptureEnd error 2", "CaptureEnd done",
                        "CaptureQueueClear done"}}),
                 true, false},
        StepCase{"queue_clear", "PvCaptureQueueClear", 1, ePvErrInternalFault,
                 join({{"AcquisitionMode set to continuous done", "TriggerMode set to fixedrate"},
                       kStartDone,
                       {"AcquisitionStop done", "CaptureEnd done", "PvCaptureQueueClear error 2",
                        "CaptureQueueClear done"}}),
                 true, false}),
    [](const auto &info) { return std::string(info.param.what); });

// Unplugged after 150 frames, in the second batch: the wait or the queue calls
// fail, the loop ends, the stop reports the unplug and finds nothing left.
TEST_F(Acquire, UnplugInMidRunNeitherHangsNorCorrupts) {
    pvstub::unplugAfterFrames(camera_, 150);
    IDL_VPTR third = idlhost::undefinedVar();
    auto run = std::async(std::launch::async, [&] { return acquire(250, third); });
    if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "QORA_ACQUIRE still running a minute after the unplug\n");
        std::abort(); // the call cannot be taken back
    }
    auto out = run.get();
    ASSERT_FALSE(out.abandoned) << out.error;
    std::vector<std::string> lines = cleanLines(250);
    lines.resize(7);
    for (const char *line :
         {"AcquisitionStop error 8", "AcquisitionStop done", "PvCaptureEnd error 8",
          "CaptureEnd done", "PvCaptureQueueClear error 8", "CaptureQueueClear done"})
        lines.push_back(line);
    EXPECT_EQ(texts(), lines);

    // The first batch and its wait, then the second batch's queue calls, at most its wait.
    std::vector<std::string> got = loopCalls();
    std::vector<std::string> want = loop(200, {99});
    if (got.size() == want.size() + 1) want.push_back(waited(199));
    EXPECT_EQ(got, want);

    expectImage(250);
    expectRecords(250);
    for (uint32_t i = 0; i < 250; i++) {
        if (i < 150) {
            EXPECT_EQ(field(i, "FRAMECOUNT"), i + 1);
            EXPECT_TRUE(completed(i));
        } else if (i < 200 && field(i, "STATUS") != 0) {
            EXPECT_TRUE(unwritten(i, kUnplugged)); // queued, handed back by the unplug
        } else {
            EXPECT_TRUE(unwritten(i)); // never queued, or refused by the unplugged camera
        }
    }
    EXPECT_EQ(pvstub::liveThreads(), 0);
}

// "AcquisitionStart" fails and so does the capture end after it: the camera
// sends no frame while the capture stays started, so a queued frame would
// never complete and its wait never return. No frame is queued; the run goes
// on to the stop.
TEST_F(Acquire, NoStreamAndNoCaptureEndQueuesNothing) {
    failCall("PvCommandRun", 1, ePvErrAccessDenied);
    failCall("PvCaptureEnd", 1, ePvErrInternalFault);
    IDL_VPTR third = idlhost::undefinedVar();
    auto run = std::async(std::launch::async, [&] { return acquire(3, third); });
    if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "QORA_ACQUIRE still waiting for frames that never come\n");
        std::abort(); // the call cannot be taken back
    }
    auto out = run.get();
    ASSERT_FALSE(out.abandoned) << out.error;
    std::vector<std::string> lines = cleanLines(3);
    lines.resize(3);
    lines.insert(lines.end(),
                 {"AcquisitionMode set to continuous done", "TriggerMode set to fixedrate",
                  "PvCaptureStart done", "AcquisitionStart error 7", "AcquisitionStart done"});
    lines.insert(lines.end(), kStopDone.begin(), kStopDone.end());
    EXPECT_EQ(texts(), lines);
    EXPECT_EQ(pvstub::calls(), frameCalls(true));
    expectImage(3);
    expectRecords(3);
    for (uint32_t i = 0; i < 3; i++)
        EXPECT_TRUE(unwritten(i));
}

TEST_F(Acquire, NoOpenCameraGivesMinusOneAndTouchesNothing) {
    IDL_VPTR third = lng(7);
    auto out = acquire(3, third, "10.0.0.9");
    ASSERT_FALSE(out.abandoned) << out.error;
    ASSERT_NE(out.value, nullptr);
    EXPECT_EQ(out.value->type, IDL_TYP_LONG);
    EXPECT_EQ(out.value->value.l, -1);
    EXPECT_EQ(texts(), std::vector<std::string>{});
    EXPECT_EQ(pvstub::calls(), std::vector<std::string>{});
    EXPECT_EQ(third->type, IDL_TYP_LONG);
    EXPECT_EQ(third->value.l, 7);
    EXPECT_EQ(gStructDefinitions, 0);
}

struct SizeReadCase {
    const char *what;
    int k; // the k-th read fails
    std::vector<std::string> calls;
};

void PrintTo(const SizeReadCase &c, std::ostream *os) {
    *os << c.what;
}

class SizeRead : public Acquire, public ::testing::WithParamInterface<SizeReadCase> {};

// The line shows 1 whatever the library returned; the host then refuses the
// array with a dimension of 0, and nothing is started.
TEST_P(SizeRead, FailedReadShowsOneAndTheHostRefusesTheArray) {
    const SizeReadCase &c = GetParam();
    failCall("PvAttrUint32Get", c.k, ePvErrForbidden);
    IDL_VPTR third = lng(7);
    auto out = acquire(3, third);
    EXPECT_TRUE(out.abandoned);
    EXPECT_EQ(out.error, kBadDimension);
    EXPECT_EQ(texts(), (std::vector<std::string>{"Get width/height error 1", kBadDimension}));
    EXPECT_EQ(pvstub::calls(), c.calls);
    EXPECT_EQ(third->value.l, 7);
}

INSTANTIATE_TEST_SUITE_P(Reads, SizeRead,
                         ::testing::Values(SizeReadCase{"width", 1, {"PvAttrUint32Get(#1,Width)"}},
                                           SizeReadCase{"height",
                                                        2,
                                                        {"PvAttrUint32Get(#1,Width)",
                                                         "PvAttrUint32Get(#1,Height)"}}),
                         [](const auto &info) { return std::string(info.param.what); });

class BadCount : public Acquire, public ::testing::WithParamInterface<IDL_LONG> {};

// The host refuses a third dimension below 1: no capture, nothing queued.
TEST_P(BadCount, HostRefusesTheDimension) {
    auto out = acquire(GetParam());
    EXPECT_TRUE(out.abandoned);
    EXPECT_EQ(out.error, kBadDimension);
    EXPECT_EQ(texts(),
              (std::vector<std::string>{"Get width/height done = [64:48]", kBadDimension}));
    EXPECT_EQ(idlhost::messages().back().code, idlhost::kHostError);
    EXPECT_EQ(pvstub::calls(), (std::vector<std::string>{kReads[0], kReads[1]}));
}

INSTANTIATE_TEST_SUITE_P(Counts, BadCount, ::testing::Values(0, -1),
                         [](const auto &info) { return info.param ? "minus_one" : "zero"; });

TEST_F(Acquire, NoElementDataIsTheCannotAllocateError) {
    start({.noArrayData = true});
    IDL_VPTR third = lng(7);
    auto out = acquire(3, third);
    EXPECT_TRUE(out.abandoned);
    ASSERT_EQ(texts().size(), 2u);
    EXPECT_EQ(texts()[0], "Get width/height done = [64:48]");
    const idlhost::Message &error = idlhost::messages()[1];
    EXPECT_TRUE(error.fromBlock);
    EXPECT_EQ(error.code, idlhost::messageCode("QORA_GENERIC"));
    EXPECT_EQ(error.action, IDL_MSG_LONGJMP);
    EXPECT_EQ(error.text, "QORA_ACQUIRE:  Cannot allocate array");
    EXPECT_EQ(pvstub::calls(), (std::vector<std::string>{kReads[0], kReads[1]}));
    EXPECT_EQ(third->value.l, 7);
    EXPECT_EQ(gStructDefinitions, 0);
}

} // namespace
