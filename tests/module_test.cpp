// Loading the module, its message block and routine table, and the three
// housekeeping routines.
#include "session.h"

#include <fstream>
#include <sstream>

using idlhost::Faults;

namespace {

// One load of the module: what is made to fail, and the state expected afterwards. The expected
// values describe what remains after a failed load too, not only after a good one.
struct LoadCase {
    const char *what;
    Faults faults;
    bool initFails;
    int result;
    std::vector<std::string> texts;
    // Routines the host still holds at the end, counted even when the load returns 0.
    size_t routines;
    bool initCalled;
    int exitHandlers;
};

class Load : public ::testing::TestWithParam<LoadCase> {
  protected:
    // Clears both the host and the library stub, so that faults and failures set for one case do
    // not reach the next.
    void TearDown() override {
        idlhost::reset();
        pvstub::reset();
    }
};

TEST_P(Load, StopsAtTheFailingStepAndUndoesNothing) {
    const LoadCase &c = GetParam();
    pvstub::reset();
    // Set before the load, because PvInitialize is called during the load itself.
    if (c.initFails) pvstub::failOp("PvInitialize", ePvErrInternalFault);
    idlhost::reset(c.faults);
    EXPECT_EQ(idlhost::load(QORA_MODULE_PATH), c.result);
    EXPECT_EQ(idlhost::texts(), c.texts);
    EXPECT_EQ(idlhost::routines().size(), c.routines);
    EXPECT_EQ(pvstub::count("PvInitialize"), c.initCalled ? 1 : 0);
    EXPECT_EQ(idlhost::exitHandlerCount(), c.exitHandlers);
}

// The counts show the order of the steps: refused functions leave 0 routines, refused procedures
// leave the 5 functions already registered, and a failing library leaves all 10 but no exit
// handler. Only the last two steps, library and handler, come after the full table.
INSTANTIATE_TEST_SUITE_P(
    Steps, Load,
    ::testing::Values(
        LoadCase{"loads", {}, false, 1, {}, 10, true, 1},
        LoadCase{"no_block", {.noBlock = true}, false, 0, {}, 0, false, 0},
        LoadCase{"functions_refused", {.failFunctions = true}, false, 0, {}, 0, false, 0},
        LoadCase{"procedures_refused", {.failProcedures = true}, false, 0, {}, 5, false, 0},
        LoadCase{"library_fails", {}, true, 0, {"Failed to initialize PvAPI"}, 10, true, 0}),
    [](const auto &info) { return std::string(info.param.what); });

// The routine table as the host sees it agrees with the module description file.
TEST(Load, RoutineTableMatchesTheModuleDescriptionFile) {
    pvstub::reset();
    idlhost::reset();
    ASSERT_EQ(idlhost::load(QORA_MODULE_PATH), 1);
    std::ifstream dlm(QORA_DLM_PATH);
    ASSERT_TRUE(dlm.good());
    std::vector<std::string> described, registered;
    std::string line;
    while (std::getline(dlm, line)) {
        std::istringstream words(line);
        std::string kind, name, min, max;
        words >> kind >> name >> min >> max;
        // Blank lines and other keywords of the description leave a different kind and are
        // skipped. The limits stay text, so they must be written exactly as std::to_string prints
        // them.
        if (kind == "FUNCTION" || kind == "PROCEDURE")
            described.push_back(kind + " " + name + " " + min + " " + max);
    }
    for (const auto &r : idlhost::routines())
        registered.push_back(std::string(r.function ? "FUNCTION " : "PROCEDURE ") + r.name + " " +
                             std::to_string(r.min) + " " + std::to_string(r.max));
    // Compares whole vectors, so the order of registration must match the order of the file as
    // well.
    EXPECT_EQ(registered, described);
    // A plain TEST has no TearDown from the fixture, so the host is reset here.
    idlhost::reset();
}

using Housekeeping = Session;

TEST_F(Housekeeping, TestfunPrintsBothCodesThenFailsWhateverItsArguments) {
    for (size_t argc : {size_t(0), size_t(1), size_t(300)}) {
        // Each round starts with no messages, so the three expected lines sit at indexes 0 to 2.
        idlhost::clearMessages();
        std::vector<IDL_VPTR> args(argc, lng(7));
        auto out = call("TESTFUN", args);
        EXPECT_TRUE(out.abandoned);
        EXPECT_EQ(out.value, nullptr);
        int generic = idlhost::messageCode("QORA_GENERIC");
        int unplugged = idlhost::messageCode("QORA_UNPLUGGED");
        EXPECT_NE(generic, unplugged);
        ASSERT_EQ(idlhost::messages().size(), 3u);
        EXPECT_EQ(texts()[0], "Code of QORA_GENERIC is " + std::to_string(generic));
        EXPECT_EQ(texts()[1], "Code of QORA_UNPLUGGED is " + std::to_string(unplugged));
        const auto &error = idlhost::messages()[2];
        EXPECT_TRUE(error.fromBlock);
        EXPECT_EQ(error.code, generic);
        EXPECT_EQ(error.action, IDL_MSG_LONGJMP);
        EXPECT_EQ(error.text, "TESTFUN:  pippo");
    }
}

TEST_F(Housekeeping, VersionPrintsOneLineMajorFirstAlsoAfterShutDown) {
    pvstub::setVersion(3, 17);
    call("QORA_VERSION");
    EXPECT_EQ(texts(), (std::vector<std::string>{"Version is 3 17"}));
    EXPECT_EQ(idlhost::messages()[0].action, IDL_MSG_INFO);

    call("QORA_UNINITIALIZE");
    // 4294967295 has all 32 bits set and is printed as a signed number, hence the -1 below.
    pvstub::setVersion(0, 4294967295u);
    idlhost::clearMessages();
    call("QORA_VERSION");
    EXPECT_EQ(texts(), (std::vector<std::string>{"Version is 0 -1"}));
    EXPECT_EQ(pvstub::count("PvVersion"), 2);
}

// Shutting down leaves the pool and the exit handler as they were; the host's
// exit shuts the library down once more.
TEST_F(Housekeeping, UninitializeTwiceThenExitShutsDownThreeTimes) {
    pvstub::addCamera({});
    open("10.0.0.1");
    call("QORA_UNINITIALIZE");
    call("QORA_UNINITIALIZE");
    EXPECT_TRUE(texts().empty());
    call("QORA_OPEN", {str("10.0.0.1")});
    EXPECT_EQ(texts(), (std::vector<std::string>{"QoraOpen: 10.0.0.1 already open"}));
    idlhost::exitHost();
    // Two explicit calls plus the one made on exit give 3.
    EXPECT_EQ(pvstub::count("PvUnInitialize"), 3);
}

} // namespace
