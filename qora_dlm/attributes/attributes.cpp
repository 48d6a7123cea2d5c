// QORA_GET_ATTRIBUTE, QORA_SET_ATTRIBUTE and QORA_LIST_ATTRIBUTE: typed access
// to a camera's named attributes. The caller never states a type: the
// attribute's datatype code, asked afresh before every read and write, picks
// both the library operation and the host conversion.
#include "camera/int64.h"
#include "camera/pvapi.h"
#include "cameras/pool.h"
#include "host/report.h"
#include "module/module.h"

#include <cstdint>
#include <cstring>

static constexpr uint32_t kValueChars = 128; // value buffer size given to the library

// ---------------------------------------------------------------- typed operations

// Strings and enumerations travel as text. The value is always terminated
// before it reaches the host, whatever the library wrote.
template <tPvErr(PVDECL *get)(tPvHandle, const char *, char *, uint32_t, uint32_t *)>
static tPvErr getText(tPvHandle camera, const char *name, IDL_VPTR *value) {
    char text[kValueChars + 1];
    tPvErr err = get(camera, name, text, kValueChars, nullptr);
    if (err != ePvErrSuccess) return err;
    text[kValueChars] = 0;
    *value = IDL_StrToSTRING(text);
    return err;
}

static tPvErr getUint32(tPvHandle camera, const char *name, IDL_VPTR *value) {
    uint32_t number = 0;
    tPvErr err = PvAttrUint32Get(camera, name, &number);
    if (err == ePvErrSuccess) *value = IDL_GettmpULong(number);
    return err;
}

// A host float (type code 4), not widened to double.
static tPvErr getFloat32(tPvHandle camera, const char *name, IDL_VPTR *value) {
    float number = 0;
    tPvErr err = PvAttrFloat32Get(camera, name, &number);
    if (err != ePvErrSuccess) return err;
    *value = IDL_Gettmp();
    (*value)->type = IDL_TYP_FLOAT;
    (*value)->value.f = number;
    return err;
}

// A host LONG64 (type code 14), set in a fresh temporary as the float is.
static tPvErr getInt64(tPvHandle camera, const char *name, IDL_VPTR *value) {
    int64_t number = 0;
    tPvErr err = int64Getter()(camera, name, &number);
    if (err != ePvErrSuccess) return err;
    *value = IDL_Gettmp();
    (*value)->type = IDL_TYP_LONG64;
    (*value)->value.l64 = number;
    return err;
}

template <tPvErr(PVDECL *set)(tPvHandle, const char *, const char *)>
static tPvErr setText(tPvHandle camera, const char *name, IDL_VPTR value) {
    return set(camera, name, IDL_VarGetString(value));
}

static tPvErr setUint32(tPvHandle camera, const char *name, IDL_VPTR value) {
    return PvAttrUint32Set(camera, name, IDL_ULongScalar(value));
}

static tPvErr setFloat32(tPvHandle camera, const char *name, IDL_VPTR value) {
    return PvAttrFloat32Set(camera, name, float(IDL_DoubleScalar(value)));
}

// The signed 64-bit value of argument 2: an integer scalar of any kind
// exactly, anything else by the host's conversion to double, its fraction
// dropped as the host drops it. False for a value outside the signed 64-bit
// range, which is refused rather than cut.
static bool int64Argument(IDL_VPTR v, int64_t *number) {
    if (!(v->flags & IDL_V_NOT_SCALAR)) {
        switch (v->type) {
        case IDL_TYP_BYTE:
            *number = v->value.c;
            return true;
        case IDL_TYP_INT:
            *number = v->value.i;
            return true;
        case IDL_TYP_UINT:
            *number = v->value.ui;
            return true;
        case IDL_TYP_LONG:
            *number = v->value.l;
            return true;
        case IDL_TYP_ULONG:
            *number = v->value.ul;
            return true;
        case IDL_TYP_LONG64:
            *number = v->value.l64;
            return true;
        case IDL_TYP_ULONG64:
            if (v->value.ul64 > uint64_t(INT64_MAX)) return false;
            *number = int64_t(v->value.ul64);
            return true;
        }
    }
    double real = IDL_DoubleScalar(v);
    // -2^63 <= real < 2^63, which NaN fails too.
    if (!(real >= -9223372036854775808.0 && real < 9223372036854775808.0)) return false;
    *number = int64_t(real);
    return true;
}

static tPvErr setInt64(tPvHandle camera, const char *name, IDL_VPTR value) {
    int64_t number = 0;
    if (!int64Argument(value, &number)) return ePvErrOutOfRange;
    return int64Setter()(camera, name, number);
}

static bool int64Present() {
    return int64Getter() && int64Setter();
}

// One row per supported datatype: how to read it, how to write it, and the
// fixed texts of a failure in each direction.
struct Datatype {
    uint32_t code;
    tPvErr (*get)(tPvHandle, const char *, IDL_VPTR *);
    tPvErr (*set)(tPvHandle, const char *, IDL_VPTR);
    const char *getError;
    const char *setError;
    bool (*present)(); // whether this library has the operations; null: always
};

static const Datatype datatypes[] = {
    {ePvDatatypeString, getText<PvAttrStringGet>, setText<PvAttrStringSet>, "PvAttrStringGet error",
     "PvAttrStringSet error", nullptr},
    {ePvDatatypeEnum, getText<PvAttrEnumGet>, setText<PvAttrEnumSet>, "PvAttrEnumGet error",
     "PvAttrEnumSet error", nullptr},
    {ePvDatatypeUint32, getUint32, setUint32, "PvAttrUint32Get error", "PvAttrUint32Set error",
     nullptr},
    {ePvDatatypeFloat32, getFloat32, setFloat32, "PvAttrFloat32Get error", "PvAttrFloat32Set error",
     nullptr},
    {ePvDatatypeInt64, getInt64, setInt64, "PvAttrInt64Get error", "PvAttrInt64Set error",
     int64Present},
};

// ---------------------------------------------------------------- front part

enum Front { kDispatch, kQuiet, kUnsupported };

// Asks the library about the attribute. Command attributes and the statistics
// category pass quietly; a failed query is an error.
static Front frontPart(tPvHandle camera, const char *name, const Datatype **datatype) {
    char msg[kLongMessage];
    tPvAttributeInfo info;
    std::memset(&info, 0, sizeof info);
    tPvErr err = PvAttrInfo(camera, name, &info);
    if (err == ePvErrNotFound) reportErrorf(msg, sizeof msg, "Attribute %s does not exist", name);
    if (err != ePvErrSuccess) reportErrorf(msg, sizeof msg, "PvAttrInfo error %d", err);
    if (info.Datatype == ePvDatatypeCommand) return kQuiet;
    if (info.Category && std::strcmp(info.Category, "/Stats") == 0) return kQuiet;
    for (const Datatype &d : datatypes) {
        if (d.code == info.Datatype && (!d.present || d.present())) {
            *datatype = &d;
            return kDispatch;
        }
    }
    return kUnsupported;
}

// ---------------------------------------------------------------- routines

IDL_VPTR qoraGetAttribute(int, IDL_VPTR argv[], char *) {
    tPvHandle camera = poolFind(IDL_VarGetString(argv[0]));
    if (!camera) return IDL_GettmpLong(-1);
    const char *name = IDL_VarGetString(argv[1]);
    const Datatype *datatype = nullptr;
    switch (frontPart(camera, name, &datatype)) {
    case kQuiet:
        return IDL_GettmpLong(-1);
    case kUnsupported:
        reportError("QORA_GET_ATTRIBUTE: Unsupported Datatype");
    case kDispatch:
        break;
    }
    IDL_VPTR value = nullptr;
    if (datatype->get(camera, name, &value) != ePvErrSuccess) reportError(datatype->getError);
    return value;
}

void qoraSetAttribute(int, IDL_VPTR argv[], char *) {
    tPvHandle camera = poolFind(IDL_VarGetString(argv[0]));
    if (!camera) return;
    const char *name = IDL_VarGetString(argv[1]);
    const Datatype *datatype = nullptr;
    switch (frontPart(camera, name, &datatype)) {
    case kQuiet:
        return;
    case kUnsupported:
        reportError("QORA_SET_ATTRIBUTE: Unsupported Datatype");
    case kDispatch:
        break;
    }
    if (datatype->set(camera, name, argv[2]) != ePvErrSuccess) reportError(datatype->setError);
}

// The camera's attribute names in the library's order; the list stays the library's.
IDL_VPTR qoraListAttribute(int, IDL_VPTR argv[], char *) {
    char msg[kLongMessage];
    tPvHandle camera = poolFind(IDL_VarGetString(argv[0]));
    if (!camera) return IDL_GettmpLong(-1);
    tPvAttrListPtr list = nullptr;
    uint32_t count = 0;
    tPvErr err = PvAttrList(camera, &list, &count);
    // Named after PvAttrInfo though the listing failed: scripts may match the text.
    if (err != ePvErrSuccess) reportErrorf(msg, sizeof msg, "PvAttrInfo error %d", err);
    IDL_VPTR result = nullptr;
    IDL_STRING *names = reinterpret_cast<IDL_STRING *>(
        IDL_MakeTempVector(IDL_TYP_STRING, IDL_MEMINT(count), IDL_ARR_INI_ZERO, &result));
    for (uint32_t i = 0; i < count; i++)
        IDL_StrStore(&names[i], list[i]);
    return result;
}
