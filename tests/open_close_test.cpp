// QORA_OPEN and QORA_CLOSE: the order of the library calls, every line they
// print, what ends up in the pool, and the camera left open nowhere.
#include "session.h"

#include <string>
#include <utility>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

const Lines kConfigured{"Camera not in pool", "PacketSize is 8228", "PixelFormat set to Mono16"};

std::string address(int n) {
    return "10.0.0." + std::to_string(n);
}

// Cameras at 10.0.0.1 .. 10.0.0.n, none open.
void addCameras(int n) {
    for (int i = 1; i <= n; i++)
        pvstub::addCamera({.address = address(i)});
}

using Open = Session;

TEST_F(Open, EveryStepPassingPrintsThreeLinesAndTakesSlotZero) {
    addCameras(2);
    auto out = call("QORA_OPEN", {str("10.0.0.1")});
    EXPECT_FALSE(out.abandoned) << out.error;
    EXPECT_EQ(texts(), kConfigured);
    for (const auto &m : idlhost::messages()) {
        EXPECT_EQ(m.code, IDL_M_GENERIC);
        EXPECT_EQ(m.action, IDL_MSG_INFO);
        EXPECT_FALSE(m.fromBlock);
    }
    EXPECT_EQ(pvstub::calls(),
              (Lines{"PvCameraOpenByAddr(10.0.0.1,4)", "PvCaptureAdjustPacketSize(#1,8228)",
                     "PvAttrUint32Get(#1,PacketSize)", "PvAttrEnumSet(#1,PixelFormat,Mono16)"}));

    // The next open finds the first camera in slot 0.
    idlhost::clearMessages();
    call("QORA_OPEN", {str("10.0.0.2")});
    Lines second = kConfigured;
    second.push_back("Pool 0 -> 10.0.0.1");
    EXPECT_EQ(texts(), second);
}

TEST_F(Open, AlreadyOpenPrintsOnlyThatLineAndCallsNothing) {
    addCameras(1);
    open("10.0.0.1");
    auto out = call("QORA_OPEN", {str("10.0.0.1")});
    EXPECT_FALSE(out.abandoned);
    EXPECT_EQ(texts(), (Lines{"QoraOpen: 10.0.0.1 already open"}));
    EXPECT_TRUE(pvstub::calls().empty());
}

// A text that is no address goes to the library as converted; the pool keeps
// its first 15 characters, and a text of several kilobytes with those same
// characters is already open, its line cut to the 256-character buffer.
TEST_F(Open, AnyTextGoesToTheLibraryAndALongNameIsCutToFit) {
    const std::string name(5000, 'q');
    auto out = call("QORA_OPEN", {str(name)});
    EXPECT_TRUE(out.abandoned);
    EXPECT_EQ(out.error, "PvCameraOpenByAddr error 6");
    EXPECT_EQ(texts(), (Lines{"Camera not in pool", "PvCameraOpenByAddr error 6"}));
    EXPECT_EQ(pvstub::calls(), (Lines{"PvCameraOpenByAddr(255.255.255.255,4)"}));

    pvstub::addCamera({.address = "255.255.255.255"});
    open(name);
    for (const std::string &again : {name, name.substr(0, 15) + std::string(3000, 'z')}) {
        idlhost::clearMessages();
        out = call("QORA_OPEN", {str(again)});
        EXPECT_FALSE(out.abandoned);
        EXPECT_EQ(texts(), (Lines{("QoraOpen: " + again + " already open").substr(0, 255)}));
        EXPECT_TRUE(pvstub::calls().empty());
    }
}

struct StepCase {
    const char *what;
    std::vector<std::pair<const char *, tPvErr>> failures; // operation, result
    Lines texts;
    const char *error; // the error that ends the open, nullptr when it completes
};

class OpenSteps : public Session, public ::testing::WithParamInterface<StepCase> {};

// Only a failed open is fatal; every later step reports and goes on, and the
// camera is stored.
TEST_P(OpenSteps, ReportEachFailureAndStoreTheCameraUnlessTheOpenFailed) {
    const StepCase &c = GetParam();
    addCameras(1);
    for (const auto &[op, code] : c.failures)
        pvstub::failOp(op, code);
    auto out = call("QORA_OPEN", {str("10.0.0.1")});
    EXPECT_EQ(texts(), c.texts);
    EXPECT_EQ(out.abandoned, c.error != nullptr);
    if (c.error) {
        EXPECT_EQ(out.error, c.error);
    }

    // Stored: the close reaches handle #1. Not stored: the close finds nothing.
    idlhost::clearMessages();
    pvstub::clearCalls();
    call("QORA_CLOSE", {str("10.0.0.1")});
    EXPECT_EQ(texts(), c.error ? Lines{} : Lines{"Camera close done"});
    EXPECT_EQ(pvstub::calls(), c.error ? Lines{} : Lines{"PvCameraClose(#1)"});
    EXPECT_EQ(pvstub::openCameras(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, OpenSteps,
    ::testing::Values(
        StepCase{"open_refused",
                 {{"PvCameraOpenByAddr", ePvErrAccessDenied}},
                 {"Camera not in pool", "PvCameraOpenByAddr error 7"},
                 "PvCameraOpenByAddr error 7"},
        StepCase{"adjust_fails",
                 {{"PvCaptureAdjustPacketSize", ePvErrBadHandle}},
                 {"Camera not in pool", "PvCaptureAdjustPacketSize error 3", "PacketSize is 1500",
                  "PixelFormat set to Mono16"},
                 nullptr},
        StepCase{"read_fails",
                 {{"PvAttrUint32Get", -2}},
                 {"Camera not in pool", "PvAttrUint32Get error -2", "PixelFormat set to Mono16"},
                 nullptr},
        StepCase{"format_fails",
                 {{"PvAttrEnumSet", ePvErrWrongType}},
                 {"Camera not in pool", "PacketSize is 8228", "PixelFormat->Mono16 error 19"},
                 nullptr},
        StepCase{
            "adjust_and_format_fail",
            {{"PvCaptureAdjustPacketSize", ePvErrBadHandle}, {"PvAttrEnumSet", ePvErrOutOfRange}},
            {"Camera not in pool", "PvCaptureAdjustPacketSize error 3", "PacketSize is 1500",
             "PixelFormat->Mono16 error 18"},
            nullptr}),
    [](const auto &info) { return std::string(info.param.what); });

// The 51st camera is opened and configured, the full pool is listed, and the
// camera is closed again before the error, so that none is left open unreachable.
TEST_F(Open, FiftyFirstIsListedRefusedAndClosedAgain) {
    addCameras(51);
    for (int i = 1; i <= 50; i++)
        open(address(i));
    auto out = call("QORA_OPEN", {str(address(51))});
    EXPECT_TRUE(out.abandoned);
    EXPECT_EQ(out.error, "QoraOpen poolAdd error -1");
    Lines expected = kConfigured;
    for (int slot = 0; slot < 50; slot++)
        expected.push_back("Pool " + std::to_string(slot) + " -> " + address(slot + 1));
    expected.push_back("QoraOpen poolAdd error -1");
    EXPECT_EQ(texts(), expected);
    EXPECT_EQ(idlhost::messages().back().action, IDL_MSG_LONGJMP);
    EXPECT_EQ(pvstub::calls(),
              (Lines{"PvCameraOpenByAddr(10.0.0.51,4)", "PvCaptureAdjustPacketSize(#51,8228)",
                     "PvAttrUint32Get(#51,PacketSize)", "PvAttrEnumSet(#51,PixelFormat,Mono16)",
                     "PvCameraClose(#51)"}));
    EXPECT_EQ(pvstub::openCameras(), 50);

    // Not in the pool: its name reaches nothing.
    idlhost::clearMessages();
    pvstub::clearCalls();
    call("QORA_CLOSE", {str(address(51))});
    EXPECT_TRUE(texts().empty());
    EXPECT_TRUE(pvstub::calls().empty());
}

struct CloseCase {
    const char *what;
    tPvErr result;
    const char *line;
};

class Close : public Session, public ::testing::WithParamInterface<CloseCase> {};

// The slot is freed whatever the library answers: a second close prints
// nothing and the next open takes slot 0 again, with no pool line.
TEST_P(Close, FreesTheSlotWhateverTheLibraryAnswers) {
    const CloseCase &c = GetParam();
    addCameras(2);
    call("QORA_CLOSE", {str("10.0.0.1")});
    EXPECT_TRUE(texts().empty());
    EXPECT_TRUE(pvstub::calls().empty());

    open("10.0.0.1");
    pvstub::failOp("PvCameraClose", c.result);
    auto out = call("QORA_CLOSE", {str("10.0.0.1")});
    EXPECT_FALSE(out.abandoned);
    EXPECT_EQ(texts(), (Lines{c.line}));
    EXPECT_EQ(idlhost::messages()[0].action, IDL_MSG_INFO);
    EXPECT_EQ(pvstub::calls(), (Lines{"PvCameraClose(#1)"}));

    idlhost::clearMessages();
    pvstub::clearCalls();
    call("QORA_CLOSE", {str("10.0.0.1")});
    EXPECT_TRUE(texts().empty());
    EXPECT_TRUE(pvstub::calls().empty());

    call("QORA_OPEN", {str("10.0.0.2")});
    EXPECT_EQ(texts(), kConfigured);
}

INSTANTIATE_TEST_SUITE_P(
    Results, Close,
    ::testing::Values(CloseCase{"accepted", ePvErrSuccess, "Camera close done"},
                      CloseCase{"refused", ePvErrUnplugged, "PvCameraClose error 8"},
                      CloseCase{"refused_negative", -3, "PvCameraClose error -3"}),
    [](const auto &info) { return std::string(info.param.what); });

} // namespace
