// Checks of the stand-in host on its own, driven through a tiny fake module.
#include "idlhost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

using idlhost::kHostError;

// Gives each test a freshly loaded module and an empty message log. Host state is global and
// reached through free functions, so it is reset on both sides of a test; otherwise messages,
// temporaries or faults would carry over into the next one.
class StandinHost : public ::testing::Test {
  protected:
    void SetUp() override {
        idlhost::reset();
        // A fatal failure here makes gtest skip the test body, so no test runs against a module
        // that did not load.
        ASSERT_EQ(idlhost::load(FAKE_MODULE_PATH), 1);
        // Loading logs "fake loaded". Dropping it lets tests treat messages()[0] as the first
        // message of their own call.
        idlhost::clearMessages();
    }
    void TearDown() override { idlhost::reset(); }
};

// The layout a C compiler gives the fake module's record.
struct Record {
    // The mixed field sizes force padding: b needs two-byte alignment, so it sits at offset 2
    // rather than 1, and the lone byte g at the end leaves tail padding that sizeof(Record)
    // includes. Field order and types must match the module's record, or the offset checks fail.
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
    // -1 means the file could not be opened; a module that loads but is refused gives 0, as the
    // fault test below expects.
    EXPECT_EQ(idlhost::load("/nonexistent/fake_module.so"), -1);
    // The second round shows that reset really starts over: still seven routines and one exit
    // handler, not fourteen and two.
    for (int round = 0; round < 2; ++round) {
        idlhost::reset();
        ASSERT_EQ(idlhost::load(FAKE_MODULE_PATH), 1);
        ASSERT_EQ(idlhost::texts(), std::vector<std::string>{"fake loaded"});
        // The load message is issued while no routine is running, so it carries an empty name.
        EXPECT_EQ(idlhost::messages()[0].routine, "");
        auto all = idlhost::routines();
        ASSERT_EQ(all.size(), 7u);
        EXPECT_EQ(all[0].name, "FAKE_BOOM");
        EXPECT_TRUE(all[0].function);
        EXPECT_EQ(all[6].name, "FAKE_SAY");
        EXPECT_FALSE(all[6].function);
        // This maximum of one argument is what the argument count test exceeds by passing two.
        EXPECT_EQ(all[6].max, 1u);
        EXPECT_EQ(idlhost::exitHandlerCount(), 1);
    }
    idlhost::reset();
}

TEST(StandinHostLoad, FaultsRefuseBlockAndRegistration) {
    // Each object switches on one fault, so a failed load can be traced to a single refused step.
    idlhost::Faults noBlock, noFunctions, noProcedures;
    noBlock.noBlock = true;
    noFunctions.failFunctions = true;
    noProcedures.failProcedures = true;
    for (const auto &faults : {noBlock, noFunctions, noProcedures}) {
        idlhost::reset(faults);
        EXPECT_EQ(idlhost::load(FAKE_MODULE_PATH), 0);
        // A refused load must leave no exit handler behind, whichever step was refused.
        EXPECT_EQ(idlhost::exitHandlerCount(), 0);
    }
    // This test does not use the fixture, so it has to clear the last injected fault itself.
    idlhost::reset();
}

TEST_F(StandinHost, ArgumentCountIsCheckedBeforeDispatch) {
    auto out = idlhost::call("FAKE_SAY", {idlhost::undefinedVar(), idlhost::undefinedVar()});
    EXPECT_TRUE(out.found);
    EXPECT_TRUE(out.abandoned);
    EXPECT_EQ(out.error, "FAKE_SAY: Incorrect number of arguments.");
    ASSERT_EQ(idlhost::messages().size(), 1u); // the routine's own message never came
    EXPECT_EQ(idlhost::messages()[0].code, kHostError);
    // The long jump is how the error leaves the call, which is why the outcome is marked
    // abandoned.
    EXPECT_EQ(idlhost::messages()[0].action, IDL_MSG_LONGJMP);

    // No arguments is too few for this routine, so the lower bound is checked as well as the
    // upper. An unknown name, by contrast, is reported through found.
    EXPECT_TRUE(idlhost::call("FAKE_RECORDS", {}).abandoned);
    EXPECT_FALSE(idlhost::call("NO_SUCH_ROUTINE", {}).found);
}

TEST_F(StandinHost, ErrorAbandonsTheCallAndFreesItsTemporaries) {
    IDL_VPTR before = IDL_GettmpLong(7); // not the call's: must survive it
    auto out = idlhost::call("FAKE_BOOM", {});
    EXPECT_TRUE(out.abandoned);
    EXPECT_EQ(out.error, "boom");
    // The jump skips the routine's return, so there is no value to release.
    EXPECT_EQ(out.value, nullptr);
    EXPECT_EQ(idlhost::texts(), std::vector<std::string>{"boom"});
    EXPECT_EQ(idlhost::messages()[0].routine, "FAKE_BOOM");
    // The one left is the temporary made before the call; a count of 2 or more would mean the
    // abandoned call leaked.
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
        // In bytes. 1 << 20 is ample for the small cases, while the last row allows two records
        // and asks for three, so making the array fails.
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
        // The reset that installs the limit also discards the module loaded by SetUp, hence the
        // second load.
        idlhost::reset(faults);
        ASSERT_EQ(idlhost::load(FAKE_MODULE_PATH), 1);
        auto out = idlhost::call(c.routine, {c.arg()});
        EXPECT_TRUE(out.abandoned);
        EXPECT_EQ(out.error, c.error);
        // The log is not cleared after this load, so "fake loaded" is still at the front and the
        // error has to be read from the back.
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
    // Compared as a whole rather than bit by bit, so an unexpected extra flag fails too.
    EXPECT_EQ(v->flags, IDL_V_TEMP | IDL_V_ARR | IDL_V_STRUCT);
    EXPECT_EQ(v->value.s.arr->n_elts, 3);
    EXPECT_EQ(idlhost::recordSize(v), sizeof(Record));
    EXPECT_EQ(idlhost::tagNames(v), (std::vector<std::string>{"A", "B", "C", "D", "E", "F", "G"}));
    // The cast to long gives both sides a signed type; tagOffset needs one because it answers -1
    // for an unknown tag.
    EXPECT_EQ(idlhost::tagOffset(v, "B"), long(offsetof(Record, b)));
    EXPECT_EQ(idlhost::tagOffset(v, "D"), long(offsetof(Record, d)));
    EXPECT_EQ(idlhost::tagOffset(v, "E"), long(offsetof(Record, e)));
    EXPECT_EQ(idlhost::tagOffset(v, "G"), long(offsetof(Record, g)));
    EXPECT_EQ(idlhost::tagOffset(v, "Z"), -1);
    EXPECT_EQ(idlhost::tagType(v, "E"), IDL_TYP_STRING);
    EXPECT_EQ(idlhost::tagType(v, "Z"), -1);
    // Records count from 0 and C holds the record's own index, so the third record reads 2. E is
    // built from the same index, giving "rec 1" for the second.
    EXPECT_EQ(idlhost::field<IDL_LONG>(v, 2, "C"), 2);
    EXPECT_EQ(idlhost::field<double>(v, 2, "D"), 0.0);
    EXPECT_EQ(idlhost::fieldText(v, 1, "E"), "rec 1");
    // An array counts as one temporary however many records it holds, and one release frees it
    // with its strings.
    EXPECT_EQ(idlhost::liveTemporaries(), 1u);
    idlhost::release(v);
    EXPECT_EQ(idlhost::liveTemporaries(), 0u);
}

// ---------------------------------------------------------------- what the host initialises

// The host's numbers, written here: type codes 2 (16-bit integer), 3 (32-bit
// integer) and 7 (string); initialisation codes 0 (zero), 1 (leave the data
// as it is), 2 (each element its index) and 3 (only test that the array can
// be made).
constexpr int kInt = 2, kLong = 3, kString = 7;
constexpr int kZero = 0, kLeave = 1, kIndex = 2, kTest = 3;

// Asks the module for n elements of the given type; array picks IDL_MakeTempArray over
// IDL_MakeTempVector. When the call is not abandoned, the caller must release the returned value.
idlhost::Outcome make(int type, IDL_LONG n, int init, bool array) {
    return idlhost::call("FAKE_MAKE", {idlhost::longVar(type), idlhost::longVar(n),
                                       idlhost::longVar(init), idlhost::longVar(array)});
}

// Nothing checks T against the variable's type code, so the caller must pair them: IDL_INT with
// kInt, IDL_LONG with kLong, IDL_STRING with kString.
template <typename T> const T *elements(IDL_VPTR v) {
    return reinterpret_cast<const T *>(v->value.arr->data);
}

// Scans all arr_len bytes of the data. This is stricter than testing elements for zero: an
// IDL_LONG of 1 is non-zero, yet it contains zero bytes and makes this return true.
bool anyZeroByte(IDL_VPTR v) {
    const UCHAR *data = v->value.arr->data;
    return std::find(data, data + v->value.arr->arr_len, 0) != data + v->value.arr->arr_len;
}

TEST_F(StandinHost, ArraysAreInitialisedAsTheCodeAsks) {
    for (bool array : {false, true}) {
        SCOPED_TRACE(array ? "IDL_MakeTempArray" : "IDL_MakeTempVector");
        auto zeroed = make(kLong, 5, kZero, array);
        ASSERT_FALSE(zeroed.abandoned) << zeroed.error;
        EXPECT_EQ(zeroed.value->type, kLong);
        EXPECT_EQ(zeroed.value->value.arr->n_elts, 5);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(elements<IDL_LONG>(zeroed.value)[i], 0);

        // Left as it is: never zero, in any byte.
        auto left = make(kLong, 5, kLeave, array);
        ASSERT_FALSE(left.abandoned) << left.error;
        EXPECT_FALSE(anyZeroByte(left.value));

        // 300 elements take the index past 255, so a fill that wrote only the low byte would be
        // caught.
        auto index = make(kInt, 300, kIndex, array);
        ASSERT_FALSE(index.abandoned) << index.error;
        for (int i = 0; i < 300; ++i)
            EXPECT_EQ(elements<IDL_INT>(index.value)[i], i);

        // A test makes nothing: the routine's -1 is the only temporary.
        auto test = make(kInt, 5, kTest, array);
        ASSERT_FALSE(test.abandoned) << test.error;
        EXPECT_EQ(test.value->value.l, -1);
        // The four are zeroed, left, index and test; the previous round released its own.
        EXPECT_EQ(idlhost::liveTemporaries(), 4u);

        // 4 is the first code past the known range of 0 to 3.
        auto bad = make(kInt, 5, 4, array);
        EXPECT_TRUE(bad.abandoned);
        EXPECT_EQ(bad.error, "Invalid array initialisation code.");
        // The list copies the outcomes, but each copy points to the same variable, so every value
        // is still released exactly once.
        for (const auto &out : {zeroed, left, index, test})
            idlhost::release(out.value);
        EXPECT_EQ(idlhost::liveTemporaries(), 0u);
    }
}

// A string vector that is not zeroed holds no empty slot: its slots read as
// uninitialised, and freeing one is fatal.
TEST_F(StandinHost, StringSlotsLeftAsTheyAreCannotBeUsed) {
    auto zeroed = make(kString, 2, kZero, false);
    ASSERT_FALSE(zeroed.abandoned) << zeroed.error;
    EXPECT_EQ(idlhost::text(elements<IDL_STRING>(zeroed.value)[1]), "");
    idlhost::release(zeroed.value);

    auto left = make(kString, 2, kLeave, false);
    ASSERT_FALSE(left.abandoned) << left.error;
    EXPECT_FALSE(anyZeroByte(left.value));
    // The host recognises the fill pattern and returns this marker instead of following the slot's
    // pointer.
    EXPECT_EQ(idlhost::text(elements<IDL_STRING>(left.value)[1]), "(uninitialised string slot)");
#if GTEST_HAS_DEATH_TEST && !defined(_WIN32)
    EXPECT_DEATH(idlhost::release(left.value), "freeing a string slot that was never initialised");
#endif
    // The death test runs its statement in a child process, so the vector is still live here.
    // All-zero slots count as empty strings, which makes the release legal.
    std::memset(left.value->value.arr->data, 0, size_t(left.value->value.arr->arr_len));
    idlhost::release(left.value);

    EXPECT_TRUE(make(kString, 2, kIndex, false).abandoned); // not modelled
}

TEST_F(StandinHost, RecordsAreZeroedOnlyWhenAsked) {
    // Always two records. Mode 0 has the module fill the fields, 1 stores into a string slot as it
    // came, and 2 leaves the records untouched.
    auto records = [](IDL_LONG zero, IDL_LONG mode) {
        return idlhost::call("FAKE_RECORDS",
                             {idlhost::longVar(2), idlhost::longVar(zero), idlhost::longVar(mode)});
    };
    // Not zeroed, left as they are: every field holds the poison.
    auto left = records(0, 2);
    ASSERT_FALSE(left.abandoned) << left.error;
    EXPECT_NE(idlhost::field<IDL_LONG>(left.value, 1, "C"), 0);
    EXPECT_NE(idlhost::field<UCHAR>(left.value, 1, "G"), 0);
    EXPECT_EQ(idlhost::fieldText(left.value, 1, "E"), "(uninitialised string slot)");
    // Record 1 and its neighbour both hold unusable string slots, so the data must be zeroed
    // before the release.
    std::memset(left.value->value.s.arr->data, 0, size_t(left.value->value.s.arr->arr_len));
    idlhost::release(left.value);

    // Not zeroed but initialised by the module field by field: the host frees them as usual.
    auto careful = records(0, 0);
    ASSERT_FALSE(careful.abandoned) << careful.error;
    EXPECT_EQ(idlhost::field<IDL_LONG>(careful.value, 1, "C"), 1);
    EXPECT_EQ(idlhost::fieldText(careful.value, 1, "E"), "rec 1");
    idlhost::release(careful.value);

    // Zeroed: any non-zero value of the flag.
    auto zeroed = records(7, 2);
    ASSERT_FALSE(zeroed.abandoned) << zeroed.error;
    // Mode 2 leaves the fields alone, so this zero comes from the host; a record filled by the
    // module would read 1 here.
    EXPECT_EQ(idlhost::field<IDL_LONG>(zeroed.value, 1, "C"), 0);
    EXPECT_EQ(idlhost::fieldText(zeroed.value, 1, "E"), "");
    idlhost::release(zeroed.value);

#if GTEST_HAS_DEATH_TEST && !defined(_WIN32)
    // Storing into a slot as it came frees a wild pointer.
    EXPECT_DEATH(records(0, 1), "storing into a string slot that was never initialised");
#endif
    EXPECT_EQ(idlhost::liveTemporaries(), 0u);
}

#if GTEST_HAS_DEATH_TEST && !defined(_WIN32)
TEST_F(StandinHost, FunctionThatReturnsNoVariableIsFatal) {
    EXPECT_DEATH(idlhost::call("FAKE_NOTHING", {}), "FAKE_NOTHING returned no variable");
}
#endif

TEST_F(StandinHost, FreshTemporaryValueIsNotZeroed) {
    auto out = idlhost::call("FAKE_FRESH", {});
    ASSERT_FALSE(out.abandoned) << out.error;
    EXPECT_EQ(out.value->type, kLong);
    // A routine that forgets to set its result therefore returns a visibly wrong number rather
    // than a plausible 0.
    EXPECT_NE(out.value->value.l, 0);
    idlhost::release(out.value);
}

// As the host prints them: "%N" is the routine's name and ": "; the generic
// message (code -1, "%s") has no name, the named one (code -2, "%N%s") has it.
TEST_F(StandinHost, MessagesPrintAsTheHostPrintsThem) {
    // Codes of the module's own messages are negative and distinct; 0 is kept for names that are
    // not in its block.
    int hello = idlhost::messageCode("FAKE_HELLO"), bare = idlhost::messageCode("FAKE_BARE");
    EXPECT_LT(hello, 0);
    EXPECT_LT(bare, 0);
    EXPECT_NE(hello, bare);
    EXPECT_EQ(idlhost::messageCode("FAKE_NONE"), 0);

    // Echo is on only around the call, so the captured text holds nothing but that call's
    // messages.
    idlhost::setEcho(true);
    testing::internal::CaptureStdout();
    auto out = idlhost::call("FAKE_SAY", {});
    std::string printed = testing::internal::GetCapturedStdout();
    idlhost::setEcho(false);
    EXPECT_FALSE(out.abandoned);
    ASSERT_EQ(idlhost::messages().size(), 3u);
    const auto &m = idlhost::messages()[0];
    // The two spaces are expected: "%N" supplies "FAKE_SAY: " with its own space, and the message
    // text adds another.
    EXPECT_EQ(m.text, "FAKE_SAY:  says world -42%");
    EXPECT_EQ(m.routine, "FAKE_SAY");
    EXPECT_EQ(m.code, hello);
    EXPECT_EQ(m.action, 4);
    EXPECT_TRUE(m.fromBlock);
    EXPECT_EQ(idlhost::messages()[1].code, -1);
    EXPECT_EQ(idlhost::messages()[2].code, -2);
    EXPECT_EQ(idlhost::texts()[1], "plain");
    EXPECT_EQ(idlhost::texts()[2], "FAKE_SAY: named");
    // On output each message gets a leading "% " and a newline, which are not part of the logged
    // text.
    EXPECT_EQ(printed, "% FAKE_SAY:  says world -42%\n% plain\n% FAKE_SAY: named\n");

    // The stand-in's own errors name the routine.
    idlhost::setEcho(true);
    testing::internal::CaptureStdout();
    idlhost::call("FAKE_ECHO", {idlhost::longVar(1)});
    printed = testing::internal::GetCapturedStdout();
    idlhost::setEcho(false);
    EXPECT_EQ(printed, "% FAKE_ECHO: String expression required in this context.\n");
}

TEST_F(StandinHost, VarCopyMovesATemporaryIntoTheArgument) {
    IDL_VPTR arg = idlhost::stringVar("old");
    auto out = idlhost::call("FAKE_SAY", {arg});
    ASSERT_FALSE(out.abandoned) << out.error;
    EXPECT_EQ(idlhost::text(arg), "copied");
    // The variable ends up without the temporary's flag: it took over the string, and no temporary
    // is left to release.
    EXPECT_EQ(arg->flags, 0);
    EXPECT_EQ(idlhost::liveTemporaries(), 0u);
}

TEST_F(StandinHost, ExitHandlersRunOnce) {
    idlhost::exitHost();
    // The second call must add nothing; running the handler again would log a second "exit
    // handler".
    idlhost::exitHost();
    EXPECT_EQ(idlhost::texts(), std::vector<std::string>{"exit handler"});
}

} // namespace
