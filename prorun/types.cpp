/*
 * Computes on single elements: loads one from host memory into a Scalar, converts it, combines it
 * with another and stores the result. An integer of any type sits in the same 64 bits, extended
 * from its own width, and narrow() restores that form after each integer operation. Comparison and
 * division rely on it. apply() takes both operands in one type, so mixed ones need convert()
 * beforehand.
 */
#include "types.h"

#include "tokens.h"

#include <cfloat>
#include <cmath>
#include <iterator>
#include <type_traits>

namespace prorun {
namespace {

// Indexed by the host's type code, so the place of a row matters. STRING has a size but no rank:
// it can be stored, yet isNumeric() denies it. Between integers of equal size the unsigned one
// ranks higher, UINT 3 over INT 2.
const TypeDesc kTypes[] = {
    {"UNDEFINED", 0, 0},
    {"BYTE", 1, 1},
    {"INT", sizeof(IDL_INT), 2},
    {"LONG", sizeof(IDL_LONG), 4},
    {"FLOAT", sizeof(float), 8},
    {"DOUBLE", sizeof(double), 9},
    {"COMPLEX", 0, 0},
    {"STRING", sizeof(IDL_STRING), 0},
    {"STRUCT", 0, 0},
    {"DCOMPLEX", 0, 0},
    {"POINTER", 0, 0},
    {"OBJREF", 0, 0},
    {"UINT", sizeof(IDL_UINT), 3},
    {"ULONG", sizeof(IDL_ULONG), 5},
    {"LONG64", sizeof(IDL_LONG64), 6},
    {"ULONG64", sizeof(IDL_ULONG64), 7},
};

} // namespace

const TypeDesc &typeDesc(int type) {
    static const TypeDesc unknown{"UNKNOWN", 0, 0};
    if (type < 0 || size_t(type) >= std::size(kTypes)) return unknown;
    return kTypes[type];
}
bool isNumeric(int type) {
    return typeDesc(type).rank > 0;
}
bool isReal(int type) {
    return type == IDL_TYP_FLOAT || type == IDL_TYP_DOUBLE;
}
bool isSigned(int type) {
    return type == IDL_TYP_INT || type == IDL_TYP_LONG || type == IDL_TYP_LONG64;
}
// The cast to the C type drops the high bits, and the cast back extends by that type's sign: 256
// as a BYTE gives 0, and 40000 as an INT gives -25536. Real types leave the bits alone, and a type
// that is not a number fails in withNumber().
uint64_t narrow(uint64_t bits, int type) {
    withNumber(type, [&](auto x) {
        if constexpr (std::is_integral_v<decltype(x)>) bits = uint64_t(decltype(x)(bits));
    });
    return bits;
}

int64_t truncate(double d) {
    if (std::isnan(d)) return 0;
    // The limit is 2^63, which a double holds exactly; INT64_MAX itself would round up to it.
    // Converting a value outside the range, or a NaN, would be undefined, hence the tests before
    // the cast.
    if (d >= 9223372036854775808.0) return INT64_MAX;
    if (d < -9223372036854775808.0) return INT64_MIN;
    return int64_t(d);
}

float toFloat(double d) {
    // The cast is undefined for a finite value beyond the float range, so 1e39 becomes an infinity
    // here. A NaN fails both tests and passes through the cast.
    if (d > FLT_MAX) return INFINITY;
    if (d < -FLT_MAX) return -INFINITY;
    return float(d);
}

double toDouble(const Scalar &s, int type) {
    if (isReal(type)) return s.real;
    return isSigned(type) ? double(int64_t(s.bits)) : double(s.bits);
}

Scalar convert(const Scalar &s, int from, int to) {
    Scalar r;
    if (isReal(to)) {
        r.real = toDouble(s, from);
        if (to == IDL_TYP_FLOAT) r.real = toFloat(r.real);
    } else if (isReal(from)) {
        // Goes through 64 bits first and wraps afterwards: 300.7 to BYTE truncates to 300, then
        // gives 44.
        r.bits = narrow(uint64_t(truncate(s.real)), to);
    } else {
        r.bits = narrow(s.bits, to);
    }
    return r;
}

Scalar load(int type, const UCHAR *p) {
    Scalar s;
    if (type == IDL_TYP_STRING) {
        s.text = idlhost::text(read<IDL_STRING>(p));
        return s;
    }
    withNumber(type, [&](auto zero) {
        auto x = read<decltype(zero)>(p);
        if constexpr (std::is_floating_point_v<decltype(x)>)
            s.real = x;
        else
            s.bits = uint64_t(x); // sign-extended for the signed types
    });
    return s;
}

void store(int type, UCHAR *p, const Scalar &s) {
    if (type == IDL_TYP_STRING) {
        IDL_StrStore(reinterpret_cast<IDL_STRING *>(p), s.text.c_str());
        return;
    }
    withNumber(type, [&](auto zero) {
        using T = decltype(zero);
        if constexpr (std::is_same_v<T, float>)
            write(p, toFloat(s.real));
        else if constexpr (std::is_floating_point_v<T>)
            write(p, s.real);
        else
            write(p, T(s.bits));
    });
}

namespace {

// What is none of the first five operators counts as GE, so callers must pass only relational
// ones.
template <typename T> bool relate(const std::string &op, const T &x, const T &y) {
    if (op == "EQ") return x == y;
    if (op == "NE") return x != y;
    if (op == "LT") return x < y;
    if (op == "LE") return x <= y;
    if (op == "GT") return x > y;
    return x >= y;
}

// Integer power, wrapping as the integer types do; a negative exponent gives
// 0 unless the base is 1 or -1.
uint64_t power(uint64_t base, uint64_t exp, bool isSignedType) {
    if (isSignedType && int64_t(exp) < 0) {
        if (int64_t(base) == 1) return 1;
        if (int64_t(base) == -1) return (exp & 1) ? base : 1;
        return 0;
    }
    uint64_t r = 1;
    // Squares the base for each bit of the exponent and multiplies in those that are set: for 3^5
    // (binary 101), r becomes 3, then 3 * 81 = 243.
    for (; exp; exp >>= 1, base *= base)
        if (exp & 1) r *= base;
    return r;
}

} // namespace

Scalar apply(const std::string &op, const Scalar &x, const Scalar &y, int type) {
    Scalar r;
    if (type == IDL_TYP_STRING) {
        if (op == "+")
            r.text = x.text + y.text;
        else
            r.bits = relate(op, x.text, y.text);
        return r;
    }
    if (isRelational(op)) {
        if (isReal(type))
            r.bits = relate(op, x.real, y.real);
        else if (isSigned(type))
            r.bits = relate(op, int64_t(x.bits), int64_t(y.bits));
        else
            r.bits = relate(op, x.bits, y.bits);
        return r;
    }
    if (isReal(type)) {
        // FLOAT operands are computed in double as well, and only the result is rounded to float.
        double a = x.real, b = y.real, z = 0;
        if (op == "+")
            z = a + b;
        else if (op == "-")
            z = a - b;
        else if (op == "*")
            z = a * b;
        else if (op == "/")
            z = a / b;
        else if (op == "^")
            z = std::pow(a, b);
        else
            z = std::fmod(a, b);
        r.real = type == IDL_TYP_FLOAT ? toFloat(z) : z;
        return r;
    }
    // Unsigned arithmetic wraps where signed overflow would be undefined, and the low bits are the
    // same. For an INT, 32767 + 1 gives 32768, which narrow() turns into -32768.
    uint64_t a = x.bits, b = y.bits, z = 0;
    bool sgn = isSigned(type);
    if (op == "+") {
        z = a + b;
    } else if (op == "-") {
        z = a - b;
    } else if (op == "*") {
        z = a * b;
    } else if (op == "^") {
        z = power(a, b, sgn);
    } else {
        bool divide = op == "/";
        if (b == 0) fail("integer divide by 0");
        // Dividing the smallest 64-bit integer by -1 overflows, which is undefined and can trap.
        // Negating without sign wraps instead, and the remainder is 0 for every a.
        if (sgn && int64_t(b) == -1)
            z = divide ? 0 - a : 0;
        else if (sgn)
            z = uint64_t(divide ? int64_t(a) / int64_t(b) : int64_t(a) % int64_t(b));
        else
            z = divide ? a / b : a % b;
    }
    r.bits = narrow(z, type);
    return r;
}

} // namespace prorun
