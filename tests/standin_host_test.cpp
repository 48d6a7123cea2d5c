// Checks of the stand-in host on its own, driven through a tiny fake module.
#include "idlhost.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

using idlhost::kHostError;

class StandinHost : public ::testing::Test {
  protected:
    void SetUp() override {
        idlhost::reset();
        ASSERT_EQ(idlhost::load(FAKE_MODULE_PATH), 1);
        idlhost::clearMessages();
    }
    void TearDown() override { idlhost::reset(); }
};

// The layout a C compiler gives the fake module's record.
struct Record {
    UCHAR a;
    IDL_INT b;
    IDL_LONG c;
    double d;
    IDL_STRING e;
    float f;
    UCHAR g;
};

TEST(StandinHostLoad, LoadsRegistersAndReloadsAfterReset) {
    idlhost::reset();
    EXPECT_EQ(idlhost::load("/nonexistent/fake_module.so"), -1);
    for (int round = 0; round < 2; ++round) {
        idlhost::reset();
        ASSERT_EQ(idlhost::load(FAKE_MODULE_PATH), 1);
        ASSERT_EQ(idlhost::texts(), std::vector<std::string>{"fake loaded"});
        EXPECT_EQ(idlhost::messages()[0].routine, "");
        auto all = idlhost::routines();
        ASSERT_EQ(all.size(), 4u);
        EXPECT_EQ(all[0].name, "FAKE_BOOM");
        EXPECT_TRUE(all[0].function);
        EXPECT_EQ(all[3].name, "FAKE_SAY");
        EXPECT_FALSE(all[3].function);
        EXPECT_EQ(all[3].max, 1u);
        EXPECT_EQ(idlhost::exitHandlerCount(), 1);
    }
    idlhost::reset();
}

TEST(StandinHostLoad, FaultsRefuseBlockAndRegistration) {
    idlhost::Faults noBlock, noFunctions, noProcedures;
    noBlock.noBlock = true;
    noFunctions.failFunctions = true;
    noProcedures.failProcedures = true;
    for (const auto &faults : {noBlock, noFunctions, noProcedures}) {
        idlhost::reset(faults);
        EXPECT_EQ(idlhost::load(FAKE_MODULE_PATH), 0);
        EXPECT_EQ(idlhost::exitHandlerCount(), 0);
    }
    idlhost::reset();
}

TEST_F(StandinHost, ArgumentCountIsCheckedBeforeDispatch) {
    auto out = idlhost::call("FAKE_SAY", {idlhost::undefinedVar(), idlhost::undefinedVar()});
    EXPECT_TRUE(out.found);
    EXPECT_TRUE(out.abandoned);
    EXPECT_EQ(out.error, "FAKE_SAY: Incorrect number of arguments.");
    ASSERT_EQ(idlhost::messages().size(), 1u); // the routine's own message never came
    EXPECT_EQ(idlhost::messages()[0].code, kHostError);
    EXPECT_EQ(idlhost::messages()[0].action, IDL_MSG_LONGJMP);

    EXPECT_TRUE(idlhost::call("FAKE_RECORDS", {}).abandoned);
    EXPECT_FALSE(idlhost::call("NO_SUCH_ROUTINE", {}).found);
}

TEST_F(StandinHost, ErrorAbandonsTheCallAndFreesItsTemporaries) {
    IDL_VPTR before = IDL_GettmpLong(7); // not the call's: must survive it
    auto out = idlhost::call("FAKE_BOOM", {});
    EXPECT_TRUE(out.abandoned);
    EXPECT_EQ(out.error, "boom");
    EXPECT_EQ(out.value, nullptr);
    EXPECT_EQ(idlhost::texts(), std::vector<std::string>{"boom"});
    EXPECT_EQ(idlhost::messages()[0].routine, "FAKE_BOOM");
    EXPECT_EQ(idlhost::liveTemporaries(), 1u);
    idlhost::release(before);
    EXPECT_EQ(idlhost::liveTemporaries(), 0u);
}

TEST_F(StandinHost, HostErrorsAbandonTheCall) {
    const char *noString = "String expression required in this context.";
    const char *noNumber = "Expression must be a scalar numeric in this context.";
    struct Case {
        const char *routine;
        IDL_VPTR (*arg)(); // made after the reset that precedes each case
        size_t memoryLimit;
        const char *error;
    } cases[] = {
        {"FAKE_ECHO", [] { return idlhost::longVar(1); }, 1 << 20, noString},
        {"FAKE_ECHO", [] { return idlhost::undefinedVar(); }, 1 << 20, noString},
        {"FAKE_RECORDS", [] { return idlhost::stringVar("2"); }, 1 << 20, noNumber},
        {"FAKE_RECORDS", [] { return idlhost::undefinedVar(); }, 1 << 20, noNumber},
        {"FAKE_RECORDS", [] { return idlhost::longVar(0); }, 1 << 20,
         "Array dimensions must be greater than 0."},
        {"FAKE_RECORDS", [] { return idlhost::longVar(3); }, 2 * sizeof(Record),
         "Unable to allocate memory: to make temporary array."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        idlhost::Faults faults;
        faults.memoryLimit = c.memoryLimit;
        idlhost::reset(faults);
        ASSERT_EQ(idlhost::load(FAKE_MODULE_PATH), 1);
        auto out = idlhost::call(c.routine, {c.arg()});
        EXPECT_TRUE(out.abandoned);
        EXPECT_EQ(out.error, c.error);
        EXPECT_EQ(idlhost::messages().back().code, kHostError);
        EXPECT_EQ(idlhost::messages().back().routine, c.routine);
        EXPECT_EQ(idlhost::liveTemporaries(), 0u);
    }
}

TEST_F(StandinHost, StructureRecordsFollowTheCLayout) {
    auto out = idlhost::call("FAKE_RECORDS", {idlhost::doubleVar(3.9)}); // converted as C: 3
    ASSERT_FALSE(out.abandoned) << out.error;
    IDL_VPTR v = out.value;
    EXPECT_EQ(v->type, IDL_TYP_STRUCT);
    EXPECT_EQ(v->flags, IDL_V_TEMP | IDL_V_ARR | IDL_V_STRUCT);
    EXPECT_EQ(v->value.s.arr->n_elts, 3);
    EXPECT_EQ(idlhost::recordSize(v), sizeof(Record));
    EXPECT_EQ(idlhost::tagNames(v), (std::vector<std::string>{"A", "B", "C", "D", "E", "F", "G"}));
    EXPECT_EQ(idlhost::tagOffset(v, "B"), long(offsetof(Record, b)));
    EXPECT_EQ(idlhost::tagOffset(v, "D"), long(offsetof(Record, d)));
    EXPECT_EQ(idlhost::tagOffset(v, "E"), long(offsetof(Record, e)));
    EXPECT_EQ(idlhost::tagOffset(v, "G"), long(offsetof(Record, g)));
    EXPECT_EQ(idlhost::tagOffset(v, "Z"), -1);
    EXPECT_EQ(idlhost::tagType(v, "E"), IDL_TYP_STRING);
    EXPECT_EQ(idlhost::tagType(v, "Z"), -1);
    EXPECT_EQ(idlhost::field<IDL_LONG>(v, 2, "C"), 2);
    EXPECT_EQ(idlhost::field<double>(v, 2, "D"), 0.0);
    EXPECT_EQ(idlhost::fieldText(v, 1, "E"), "rec 1");
    EXPECT_EQ(idlhost::liveTemporaries(), 1u);
    idlhost::release(v);
    EXPECT_EQ(idlhost::liveTemporaries(), 0u);
}

TEST_F(StandinHost, BlockMessageFillsTheRoutineName) {
    int hello = idlhost::messageCode("FAKE_HELLO"), bare = idlhost::messageCode("FAKE_BARE");
    EXPECT_LT(hello, 0);
    EXPECT_LT(bare, 0);
    EXPECT_NE(hello, bare);
    EXPECT_EQ(idlhost::messageCode("FAKE_NONE"), 0);

    idlhost::setEcho(true);
    testing::internal::CaptureStdout();
    auto out = idlhost::call("FAKE_SAY", {});
    std::string printed = testing::internal::GetCapturedStdout();
    idlhost::setEcho(false);
    EXPECT_FALSE(out.abandoned);
    ASSERT_EQ(idlhost::messages().size(), 1u);
    const auto &m = idlhost::messages()[0];
    EXPECT_EQ(m.text, "FAKE_SAY says world -42%");
    EXPECT_EQ(m.routine, "FAKE_SAY");
    EXPECT_EQ(m.code, hello);
    EXPECT_EQ(m.action, IDL_MSG_INFO);
    EXPECT_TRUE(m.fromBlock);
    EXPECT_EQ(printed, "% FAKE_SAY says world -42%\n");
}

TEST_F(StandinHost, VarCopyMovesATemporaryIntoTheArgument) {
    IDL_VPTR arg = idlhost::stringVar("old");
    auto out = idlhost::call("FAKE_SAY", {arg});
    ASSERT_FALSE(out.abandoned) << out.error;
    EXPECT_EQ(idlhost::text(arg), "copied");
    EXPECT_EQ(arg->flags, 0);
    EXPECT_EQ(idlhost::liveTemporaries(), 0u);
}

TEST_F(StandinHost, ExitHandlersRunOnce) {
    idlhost::exitHost();
    idlhost::exitHost();
    EXPECT_EQ(idlhost::texts(), std::vector<std::string>{"exit handler"});
}

} // namespace
