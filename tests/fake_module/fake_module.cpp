// A tiny module for testing the stand-in host on its own: a few routines that
// exercise messages, temporaries, structures and argument copies.
#include "host/idl_export.h"

#ifdef _WIN32
#define FAKE_EXPORT extern "C" __declspec(dllexport)
#else
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

IDL_MSG_BLOCK block = nullptr;

IDL_MSG_DEF messages[] = {
    {"FAKE_HELLO", "%N says %s %d%u%%"},
    {"FAKE_BARE", "nothing to fill"},
};

// FAKE_BOOM(): takes two temporaries, then fails.
IDL_VPTR IDL_CDECL fakeBoom(int, IDL_VPTR *, char *) {
    IDL_VPTR v = IDL_GettmpLong(1);
    IDL_MEMINT dims[2] = {3, 4};
    IDL_VPTR arr = nullptr;
    IDL_MakeTempArray(IDL_TYP_INT, 2, dims, IDL_ARR_INI_ZERO, &arr);
    IDL_Message(IDL_M_GENERIC, IDL_MSG_LONGJMP, "boom");
    IDL_Message(IDL_M_GENERIC, IDL_MSG_INFO, "after boom");
    return v;
}

// Records of every tag type; FAKE_RECORDS fills record i with i and "rec i".
struct Record {
    UCHAR a;
    IDL_INT b;
    IDL_LONG c;
    double d;
    IDL_STRING e;
    float f;
    UCHAR g;
};
IDL_STRUCT_TAG_DEF recordTags[] = {
    {"A", nullptr, reinterpret_cast<void *>(IDL_TYP_BYTE), 0},
    {"B", nullptr, reinterpret_cast<void *>(IDL_TYP_INT), 0},
    {"C", nullptr, reinterpret_cast<void *>(IDL_TYP_LONG), 0},
    {"D", nullptr, reinterpret_cast<void *>(IDL_TYP_DOUBLE), 0},
    {"E", nullptr, reinterpret_cast<void *>(IDL_TYP_STRING), 0},
    {"F", nullptr, reinterpret_cast<void *>(IDL_TYP_FLOAT), 0},
    {"G", nullptr, reinterpret_cast<void *>(IDL_TYP_BYTE), 0},
    {nullptr, nullptr, nullptr, 0},
};

// FAKE_RECORDS(n, zero, mode): the records asked for with the zero flag given
// (default 1). Records not zeroed are first initialised field by field, as a
// module must, in mode 0 (the default); mode 1 stores into them as they come,
// mode 2 leaves them as they come.
IDL_VPTR IDL_CDECL fakeRecords(int argc, IDL_VPTR *argv, char *) {
    IDL_LONG n = IDL_LongScalar(argv[0]);
    int zero = argc > 1 ? IDL_LongScalar(argv[1]) : 1;
    IDL_LONG mode = argc > 2 ? IDL_LongScalar(argv[2]) : 0;
    IDL_StructDefPtr def = IDL_MakeStruct(nullptr, recordTags);
    IDL_VPTR v = nullptr;
    auto *records = reinterpret_cast<Record *>(IDL_MakeTempStructVector(def, n, &v, zero));
    for (IDL_LONG i = 0; i < n && mode != 2; ++i) {
        if (!zero && mode == 0) records[i] = Record{};
        char text[16] = "rec ";
        text[4] = char('0' + i % 10);
        records[i].c = i;
        IDL_StrStore(&records[i].e, text);
        IDL_StrStore(&records[i].e, text); // the first copy is replaced, not leaked
    }
    return v;
}

// FAKE_MAKE(type, n, init, array): a vector of n elements made with the given
// initialisation code, by IDL_MakeTempArray when `array` is non-zero, else by
// IDL_MakeTempVector; the long integer -1 when no value comes back.
IDL_VPTR IDL_CDECL fakeMake(int, IDL_VPTR *argv, char *) {
    int type = IDL_LongScalar(argv[0]);
    IDL_MEMINT n = IDL_LongScalar(argv[1]);
    int init = IDL_LongScalar(argv[2]);
    IDL_VPTR v = nullptr;
    char *data = IDL_LongScalar(argv[3]) ? IDL_MakeTempArray(type, 1, &n, init, &v)
                                         : IDL_MakeTempVector(type, n, init, &v);
    return data && v ? v : IDL_GettmpLong(-1);
}

// FAKE_FRESH(): a fresh temporary made a long integer, its value not set.
IDL_VPTR IDL_CDECL fakeFresh(int, IDL_VPTR *, char *) {
    IDL_VPTR v = IDL_Gettmp();
    v->type = IDL_TYP_LONG;
    return v;
}

// FAKE_NOTHING(): a function that returns no variable at all.
IDL_VPTR IDL_CDECL fakeNothing(int, IDL_VPTR *, char *) {
    return nullptr;
}

// FAKE_ECHO(s): the argument's text as a new string.
IDL_VPTR IDL_CDECL fakeEcho(int, IDL_VPTR *argv, char *) {
    return IDL_StrToSTRING(IDL_VarGetString(argv[0]));
}

// FAKE_SAY [, var]: a block message and the host's two generic ones; with an
// argument, copies "copied" into it.
void IDL_CDECL fakeSay(int argc, IDL_VPTR *argv, char *) {
    IDL_MessageFromBlock(block, IDL_MessageNameToCode(block, "FAKE_HELLO"), IDL_MSG_INFO, "world",
                         -4, 2u);
    IDL_Message(IDL_M_GENERIC, IDL_MSG_INFO, "plain");
    IDL_Message(IDL_M_NAMED_GENERIC, IDL_MSG_INFO, "named");
    if (argc > 0) IDL_VarCopy(IDL_StrToSTRING("copied"), argv[0]);
}

IDL_SYSFUN_DEF2 functions[] = {
    {{.fun = fakeBoom}, "FAKE_BOOM", 0, 0, 0, nullptr},
    {{.fun = fakeRecords}, "FAKE_RECORDS", 1, 3, 0, nullptr},
    {{.fun = fakeEcho}, "FAKE_ECHO", 1, 1, 0, nullptr},
    {{.fun = fakeMake}, "FAKE_MAKE", 4, 4, 0, nullptr},
    {{.fun = fakeFresh}, "FAKE_FRESH", 0, 0, 0, nullptr},
    {{.fun = fakeNothing}, "FAKE_NOTHING", 0, 0, 0, nullptr},
};
IDL_SYSFUN_DEF2 procedures[] = {
    {{.pro = fakeSay}, "FAKE_SAY", 0, 1, 0, nullptr},
};

void IDL_CDECL atExit() {
    IDL_Message(IDL_M_GENERIC, IDL_MSG_INFO, "exit handler");
}

} // namespace

FAKE_EXPORT int IDL_CDECL IDL_Load(void) {
    block = IDL_MessageDefineBlock("FAKE", 2, messages);
    if (!block) return 0;
    if (!IDL_SysRtnAdd(functions, 1, 6) || !IDL_SysRtnAdd(procedures, 0, 1)) return 0;
    IDL_ExitRegister(atExit);
    IDL_Message(IDL_M_GENERIC, IDL_MSG_INFO, "fake loaded");
    return 1;
}
