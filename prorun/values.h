// Every value an expression gives is a host variable: a variable of the
// script, borrowed, or a temporary made through the host's export API, which
// the runner releases when done with it or moves into the variable it is
// assigned to.
#pragma once

#include "idlhost.h"
#include "types.h"

#include <cstddef>
#include <vector>

namespace prorun {

// An expression's value: a variable of the script, borrowed, or a host
// temporary of the runner's own, released when the value goes.
class Value {
  public:
    Value() = default;
    static Value borrowed(IDL_VPTR v, bool record) {
        Value x;
        x.v_ = v;
        x.record_ = record;
        return x;
    }
    static Value owned(IDL_VPTR v, bool record = false) {
        Value x = borrowed(v, record);
        x.owned_ = true;
        return x;
    }
    Value(Value &&o) noexcept : v_(o.v_), owned_(o.owned_), record_(o.record_) { o.v_ = nullptr; }
    Value &operator=(Value &&o) noexcept {
        if (this != &o) {
            drop();
            v_ = o.v_;
            owned_ = o.owned_;
            record_ = o.record_;
            o.v_ = nullptr;
        }
        return *this;
    }
    Value(const Value &) = delete;
    Value &operator=(const Value &) = delete;
    ~Value() { drop(); }

    IDL_VPTR get() const { return v_; }
    bool owned() const { return owned_; }
    bool record() const { return record_; } // one record taken by a subscript
    void forget() { v_ = nullptr; }         // the host took the temporary over

  private:
    void drop() {
        if (owned_ && v_) idlhost::release(v_);
        v_ = nullptr;
    }
    IDL_VPTR v_ = nullptr;
    bool owned_ = false;
    bool record_ = false;
};

IDL_ARRAY *arrayOf(IDL_VPTR v);
bool isStruct(IDL_VPTR v);
size_t countOf(IDL_VPTR v);
UCHAR *elementAt(IDL_VPTR v, size_t k);
Scalar element(IDL_VPTR v, size_t k);

// A new temporary of `type`: a scalar, or an array of the dimensions given.
Value makeValue(int type, const std::vector<IDL_MEMINT> &dims);
Value makeScalar(int type, const Scalar &s);
std::vector<IDL_MEMINT> dimsOf(IDL_VPTR v);

// Elements first .. first + n - 1 of v: a scalar when `single`, else a vector.
Value select(IDL_VPTR v, size_t first, size_t n, bool single);

} // namespace prorun
