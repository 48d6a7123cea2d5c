// The host's binary interface as the host defines it, written here as
// literal numbers, and our declarations (host/idl_export.h) checked against
// them: every constant the module hands to the host, the calling convention
// and prototypes of what it calls, and the size and field offsets of every
// layout it shares with the host, on 32-bit Windows and on 64-bit Linux. The
// stand-in host acts on values of its own, so a wrong value in our
// declarations fails here whatever the stand-in does.
#include "host/idl_export.h"
#include "module/module.h"

#include "idlhost.h"
#include "pvstub.h"
#ifndef _WIN32
#include "output.h"
#endif

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

constexpr bool k32 = sizeof(void *) == 4;

// The figure for this build: 32-bit Windows or 64-bit Linux.
constexpr size_t on(size_t win32, size_t linux64) {
    // on(12, 16) gives 12 where a pointer has 4 bytes and 16 where it has 8. Pointer width alone
    // decides, so swapped arguments would compile and fail on both platforms.
    return k32 ? win32 : linux64;
}

// The code tells the host which member of the value union to read. With 3 and 4 exchanged, a
// 4-byte integer would be read as a float, and no compiler would object.
TEST(HostFacts, TypeCodes) {
    EXPECT_EQ(IDL_TYP_UNDEF, 0);
    EXPECT_EQ(IDL_TYP_BYTE, 1);
    EXPECT_EQ(IDL_TYP_INT, 2);
    EXPECT_EQ(IDL_TYP_LONG, 3);
    EXPECT_EQ(IDL_TYP_FLOAT, 4);
    EXPECT_EQ(IDL_TYP_DOUBLE, 5);
    EXPECT_EQ(IDL_TYP_COMPLEX, 6);
    EXPECT_EQ(IDL_TYP_STRING, 7);
    EXPECT_EQ(IDL_TYP_STRUCT, 8);
    EXPECT_EQ(IDL_TYP_DCOMPLEX, 9);
    EXPECT_EQ(IDL_TYP_PTR, 10);
    EXPECT_EQ(IDL_TYP_OBJREF, 11);
    EXPECT_EQ(IDL_TYP_UINT, 12);
    EXPECT_EQ(IDL_TYP_ULONG, 13);
    EXPECT_EQ(IDL_TYP_LONG64, 14);
    EXPECT_EQ(IDL_TYP_ULONG64, 15);
}

TEST(HostFacts, VariableFlagsAndDimensions) {
    EXPECT_EQ(IDL_V_CONST, 1);
    EXPECT_EQ(IDL_V_TEMP, 2);
    EXPECT_EQ(IDL_V_ARR, 4);
    EXPECT_EQ(IDL_V_FILE, 8);
    EXPECT_EQ(IDL_V_DYNAMIC, 16);
    EXPECT_EQ(IDL_V_STRUCT, 32);
    // The mask is 44. A plain temporary has flags 2, and 2 & 44 is 0, so it counts as scalar; a
    // temporary array has 6, and 6 & 44 is 4, so it does not.
    EXPECT_EQ(IDL_V_NOT_SCALAR, 4 | 8 | 32);
    // This limit also sizes the dim array checked in ArrayDescriptor: 8 entries of 4 bytes make
    // 32, of 8 bytes 64.
    EXPECT_EQ(IDL_MAX_ARRAY_DIM, 8);
}

TEST(HostFacts, InitialisationCodes) {
    EXPECT_EQ(IDL_ARR_INI_ZERO, 0);
    // Under this code the host leaves the new memory as it finds it, so the caller must fill every
    // element. Exchanged with 0, arrays expected to be zeroed would hold leftovers.
    EXPECT_EQ(IDL_ARR_INI_NOP, 1);
    EXPECT_EQ(IDL_ARR_INI_INDEX, 2);
    EXPECT_EQ(IDL_ARR_INI_TEST, 3);
}

TEST(HostFacts, MessageActionsAndCodes) {
    EXPECT_EQ(IDL_MSG_RET, 0);
    EXPECT_EQ(IDL_MSG_EXIT, 1);
    // With this action IDL_Message does not return: the host jumps back to its interpreter, so
    // statements after the call are not reached and C++ destructors on the way cannot be relied
    // on.
    EXPECT_EQ(IDL_MSG_LONGJMP, 2);
    EXPECT_EQ(IDL_MSG_IO_LONGJMP, 3);
    EXPECT_EQ(IDL_MSG_INFO, 4);
    EXPECT_EQ(IDL_M_GENERIC, -1);
    EXPECT_EQ(IDL_M_NAMED_GENERIC, -2);
}

// ---------------------------------------------------------------- layouts

TEST(HostFacts, ScalarTypes) {
    EXPECT_EQ(sizeof(UCHAR), 1u);
    EXPECT_EQ(sizeof(IDL_INT), 2u);
    EXPECT_EQ(sizeof(IDL_UINT), 2u);
    // Four bytes on both platforms. C's long has 8 on 64-bit Linux, so a declaration through long
    // would pass on Windows and fail there.
    EXPECT_EQ(sizeof(IDL_LONG), 4u);
    EXPECT_EQ(sizeof(IDL_ULONG), 4u);
    EXPECT_EQ(sizeof(IDL_LONG64), 8u);
    EXPECT_EQ(sizeof(IDL_ULONG64), 8u);
    EXPECT_EQ(sizeof(IDL_MEMINT), on(4, 8));
    // Size cannot tell signed from unsigned: the same four bytes 0xFFFFFFFF read as -1 or as
    // 4294967295.
    EXPECT_TRUE(std::is_signed_v<IDL_INT> && std::is_signed_v<IDL_LONG> &&
                std::is_signed_v<IDL_LONG64> && std::is_signed_v<IDL_MEMINT>);
    EXPECT_TRUE(std::is_unsigned_v<IDL_UINT> && std::is_unsigned_v<IDL_ULONG> &&
                std::is_unsigned_v<IDL_ULONG64>);
}

TEST(HostFacts, StringSlotIsLengthTypeAndTextPointer) {
    EXPECT_EQ(sizeof(IDL_STRING), on(12, 16));
    EXPECT_EQ(sizeof(IDL_STRING::slen), 4u);
    EXPECT_EQ(offsetof(IDL_STRING, slen), 0u);
    EXPECT_EQ(offsetof(IDL_STRING, stype), 4u);
    // Offset 8 suits both 4-byte and 8-byte pointers, so only the pointer's own width separates
    // the totals: 8 + 4 is 12, 8 + 8 is 16.
    EXPECT_EQ(offsetof(IDL_STRING, s), 8u);
}

TEST(HostFacts, ArrayDescriptor) {
    EXPECT_EQ(sizeof(IDL_ARRAY), on(72, 128));
    EXPECT_EQ(offsetof(IDL_ARRAY, elt_len), 0u);
    EXPECT_EQ(offsetof(IDL_ARRAY, arr_len), on(4, 8));
    EXPECT_EQ(offsetof(IDL_ARRAY, n_elts), on(8, 16));
    EXPECT_EQ(offsetof(IDL_ARRAY, data), on(12, 24));
    EXPECT_EQ(offsetof(IDL_ARRAY, n_dim), on(16, 32));
    EXPECT_EQ(offsetof(IDL_ARRAY, flags), on(17, 33));
    EXPECT_EQ(offsetof(IDL_ARRAY, file_unit), on(18, 34));
    // The small fields before dim end on a pointer-size boundary: 20 on 32 bits, 40 on 64 bits.
    EXPECT_EQ(offsetof(IDL_ARRAY, dim), on(20, 40));
    EXPECT_EQ(sizeof(IDL_ARRAY::dim), on(32, 64));
    EXPECT_EQ(offsetof(IDL_ARRAY, free_cb), on(52, 104));
    // This field takes 8 bytes on both platforms. On 32 bits data_guard then ends at 68, and
    // 8-byte alignment rounds the whole record up to 72.
    EXPECT_EQ(offsetof(IDL_ARRAY, offset), on(56, 112));
    EXPECT_EQ(offsetof(IDL_ARRAY, data_guard), on(64, 120));
}

TEST(HostFacts, Variable) {
    // Equal on both platforms, hence no on(): the value union starts at 8 and takes 16 bytes,
    // whatever the pointer width.
    EXPECT_EQ(sizeof(IDL_VARIABLE), 24u);
    EXPECT_EQ(offsetof(IDL_VARIABLE, type), 0u);
    EXPECT_EQ(offsetof(IDL_VARIABLE, flags), 1u);
    EXPECT_EQ(offsetof(IDL_VARIABLE, value), 8u);
    EXPECT_EQ(sizeof(IDL_ALLTYPES), 16u);
    EXPECT_EQ(offsetof(IDL_SREF, arr), 0u);
    EXPECT_EQ(offsetof(IDL_SREF, sdef), on(4, 8));
}

TEST(HostFacts, RoutineTableEntry) {
    // The host steps through the table by this size, so a wrong one would spoil every entry after
    // the first. The fields fill it without padding: 4+4+2+2+4+4 is 20, 8+8+2+2+4+8 is 32.
    EXPECT_EQ(sizeof(IDL_SYSFUN_DEF2), on(20, 32));
    EXPECT_EQ(offsetof(IDL_SYSFUN_DEF2, funct_addr), 0u);
    EXPECT_EQ(offsetof(IDL_SYSFUN_DEF2, name), on(4, 8));
    EXPECT_EQ(offsetof(IDL_SYSFUN_DEF2, arg_min), on(8, 16));
    EXPECT_EQ(offsetof(IDL_SYSFUN_DEF2, arg_max), on(10, 18));
    EXPECT_EQ(offsetof(IDL_SYSFUN_DEF2, flags), on(12, 20));
    EXPECT_EQ(offsetof(IDL_SYSFUN_DEF2, extra), on(16, 24));
    EXPECT_EQ(sizeof(IDL_SYSRTN_UNION), sizeof(void *));
    // The argument limits: unsigned 16-bit, so 65535 is the largest maximum.
    EXPECT_TRUE((std::is_same_v<decltype(IDL_SYSFUN_DEF2::arg_min), unsigned short>));
    EXPECT_TRUE((std::is_same_v<decltype(IDL_SYSFUN_DEF2::arg_max), unsigned short>));
    EXPECT_EQ(sizeof(unsigned short), 2u);
    EXPECT_EQ(sizeof(IDL_SYSFUN_DEF2::flags), 4u);
}

TEST(HostFacts, MessageAndTagTableEntries) {
    EXPECT_EQ(sizeof(IDL_MSG_DEF), on(8, 16));
    EXPECT_EQ(offsetof(IDL_MSG_DEF, name), 0u);
    EXPECT_EQ(offsetof(IDL_MSG_DEF, format), on(4, 8));
    // IDL_MakeStruct is given no count, so the host walks the tags at this stride until it meets a
    // null name.
    EXPECT_EQ(sizeof(IDL_STRUCT_TAG_DEF), on(16, 32));
    EXPECT_EQ(offsetof(IDL_STRUCT_TAG_DEF, name), 0u);
    EXPECT_EQ(offsetof(IDL_STRUCT_TAG_DEF, dims), on(4, 8));
    EXPECT_EQ(offsetof(IDL_STRUCT_TAG_DEF, type), on(8, 16));
    EXPECT_EQ(offsetof(IDL_STRUCT_TAG_DEF, flags), on(12, 24));
}

// ---------------------------------------------------------------- calls

// The host's calling convention on 32-bit Windows, cdecl, written here.
#if defined(_WIN32) && !defined(_WIN64)
#define HOST_CC __cdecl
#else
#define HOST_CC
#endif

// Demands identical types, not merely convertible ones: a lost const, another integer type of
// equal size or, on 32-bit Windows, another calling convention gives false.
template <typename Declared, typename Fact> constexpr bool same() {
    return std::is_same_v<Declared, Fact>;
}

TEST(HostFacts, Prototypes) {
    using Exit = void(HOST_CC *)(void);
    EXPECT_TRUE((same<IDL_EXIT_HANDLER_FUNC, Exit>()));
    EXPECT_TRUE((same<IDL_SYSRTN_FUN, IDL_VPTR(HOST_CC *)(int, IDL_VPTR *, char *)>()));
    EXPECT_TRUE((same<IDL_SYSRTN_PRO, void(HOST_CC *)(int, IDL_VPTR *, char *)>()));
    EXPECT_TRUE((same<decltype(&IDL_Load), int(HOST_CC *)(void)>()));

    EXPECT_TRUE((same<decltype(&IDL_MessageDefineBlock),
                      IDL_MSG_BLOCK(HOST_CC *)(const char *, int, IDL_MSG_DEF *)>()));
    EXPECT_TRUE(
        (same<decltype(&IDL_MessageNameToCode), int(HOST_CC *)(IDL_MSG_BLOCK, const char *)>()));
    EXPECT_TRUE((same<decltype(&IDL_Message), void(HOST_CC *)(int, int, ...)>()));
    EXPECT_TRUE(
        (same<decltype(&IDL_MessageFromBlock), void(HOST_CC *)(IDL_MSG_BLOCK, int, int, ...)>()));
    EXPECT_TRUE((same<decltype(&IDL_SysRtnAdd), int(HOST_CC *)(IDL_SYSFUN_DEF2 *, int, int)>()));
    EXPECT_TRUE((same<decltype(&IDL_ExitRegister), void(HOST_CC *)(Exit)>()));

    EXPECT_TRUE((same<decltype(&IDL_VarGetString), char *(HOST_CC *)(IDL_VPTR)>()));
    EXPECT_TRUE((same<decltype(&IDL_LongScalar), IDL_LONG(HOST_CC *)(IDL_VPTR)>()));
    EXPECT_TRUE((same<decltype(&IDL_ULongScalar), IDL_ULONG(HOST_CC *)(IDL_VPTR)>()));
    EXPECT_TRUE((same<decltype(&IDL_DoubleScalar), double(HOST_CC *)(IDL_VPTR)>()));

    EXPECT_TRUE((same<decltype(&IDL_Gettmp), IDL_VPTR(HOST_CC *)(void)>()));
    EXPECT_TRUE((same<decltype(&IDL_GettmpLong), IDL_VPTR(HOST_CC *)(IDL_LONG)>()));
    EXPECT_TRUE((same<decltype(&IDL_GettmpULong), IDL_VPTR(HOST_CC *)(IDL_ULONG)>()));
    EXPECT_TRUE((same<decltype(&IDL_StrToSTRING), IDL_VPTR(HOST_CC *)(const char *)>()));
    // init: an initialisation code; the structure vector's last parameter: the zero flag.
    EXPECT_TRUE((same<decltype(&IDL_MakeTempArray),
                      char *(HOST_CC *)(int, int, IDL_MEMINT *, int, IDL_VPTR *)>()));
    EXPECT_TRUE((same<decltype(&IDL_MakeTempVector),
                      char *(HOST_CC *)(int, IDL_MEMINT, int, IDL_VPTR *)>()));
    EXPECT_TRUE((same<decltype(&IDL_MakeStruct),
                      IDL_StructDefPtr(HOST_CC *)(const char *, IDL_STRUCT_TAG_DEF *)>()));
    EXPECT_TRUE((same<decltype(&IDL_MakeTempStructVector),
                      char *(HOST_CC *)(IDL_StructDefPtr, IDL_MEMINT, IDL_VPTR *, int)>()));
    EXPECT_TRUE((same<decltype(&IDL_StrStore), void(HOST_CC *)(IDL_STRING *, const char *)>()));
    EXPECT_TRUE((same<decltype(&IDL_VarCopy), void(HOST_CC *)(IDL_VPTR, IDL_VPTR)>()));
}

#ifndef _WIN32
// How the host prints a LONG64 scalar (type code 14), the values the module
// returns for signed 64-bit attributes: print right-aligns it in 22
// characters (the format I22); help names its type in 9 and its value as
// print does. The script runner (prorun) prints as the host does.
TEST(HostFacts, ALong64PrintsIn22Characters) {
    IDL_VARIABLE v{};
    v.type = IDL_TYP_LONG64;
    for (auto [value, printed] : {std::pair{IDL_LONG64(5), "                     5"},
                                  std::pair{IDL_LONG64(INT64_MIN), "  -9223372036854775808"}}) {
        v.value.l64 = value;
        EXPECT_EQ(prorun::format(IDL_TYP_LONG64, prorun::Scalar{uint64_t(value), 0, {}}), printed);
        EXPECT_EQ(prorun::describe(&v), std::string("LONG64    = ") + printed);
    }
}
#endif

// The argument limits the module's routine table hands to the host, as the
// host reads them from the table.
TEST(HostFacts, RoutineTableLimits) {
    pvstub::reset();
    idlhost::reset();
    // Fatal, since without a loaded module the comparison below would say nothing about the table.
    ASSERT_EQ(idlhost::load(QORA_MODULE_PATH), 1);
    std::vector<std::string> registered;
    for (const idlhost::Routine &r : idlhost::routines())
        registered.push_back(std::string(r.function ? "function " : "procedure ") + r.name + " " +
                             std::to_string(r.min) + " " + std::to_string(r.max));
    // The order is compared too, functions before procedures. Adding, moving or renaming a
    // routine, or changing a limit, needs the same change here.
    EXPECT_EQ(registered, (std::vector<std::string>{
                              "function TESTFUN 0 65535",
                              "function QORA_ACQUIRE 2 3",
                              "function QORA_LIST 0 0",
                              "function QORA_GET_ATTRIBUTE 2 2",
                              "function QORA_LIST_ATTRIBUTE 1 1",
                              "procedure QORA_VERSION 0 0",
                              "procedure QORA_OPEN 1 1",
                              "procedure QORA_CLOSE 1 1",
                              "procedure QORA_SET_ATTRIBUTE 3 3",
                              "procedure QORA_UNINITIALIZE 0 0",
                          }));
    idlhost::reset();
    pvstub::reset();
}

} // namespace
