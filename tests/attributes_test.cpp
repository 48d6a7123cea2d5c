// QORA_GET_ATTRIBUTE, QORA_SET_ATTRIBUTE and QORA_LIST_ATTRIBUTE: the
// dispatch on the datatype code in both directions, the quiet cases, every
// failure text, and what the host receives.
#include "session.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

const char *const kCamera = "10.0.0.1";
// 2^53 + 1: a 64-bit value that a double cannot hold.
constexpr int64_t kBeyondDouble = (int64_t(1) << 53) + 1;

IDL_VPTR long64(IDL_LONG64 v) {
    IDL_ALLTYPES value{};
    value.l64 = v;
    return idlhost::scalarVar(IDL_TYP_LONG64, value);
}

// A host value as "type value", the float with all its digits.
std::string shown(IDL_VPTR v) {
    std::string value = "?";
    char digits[32];
    switch (v->type) {
    case IDL_TYP_LONG:
        value = std::to_string(v->value.l);
        break;
    case IDL_TYP_ULONG:
        value = std::to_string(v->value.ul);
        break;
    case IDL_TYP_LONG64:
        value = std::to_string(v->value.l64);
        break;
    case IDL_TYP_FLOAT:
        std::snprintf(digits, sizeof digits, "%.9g", double(v->value.f));
        value = digits;
        break;
    case IDL_TYP_STRING:
        value = idlhost::text(v);
        break;
    }
    return std::to_string(v->type) + " " + value;
}

// How a call ended: "error <text>", "none" or the value returned. An error
// must be the module's one generic error message, and nothing else is printed.
std::string outcome(const idlhost::Outcome &out) {
    if (out.abandoned) {
        EXPECT_EQ(idlhost::texts(), Lines{out.error});
        const auto &m = idlhost::messages().back();
        EXPECT_EQ(m.code, IDL_M_GENERIC);
        EXPECT_EQ(m.action, IDL_MSG_LONGJMP);
        return "error " + out.error;
    }
    EXPECT_TRUE(idlhost::texts().empty());
    if (!out.value) return "none";
    std::string s = shown(out.value);
    idlhost::release(out.value);
    return s;
}

class Attributes : public Session {
  protected:
    void SetUp() override {
        Session::SetUp();
        if (HasFatalFailure()) return;
        pvstub::addCamera({.address = kCamera});
        open(kCamera);
    }
    // The camera's attribute "Probe", with a value in every field.
    static void probe(uint32_t datatype, const std::string &category = "/Controls",
                      bool nullCategory = false, const std::string &text = "Freerun") {
        pvstub::Attribute a;
        a.name = "Probe";
        a.datatype = datatype;
        a.category = category;
        a.nullCategory = nullCategory;
        a.text = text;
        a.uint = 4294967295u;
        a.real = 0.1f;
        a.wide = -kBeyondDouble;
        pvstub::setAttribute(0, a);
    }
    static void forget() {
        idlhost::clearMessages();
        pvstub::clearCalls();
    }
    static idlhost::Outcome get(const std::string &name = "Probe") {
        return call("QORA_GET_ATTRIBUTE", {str(kCamera), str(name)});
    }
    static idlhost::Outcome set(IDL_VPTR value, const std::string &name = "Probe") {
        return call("QORA_SET_ATTRIBUTE", {str(kCamera), str(name), value});
    }
};

// ---------------------------------------------------------------- dispatch

// What each datatype code reads and writes; read == nullptr: unsupported.
struct Kind {
    const char *read;    // the library call of a get
    const char *value;   // the host value it returns
    IDL_VPTR (*arg)();   // argument 2 of a set
    const char *written; // the library call of that set
};

const Kind kKinds[] = {
    {},
    {},
    {},
    {"PvAttrStringGet(#1,Probe,128)", "7 Freerun", [] { return idlhost::stringVar("Continuous"); },
     "PvAttrStringSet(#1,Probe,Continuous)"},
    {"PvAttrEnumGet(#1,Probe,128)", "7 Freerun", [] { return idlhost::stringVar("Continuous"); },
     "PvAttrEnumSet(#1,Probe,Continuous)"},
    {"PvAttrUint32Get(#1,Probe)", "13 4294967295", [] { return idlhost::longVar(640); },
     "PvAttrUint32Set(#1,Probe,640)"},
    // The float nearest 0.1, not the double.
    {"PvAttrFloat32Get(#1,Probe)", "4 0.100000001", [] { return idlhost::doubleVar(0.1); },
     "PvAttrFloat32Set(#1,Probe,0.100000001)"},
    {"PvAttrInt64Get(#1,Probe)", "14 -9007199254740993", [] { return long64(kBeyondDouble); },
     "PvAttrInt64Set(#1,Probe,9007199254740993)"},
    {},
};

struct Category {
    const char *what;
    const char *text;
    bool null;
    bool quiet;
};

const Category kCategories[] = {
    {"controls", "/Controls", false, false},
    {"stats", "/Stats", false, true},
    {"stats_prefix", "/Stats/Frames", false, false},
    {"stats_case", "/stats", false, false},
    {"null", "", true, false},
};

class Dispatch : public Attributes,
                 public ::testing::WithParamInterface<std::tuple<uint32_t, Category>> {};

// Every get and set asks PvAttrInfo first. A command or the category "/Stats"
// passes quietly; an unsupported code fails. Where nothing is written,
// argument 2 is a variable the host would refuse to convert.
TEST_P(Dispatch, GetAndSetFollowTheDatatypeCode) {
    const auto &[code, category] = GetParam();
    const Kind &kind = kKinds[code];
    probe(code, category.text, category.null);
    bool quiet = code == ePvDatatypeCommand || category.quiet;
    bool typed = !quiet && kind.read;

    Lines calls{"PvAttrInfo(#1,Probe)"};
    if (typed) calls.push_back(kind.read);
    std::string expected = quiet   ? "3 -1"
                           : typed ? kind.value
                                   : "error QORA_GET_ATTRIBUTE: Unsupported Datatype";
    auto got = get();
    EXPECT_EQ(idlhost::liveTemporaries(), got.value ? 1u : 0u);
    EXPECT_EQ(outcome(got), expected);
    EXPECT_EQ(pvstub::calls(), calls);

    forget();
    calls = {"PvAttrInfo(#1,Probe)"};
    if (typed) calls.push_back(kind.written);
    expected = quiet || typed ? "none" : "error QORA_SET_ATTRIBUTE: Unsupported Datatype";
    EXPECT_EQ(outcome(set(typed ? kind.arg() : idlhost::undefinedVar())), expected);
    EXPECT_EQ(pvstub::calls(), calls);
}

INSTANTIATE_TEST_SUITE_P(CodesAndCategories, Dispatch,
                         ::testing::Combine(::testing::Range(0u, 9u),
                                            ::testing::ValuesIn(kCategories)),
                         [](const auto &info) {
                             return "code" + std::to_string(std::get<0>(info.param)) + "_" +
                                    std::get<1>(info.param).what;
                         });

// ---------------------------------------------------------------- failures

struct Failure {
    const char *what;
    const char *op; // the library operation that fails
    tPvErr result;
    uint32_t datatype; // of "Probe"
    const char *routine;
    const char *error;
};

class Failures : public Attributes, public ::testing::WithParamInterface<Failure> {};

// The information query and the name list print their code, the typed
// operations only their fixed text. A set that fails at the query has an
// argument 2 the host would refuse: it is never converted.
TEST_P(Failures, PrintTheirText) {
    const Failure &f = GetParam();
    probe(f.datatype);
    pvstub::failOp(f.op, f.result);
    std::string routine = f.routine;
    std::vector<IDL_VPTR> args{str(kCamera)};
    if (routine != "QORA_LIST_ATTRIBUTE") args.push_back(str("Probe"));
    if (routine == "QORA_SET_ATTRIBUTE")
        args.push_back(std::string(f.op) == "PvAttrInfo" ? idlhost::undefinedVar()
                                                         : kKinds[f.datatype].arg());
    EXPECT_EQ(outcome(call(routine, args)), std::string("error ") + f.error);
    EXPECT_EQ(pvstub::calls().back().rfind(std::string(f.op) + "(", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Results, Failures,
    ::testing::Values(Failure{"info_missing_get", "PvAttrInfo", ePvErrNotFound, ePvDatatypeUint32,
                              "QORA_GET_ATTRIBUTE", "Attribute Probe does not exist"},
                      Failure{"info_missing_set", "PvAttrInfo", ePvErrNotFound, ePvDatatypeUint32,
                              "QORA_SET_ATTRIBUTE", "Attribute Probe does not exist"},
                      Failure{"info_get", "PvAttrInfo", ePvErrInternalFault, ePvDatatypeUint32,
                              "QORA_GET_ATTRIBUTE", "PvAttrInfo error 2"},
                      Failure{"info_set", "PvAttrInfo", -16, ePvDatatypeFloat32,
                              "QORA_SET_ATTRIBUTE", "PvAttrInfo error -16"},
                      Failure{"string_get", "PvAttrStringGet", ePvErrBufferTooSmall,
                              ePvDatatypeString, "QORA_GET_ATTRIBUTE", "PvAttrStringGet error"},
                      Failure{"enum_get", "PvAttrEnumGet", ePvErrCameraFault, ePvDatatypeEnum,
                              "QORA_GET_ATTRIBUTE", "PvAttrEnumGet error"},
                      Failure{"uint32_get", "PvAttrUint32Get", ePvErrTimeout, ePvDatatypeUint32,
                              "QORA_GET_ATTRIBUTE", "PvAttrUint32Get error"},
                      Failure{"float32_get", "PvAttrFloat32Get", ePvErrUnplugged,
                              ePvDatatypeFloat32, "QORA_GET_ATTRIBUTE", "PvAttrFloat32Get error"},
                      Failure{"string_set", "PvAttrStringSet", ePvErrForbidden, ePvDatatypeString,
                              "QORA_SET_ATTRIBUTE", "PvAttrStringSet error"},
                      Failure{"enum_set", "PvAttrEnumSet", ePvErrOutOfRange, ePvDatatypeEnum,
                              "QORA_SET_ATTRIBUTE", "PvAttrEnumSet error"},
                      Failure{"uint32_set", "PvAttrUint32Set", ePvErrOutOfRange, ePvDatatypeUint32,
                              "QORA_SET_ATTRIBUTE", "PvAttrUint32Set error"},
                      Failure{"float32_set", "PvAttrFloat32Set", -1, ePvDatatypeFloat32,
                              "QORA_SET_ATTRIBUTE", "PvAttrFloat32Set error"},
                      Failure{"int64_get", "PvAttrInt64Get", ePvErrUnavailable, ePvDatatypeInt64,
                              "QORA_GET_ATTRIBUTE", "PvAttrInt64Get error"},
                      Failure{"int64_set", "PvAttrInt64Set", ePvErrForbidden, ePvDatatypeInt64,
                              "QORA_SET_ATTRIBUTE", "PvAttrInt64Set error"},
                      Failure{"list", "PvAttrList", ePvErrBadHandle, ePvDatatypeUint32,
                              "QORA_LIST_ATTRIBUTE", "PvAttrInfo error 3"}),
    [](const auto &info) { return std::string(info.param.what); });

// ---------------------------------------------------------------- 64-bit values

struct Argument {
    const char *what;
    int type;
    IDL_ALLTYPES value;
    const char *sent; // the value the library receives; null: refused before it
};

IDL_ALLTYPES of(auto set) {
    IDL_ALLTYPES v{};
    set(v);
    return v;
}

// Any integer argument reaches a signed 64-bit attribute whole, other
// numbers with their fraction dropped; a value beyond the signed 64-bit
// range is the set's own error, never cut, and the library is not called.
TEST_F(Attributes, A64BitAttributeTakesAnyIntegerWholeAndRefusesWhatDoesNotFit) {
    const Argument kArguments[] = {
        {"byte", IDL_TYP_BYTE, of([](auto &v) { v.c = 200; }), "200"},
        {"int", IDL_TYP_INT, of([](auto &v) { v.i = -5; }), "-5"},
        {"uint", IDL_TYP_UINT, of([](auto &v) { v.ui = 65535; }), "65535"},
        {"long", IDL_TYP_LONG, of([](auto &v) { v.l = INT32_MIN; }), "-2147483648"},
        {"ulong", IDL_TYP_ULONG, of([](auto &v) { v.ul = UINT32_MAX; }), "4294967295"},
        {"long64", IDL_TYP_LONG64, of([](auto &v) { v.l64 = INT64_MIN; }), "-9223372036854775808"},
        {"ulong64", IDL_TYP_ULONG64, of([](auto &v) { v.ul64 = INT64_MAX; }),
         "9223372036854775807"},
        {"ulong64_beyond", IDL_TYP_ULONG64, of([](auto &v) { v.ul64 = uint64_t(INT64_MAX) + 1; }),
         nullptr},
        {"double", IDL_TYP_DOUBLE, of([](auto &v) { v.d = 1e15; }), "1000000000000000"},
        {"double_fraction", IDL_TYP_DOUBLE, of([](auto &v) { v.d = -2.75; }), "-2"},
        {"double_beyond", IDL_TYP_DOUBLE, of([](auto &v) { v.d = 9223372036854775808.0; }),
         nullptr},
        {"float_nan", IDL_TYP_FLOAT, of([](auto &v) { v.f = std::nanf(""); }), nullptr},
    };
    probe(ePvDatatypeInt64);
    for (const Argument &a : kArguments) {
        SCOPED_TRACE(a.what);
        forget();
        auto out = set(idlhost::scalarVar(a.type, a.value));
        Lines calls{"PvAttrInfo(#1,Probe)"};
        if (a.sent) {
            calls.push_back(std::string("PvAttrInt64Set(#1,Probe,") + a.sent + ")");
            EXPECT_EQ(outcome(out), "none");
            auto back = get();
            EXPECT_EQ(outcome(back), std::string("14 ") + a.sent) << "read back";
        } else {
            EXPECT_EQ(outcome(out), "error PvAttrInt64Set error");
        }
        EXPECT_EQ(pvstub::calls("PvAttrInt64Set").size(), a.sent ? 1u : 0u);
        EXPECT_EQ(pvstub::calls().front(), calls.front());
    }

    // A value the attribute's own range refuses: the library's refusal, and
    // the value stays.
    pvstub::Attribute limited = pvstub::attribute(0, "Probe");
    limited.wide = 7;
    limited.wideMin = -1000;
    limited.wideMax = 1000;
    pvstub::setAttribute(0, limited);
    forget();
    EXPECT_EQ(outcome(set(long64(1001))), "error PvAttrInt64Set error");
    EXPECT_EQ(pvstub::calls("PvAttrInt64Set"), (Lines{"PvAttrInt64Set(#1,Probe,1001)"}));
    forget();
    EXPECT_EQ(outcome(get()), "14 7");

    // Listed as every other attribute.
    auto list = call("QORA_LIST_ATTRIBUTE", {str(kCamera)});
    ASSERT_FALSE(list.abandoned) << list.error;
    const auto *names = reinterpret_cast<const IDL_STRING *>(list.value->value.arr->data);
    EXPECT_EQ(idlhost::text(names[list.value->value.arr->n_elts - 1]), "Probe");
    idlhost::release(list.value);
}

// ---------------------------------------------------------------- the rest

// A name no open camera has: -1 or nothing, before any other argument is
// converted (each is one the host would refuse) and without the library.
TEST_F(Attributes, ANameNotOpenReturnsQuietlyWithoutConvertingTheRest) {
    auto undef = [] { return idlhost::undefinedVar(); };
    for (bool closed : {false, true}) {
        SCOPED_TRACE(closed ? "closed" : "never opened");
        std::string name = closed ? kCamera : "10.0.0.9";
        if (closed) call("QORA_CLOSE", {str(kCamera)});
        forget();
        EXPECT_EQ(outcome(call("QORA_GET_ATTRIBUTE", {str(name), undef()})), "3 -1");
        EXPECT_EQ(outcome(call("QORA_SET_ATTRIBUTE", {str(name), undef(), undef()})), "none");
        EXPECT_EQ(outcome(call("QORA_LIST_ATTRIBUTE", {str(name)})), "3 -1");
        EXPECT_TRUE(pvstub::calls().empty());
    }
}

// The name appears as written, cut to the 256-character buffer.
TEST_F(Attributes, AMissingAttributeOfSeveralKilobytesIsNamedCutToFit) {
    const std::string name(6000, 'n');
    const std::string error = "error " + ("Attribute " + name).substr(0, 255);
    EXPECT_EQ(outcome(get(name)), error);
    forget();
    EXPECT_EQ(outcome(set(idlhost::undefinedVar(), name)), error);
}

// A value that fits arrives whole; a longer one either fails with the fixed
// text or arrives as a terminated prefix of at most 128 characters.
TEST_F(Attributes, TextValuesReachTheHostTerminated) {
    for (uint32_t code : {uint32_t(ePvDatatypeString), uint32_t(ePvDatatypeEnum)}) {
        for (size_t length : {127u, 128u, 200u}) {
            SCOPED_TRACE(std::to_string(code) + " " + std::to_string(length));
            std::string value;
            for (size_t i = 0; i < length; i++)
                value += char('a' + i % 26);
            probe(code, "/Controls", false, value);
            forget();
            auto out = get();
            if (out.abandoned) {
                EXPECT_GE(length, 128u);
                EXPECT_EQ(out.error, code == ePvDatatypeString ? "PvAttrStringGet error"
                                                               : "PvAttrEnumGet error");
                continue;
            }
            std::string read = idlhost::text(out.value);
            idlhost::release(out.value);
            if (length < 128) {
                EXPECT_EQ(read, value);
            }
            EXPECT_LE(read.size(), 128u);
            EXPECT_EQ(value.compare(0, read.size(), read), 0);
        }
    }
}

// Element i is the library's i-th name: no sorting, no merging, no dropping.
TEST_F(Attributes, ListingKeepsTheLibrarysOrderAndLength) {
    const Lines names{"Zeta", "Alpha", "Zeta", "", "Mid"};
    pvstub::setAttributeNames(0, names);
    auto out = call("QORA_LIST_ATTRIBUTE", {str(kCamera)});
    ASSERT_FALSE(out.abandoned) << out.error;
    EXPECT_TRUE(texts().empty());
    EXPECT_EQ(pvstub::calls(), (Lines{"PvAttrList(#1)"}));
    ASSERT_EQ(out.value->type, IDL_TYP_STRING);
    ASSERT_TRUE(out.value->flags & IDL_V_ARR);
    const IDL_ARRAY *arr = out.value->value.arr;
    ASSERT_EQ(arr->n_elts, IDL_MEMINT(names.size()));
    const auto *elements = reinterpret_cast<const IDL_STRING *>(arr->data);
    Lines listed;
    for (IDL_MEMINT i = 0; i < arr->n_elts; i++)
        listed.push_back(idlhost::text(elements[i]));
    EXPECT_EQ(listed, names);
    idlhost::release(out.value);
}

} // namespace
