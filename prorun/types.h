// The host's number and string types as the runner computes with them: one
// element at a time, held as a Scalar beside its type code.
#pragma once

#include "errors.h"
#include "idlhost.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace prorun {

// By type code: the name help shows, the bytes of an element (0: the runner
// does not handle such values) and the rank that decides the type of an
// operation's result (0: not a number it computes with).
struct TypeDesc {
    const char *name;
    size_t size;
    int rank;
};

const TypeDesc &typeDesc(int type);
bool isNumeric(int type);
bool isReal(int type);
bool isSigned(int type);

// One element: integers sign- or zero-extended to 64 bits, FLOAT and DOUBLE
// as a double, a STRING as its text. The type is kept beside it.
struct Scalar {
    uint64_t bits = 0;
    double real = 0;
    std::string text;
};

// Calls f with a value of the C type that holds a number of `type`.
template <typename F> void withNumber(int type, F f) {
    switch (type) {
    case IDL_TYP_BYTE:
        return f(UCHAR{});
    case IDL_TYP_INT:
        return f(IDL_INT{});
    case IDL_TYP_UINT:
        return f(IDL_UINT{});
    case IDL_TYP_LONG:
        return f(IDL_LONG{});
    case IDL_TYP_ULONG:
        return f(IDL_ULONG{});
    case IDL_TYP_LONG64:
        return f(IDL_LONG64{});
    case IDL_TYP_ULONG64:
        return f(IDL_ULONG64{});
    case IDL_TYP_FLOAT:
        return f(float{});
    case IDL_TYP_DOUBLE:
        return f(double{});
    default:
        fail(std::string(typeDesc(type).name) + " values are not supported");
    }
}

// An integer cut to `type` and extended back to 64 bits: the integer types wrap.
uint64_t narrow(uint64_t bits, int type);
// A double to an integer as C truncates, saturated so that it stays defined.
int64_t truncate(double d);
// A double narrowed to a float, out-of-range values to an infinity.
float toFloat(double d);
double toDouble(const Scalar &s, int type);
Scalar convert(const Scalar &s, int from, int to);

template <typename T> T read(const UCHAR *p) {
    T x;
    std::memcpy(&x, p, sizeof x);
    return x;
}
template <typename T> void write(UCHAR *p, T x) {
    std::memcpy(p, &x, sizeof x);
}

// Reads the element of `type` at p; writes s there as `type`.
Scalar load(int type, const UCHAR *p);
void store(int type, UCHAR *p, const Scalar &s);

// x op y, both of `type`; a relational operator gives 1 or 0.
Scalar apply(const std::string &op, const Scalar &x, const Scalar &y, int type);

} // namespace prorun
