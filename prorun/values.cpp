/*
 * Makes host variables for the runner's values and reads their elements, whether the data lies in
 * the variable itself or in an array block. arrayOf() settles which it is, and counting and
 * addressing build on that, so callers can treat a scalar as one element. New variables are host
 * temporaries, wrapped in a Value before they are filled.
 */
#include "values.h"

#include <cstring>
#include <string>

namespace prorun {

IDL_ARRAY *arrayOf(IDL_VPTR v) {
    // The structure flag is tested first because a structure keeps its array block in value.s, not
    // in value.arr.
    if (v->flags & IDL_V_STRUCT) return v->value.s.arr;
    if (v->flags & IDL_V_ARR) return v->value.arr;
    return nullptr;
}
bool isStruct(IDL_VPTR v) {
    return (v->flags & IDL_V_STRUCT) != 0;
}
size_t countOf(IDL_VPTR v) {
    if (IDL_ARRAY *a = arrayOf(v)) return size_t(a->n_elts);
    return v->type == IDL_TYP_UNDEF ? 0 : 1;
}
// k is not checked against the count, and for a scalar it is ignored: the address is that of the
// value itself.
UCHAR *elementAt(IDL_VPTR v, size_t k) {
    if (IDL_ARRAY *a = arrayOf(v)) return a->data + k * size_t(a->elt_len);
    return reinterpret_cast<UCHAR *>(&v->value);
}
Scalar element(IDL_VPTR v, size_t k) {
    return load(v->type, elementAt(v, k));
}

Value makeValue(int type, const std::vector<IDL_MEMINT> &dims) {
    if (typeDesc(type).size == 0)
        fail(std::string(typeDesc(type).name) + " values are not supported");
    if (dims.empty()) {
        IDL_VPTR t = IDL_Gettmp();
        t->type = UCHAR(type);
        // A STRING made here thus starts as an empty descriptor, and store() does not meet
        // leftover bytes as if they were a text.
        std::memset(&t->value, 0, sizeof t->value); // the host leaves it as it is
        return Value::owned(t);
    }
    IDL_VPTR t = nullptr;
    std::vector<IDL_MEMINT> d(dims);
    if (!IDL_MakeTempArray(type, int(d.size()), d.data(), IDL_ARR_INI_ZERO, &t) || !t)
        fail("cannot make the array");
    return Value::owned(t);
}

Value makeScalar(int type, const Scalar &s) {
    Value v = makeValue(type, {});
    store(type, elementAt(v.get(), 0), s);
    return v;
}

std::vector<IDL_MEMINT> dimsOf(IDL_VPTR v) {
    std::vector<IDL_MEMINT> dims;
    if (IDL_ARRAY *a = arrayOf(v)) dims.assign(a->dim, a->dim + a->n_dim);
    return dims;
}

namespace {

// Records first .. first + n - 1 of a structure array, with texts of their own.
Value records(IDL_VPTR v, size_t first, size_t n, bool single) {
    IDL_ARRAY *from = v->value.s.arr;
    IDL_VPTR t = nullptr;
    if (!IDL_MakeTempStructVector(v->value.s.sdef, IDL_MEMINT(n), &t, 1) || !t)
        fail("cannot make the structure array");
    Value out = Value::owned(t, single);
    size_t size = size_t(from->elt_len);
    UCHAR *to = t->value.s.arr->data;
    std::memcpy(to, from->data + first * size, n * size);
    // The copied string slots still point at the source's texts: empty them
    // first, then give each a copy of its own.
    std::vector<long> slots;
    for (const std::string &tag : idlhost::tagNames(v))
        if (idlhost::tagType(v, tag) == IDL_TYP_STRING) slots.push_back(idlhost::tagOffset(v, tag));
    for (size_t k = 0; k < n; ++k)
        for (long off : slots)
            write(to + k * size + size_t(off), IDL_STRING{});
    for (size_t k = 0; k < n; ++k)
        for (long off : slots) {
            // Read from the source record, as the slot in the copy was emptied above.
            std::string text =
                idlhost::text(read<IDL_STRING>(from->data + (first + k) * size + size_t(off)));
            IDL_StrStore(reinterpret_cast<IDL_STRING *>(to + k * size + size_t(off)), text.c_str());
        }
    return out;
}

} // namespace

// Elements first to first + n - 1, which must lie within v: x[2:4] means first 2 and n 3. With
// single, n must be 1, since a plain value becomes a scalar with room for one element. A record
// stays a structure array of length 1, and single is only noted in its Value.
Value select(IDL_VPTR v, size_t first, size_t n, bool single) {
    if (isStruct(v)) return records(v, first, n, single);
    Value out = makeValue(v->type, single ? std::vector<IDL_MEMINT>{}
                                          : std::vector<IDL_MEMINT>{IDL_MEMINT(n)});
    for (size_t k = 0; k < n; ++k)
        store(v->type, elementAt(out.get(), k), element(v, first + k));
    return out;
}

} // namespace prorun
