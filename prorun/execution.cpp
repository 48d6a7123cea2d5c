/*
 * Walks the tree of one parsed statement and carries it out against the script's variables. A call
 * goes to print, to help or through idlhost::call to a host procedure; an assignment evaluates its
 * right side and copies the result into the named variable. Every expression passes through eval,
 * which gives a Value for its node, and operators and conversions fill a fresh Value element by
 * element instead of changing their operands. The methods share two tables in Variables: byName,
 * from a name to its host variable, and records, the variables that hold one record taken by a
 * subscript.
 */
#include "execution.h"

#include "errors.h"
#include "output.h"
#include "values.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace prorun {
namespace {

// Holds references only, so vars and out must outlive it; what a statement leaves behind is in
// vars_.
class Machine {
  public:
    Machine(Variables &vars, std::ostream &out) : vars_(vars), out_(out) {}

    // PRINT and HELP are matched before the host's routines, so a host procedure with either name
    // is never reached. An END statement does nothing here.
    void execute(const Statement &s) {
        if (s.kind == Statement::Call) {
            if (s.name == "PRINT")
                print(s.args);
            else if (s.name == "HELP")
                help(s.args);
            else
                callProcedure(s.name, s.args);
        } else if (s.kind == Statement::Assign) {
            // The right side is evaluated before assign binds the name, so a = a + 1 with a
            // undefined fails without creating a.
            assign(s.name, eval(s.args[0]));
        }
    }

  private:
    // Null for an unknown name, and nothing is created; bind is the variant that creates.
    IDL_VPTR lookup(const std::string &name) const {
        auto it = vars_.byName.find(name);
        return it == vars_.byName.end() ? nullptr : it->second;
    }
    IDL_VPTR bind(const std::string &name) {
        IDL_VPTR v = lookup(name);
        // A new name starts as an undefined host variable, stored in the table at once, so later
        // lookups in the same statement find the same pointer.
        if (!v) v = vars_.byName[name] = idlhost::undefinedVar();
        return v;
    }

    void assign(const std::string &name, Value value) {
        IDL_VPTR target = bind(name);
        IDL_VPTR source = value.get();
        // Read while value still holds its variable, before the forget below.
        bool record = value.record();
        // For a = a both pointers are the same variable, so there is nothing to copy.
        if (source != target) {
            // IDL_VarCopy takes over the contents of a temporary source instead of duplicating
            // them, so an owned temporary must be forgotten afterwards, or value would release it
            // a second time.
            bool moves = value.owned() && (source->flags & IDL_V_TEMP);
            IDL_VarCopy(source, target);
            if (moves) value.forget();
        }
        // The mark follows each assignment: r = s[0] sets it for a record, and a later r = s
        // clears it. A stale mark would make r.TAG a scalar where a one-record vector should give
        // a vector.
        if (record)
            vars_.records.insert(target);
        else
            vars_.records.erase(target);
    }

    // A variable named as an argument is passed itself, for the routine to
    // write into (whatever it then holds is no single record); anything else
    // by value.
    std::vector<Value> arguments(const std::vector<Node> &nodes) {
        std::vector<Value> values;
        for (const Node &n : nodes) {
            if (n.kind == Node::Name) {
                // An unknown name is created as undefined, which lets a routine return a result
                // through it; nothing here removes it again if the call is abandoned.
                IDL_VPTR v = bind(n.text);
                vars_.records.erase(v);
                values.push_back(Value::borrowed(v, false));
            } else {
                values.push_back(eval(n));
            }
        }
        return values;
    }

    // These pointers borrow from values, so the callers keep that vector in a local variable until
    // idlhost::call has returned.
    static std::vector<IDL_VPTR> pointers(const std::vector<Value> &values) {
        std::vector<IDL_VPTR> p;
        for (const Value &v : values)
            p.push_back(v.get());
        return p;
    }

    // Whether the host has a function (or else a procedure) of that name.
    static bool registered(const std::string &name, bool function) {
        for (const idlhost::Routine &r : idlhost::routines())
            if (r.name == name && r.function == function) return true;
        return false;
    }

    void callProcedure(const std::string &name, const std::vector<Node> &args) {
        // Checked before the arguments are evaluated, so an unknown name neither creates variables
        // nor runs nested calls. The second lookup only picks the more helpful message.
        if (!registered(name, false))
            fail(registered(name, true) ? name + " is a function: call it as v = " + name + "(...)"
                                        : "unknown procedure: " + name);
        std::vector<Value> values = arguments(args);
        idlhost::Outcome out = idlhost::call(name, pointers(values));
        // Wrapped before the check for abandonment, so a value that came back is released on
        // either path.
        Value ignored = Value::owned(out.value);
        if (out.abandoned) throw Abandoned{};
    }

    // The runner's own functions are tried first, so a host function with one of their names is
    // never reached. The rest must be registered as functions before their arguments are
    // evaluated.
    Value callFunction(const Node &n) {
        if (n.text == "N_ELEMENTS") return elements(n.kids);
        if (n.text == "TOTAL" || n.text == "MIN" || n.text == "MAX") return reduce(n.text, n.kids);
        for (const Conversion &c : kConversions)
            if (n.text == c.name) return converted(c, n.kids);
        if (!registered(n.text, true))
            fail(registered(n.text, false) ? n.text + " is a procedure, not a function"
                                           : "unknown function: " + n.text);
        std::vector<Value> values = arguments(n.kids);
        idlhost::Outcome out = idlhost::call(n.text, pointers(values));
        if (out.abandoned) throw Abandoned{};
        if (!out.value) fail(n.text + " returned no value");
        return Value::owned(out.value);
    }

    // n_elements(x): 0 for an undefined variable.
    Value elements(const std::vector<Node> &args) {
        if (args.size() != 1) fail("N_ELEMENTS takes one argument");
        size_t n = 0;
        // A plain name is looked up instead of evaluated, because eval fails on an undefined
        // variable; lookup also avoids creating the name just by asking for its size.
        if (args[0].kind == Node::Name) {
            IDL_VPTR v = lookup(args[0].text);
            n = v ? countOf(v) : 0;
        } else {
            n = countOf(eval(args[0]).get());
        }
        // A LONG holds at most 2147483647, so a count of 2147483648 or more is returned as LONG64.
        if (n > 0x7FFFFFFF) return makeScalar(IDL_TYP_LONG64, Scalar{n, 0, {}});
        return Value::owned(IDL_GettmpLong(IDL_LONG(n)));
    }

    // long(x), double(x), ...: the elements converted to that type.
    struct Conversion {
        const char *name;
        int type;
    };
    static constexpr Conversion kConversions[] = {
        {"BYTE", IDL_TYP_BYTE},       {"FIX", IDL_TYP_INT},     {"UINT", IDL_TYP_UINT},
        {"LONG", IDL_TYP_LONG},       {"ULONG", IDL_TYP_ULONG}, {"LONG64", IDL_TYP_LONG64},
        {"ULONG64", IDL_TYP_ULONG64}, {"FLOAT", IDL_TYP_FLOAT}, {"DOUBLE", IDL_TYP_DOUBLE},
    };
    Value converted(const Conversion &c, const std::vector<Node> &args) {
        if (args.size() != 1) fail(std::string(c.name) + " takes one argument here");
        Value v = eval(args[0]);
        IDL_VPTR x = v.get();
        if (isStruct(x) || !isNumeric(x->type))
            fail(std::string(c.name) + " converts numbers, not " + typeDesc(x->type).name);
        // The result takes the shape of x, so a scalar stays a scalar and an array keeps its
        // dimensions.
        Value out = makeValue(c.type, dimsOf(x));
        for (size_t k = 0; k < countOf(x); ++k)
            store(c.type, elementAt(out.get(), k), convert(element(x, k), x->type, c.type));
        return out;
    }

    // total(x), a FLOAT (a DOUBLE for DOUBLE elements); min(x) and max(x) in
    // the elements' type.
    Value reduce(const std::string &name, const std::vector<Node> &args) {
        if (args.size() != 1) fail(name + " takes one argument here");
        Value v = eval(args[0]);
        IDL_VPTR x = v.get();
        if (isStruct(x) || !isNumeric(x->type))
            fail(name + " needs numbers, not " + typeDesc(x->type).name);
        size_t n = countOf(x);
        if (name == "TOTAL") {
            // The sum is kept in double precision and converted once at the end, so a FLOAT total
            // does not gather a rounding error at each step.
            double sum = 0;
            for (size_t k = 0; k < n; ++k)
                sum += toDouble(element(x, k), x->type);
            int type = x->type == IDL_TYP_DOUBLE ? IDL_TYP_DOUBLE : IDL_TYP_FLOAT;
            return makeScalar(type, convert(Scalar{0, sum, {}}, IDL_TYP_DOUBLE, type));
        }
        const char *better = name == "MIN" ? "LT" : "GT";
        // Needs at least one element. The comparison is strict, so the first of equal elements
        // stays: for MIN over 3, 1, 2 best goes from 3 to 1, and 2 LT 1 leaves it.
        Scalar best = element(x, 0);
        for (size_t k = 1; k < n; ++k) {
            Scalar s = element(x, k);
            if (apply(better, s, best, x->type).bits) best = s;
        }
        return makeScalar(x->type, best);
    }

    // The recursion is bounded because the parser limits the height of the tree.
    Value eval(const Node &n) {
        switch (n.kind) {
        case Node::Number: {
            Scalar s;
            s.bits = n.number.bits;
            s.real = n.number.real;
            return makeScalar(n.number.type, s);
        }
        case Node::String:
            return Value::owned(IDL_StrToSTRING(n.text.c_str()));
        case Node::Name: {
            IDL_VPTR v = lookup(n.text);
            if (!v || v->type == IDL_TYP_UNDEF) fail("variable is undefined: " + n.text);
            // The variable itself is handed out without a copy, so users of the Value must not
            // write into it. The record mark comes along so that r = s[0] followed by r.TAG still
            // gives a scalar.
            return Value::borrowed(v, vars_.records.count(v) != 0);
        }
        case Node::Call:
            return callFunction(n);
        case Node::Index:
            return subscript(n);
        case Node::Field:
            return field(eval(n.kids[0]), n.text);
        case Node::Negate:
            return negate(eval(n.kids[0]));
        case Node::Binary:
            return binary(n.text, eval(n.kids[0]), eval(n.kids[1]));
        // subscript deals with All and Range nodes itself and does not pass them here, so this
        // case is only a guard.
        default:
            fail("syntax error, '*' or ':' outside a subscript");
        }
    }

    // eval has already refused undefined names; the first test is for other sources, such as a
    // host function that returned an undefined value. Strings get through, and each caller decides
    // whether it takes them.
    static void checkOperand(IDL_VPTR v) {
        if (v->type == IDL_TYP_UNDEF) fail("variable is undefined");
        if (isStruct(v)) fail("struct expression not allowed in this context");
        if (!isNumeric(v->type) && v->type != IDL_TYP_STRING)
            fail(std::string(typeDesc(v->type).name) + " values are not supported");
    }

    // Element by element; with an array and a scalar the result has the
    // array's shape, with two arrays the shape of the shorter one.
    Value binary(const std::string &op, Value left, Value right) {
        IDL_VPTR x = left.get(), y = right.get();
        checkOperand(x);
        checkOperand(y);
        bool relational = isRelational(op);
        int common;
        if (x->type == IDL_TYP_STRING || y->type == IDL_TYP_STRING) {
            // The host would read the string as a number; the runner does not.
            if (x->type != y->type) fail("operator " + op + " does not take a string and a number");
            if (op != "+" && !relational) fail("operator " + op + " does not take strings");
            common = IDL_TYP_STRING;
        } else {
            // The operand type with the higher rank becomes the type of the calculation; with
            // equal ranks the left one is used.
            common = typeDesc(x->type).rank >= typeDesc(y->type).rank ? x->type : y->type;
        }
        int result = relational ? IDL_TYP_BYTE : common;
        bool xa = arrayOf(x) != nullptr, ya = arrayOf(y) != nullptr;
        // An array wins over a scalar even when it has one element. With two arrays the one with
        // fewer elements wins, and x on a tie: 5 elements against 3 give 3, so k stays inside
        // both.
        IDL_VPTR shape = !ya || (xa && countOf(x) <= countOf(y)) ? x : y;
        size_t n = countOf(shape);
        Value out = makeValue(result, dimsOf(shape));
        for (size_t k = 0; k < n; ++k) {
            // A scalar is read at element 0 on every pass, so adding 10 to a vector of three uses
            // the same 10 three times.
            Scalar a = operand(x, xa ? k : 0, common), b = operand(y, ya ? k : 0, common);
            // The calculation runs in the common type, but a relation is stored as BYTE, so the
            // two types differ there.
            store(result, elementAt(out.get(), k), apply(op, a, b, common));
        }
        return out;
    }

    // Element k of v as a value of type `to`.
    static Scalar operand(IDL_VPTR v, size_t k, int to) {
        Scalar s = element(v, k);
        return to == IDL_TYP_STRING ? s : convert(s, v->type, to);
    }

    static Value negate(Value operand) {
        IDL_VPTR x = operand.get();
        checkOperand(x);
        if (x->type == IDL_TYP_STRING) fail("operator - does not take strings");
        Value out = makeValue(x->type, dimsOf(x));
        for (size_t k = 0; k < countOf(x); ++k) {
            Scalar s = element(x, k);
            // Both forms of the number are negated, without asking which one the type uses. The
            // unsigned subtraction wraps modulo 2^64 and cannot overflow (1 gives 2^64 - 1);
            // narrow then fits the bits to the type.
            s.real = -s.real;
            s.bits = narrow(0 - s.bits, x->type);
            store(x->type, elementAt(out.get(), k), s);
        }
        return out;
    }

    // s.TAG: a scalar from one record taken by a subscript, else a vector
    // with the tag of every record.
    static Value field(Value base, const std::string &tag) {
        IDL_VPTR v = base.get();
        if (!isStruct(v)) fail("expression must be a structure in this context: ." + tag);
        // A negative offset means that there is no such tag, so it is tested before the type is
        // asked for and before any address is formed.
        long offset = idlhost::tagOffset(v, tag);
        if (offset < 0) fail("tag name " + tag + " is undefined for the structure");
        int type = idlhost::tagType(v, tag);
        size_t n = countOf(v);
        // Both conditions matter: s[0].TAG is a scalar, while a whole vector that happens to hold
        // one record still gives a vector of one element.
        bool single = base.record() && n == 1;
        Value out = makeValue(type, single ? std::vector<IDL_MEMINT>{}
                                           : std::vector<IDL_MEMINT>{IDL_MEMINT(n)});
        for (size_t k = 0; k < n; ++k)
            store(type, elementAt(out.get(), k), load(type, elementAt(v, k) + offset));
        return out;
    }

    // The value of a subscript: a scalar number, negative ones counting from
    // the end, as in IDL.
    size_t position(const Node &n, size_t size) {
        Value v = eval(n);
        IDL_VPTR x = v.get();
        if (arrayOf(x) || !isNumeric(x->type)) fail("subscripts must be scalar numbers");
        Scalar s = element(x, 0);
        // Unsigned values are capped at INT64_MAX, since a plain cast would turn 2^64 - 1 into -1
        // and pick the last element instead of failing.
        int64_t i = isReal(x->type)     ? truncate(s.real)
                    : isSigned(x->type) ? int64_t(s.bits)
                                        : int64_t(std::min<uint64_t>(s.bits, INT64_MAX));
        int64_t at = i < 0 ? i + int64_t(size) : i;
        if (at < 0 || uint64_t(at) >= size)
            fail("subscript " + std::to_string(i) + " is out of range (valid: 0 to " +
                 std::to_string(int64_t(size) - 1) + ")");
        return size_t(at);
    }

    // x[i], x[i, j, ...] (one element), x[lo:hi], x[lo:*] and x[*] (a vector).
    Value subscript(const Node &n) {
        Value base = eval(n.kids[0]);
        IDL_VPTR v = base.get();
        if (v->type == IDL_TYP_UNDEF) fail("variable is undefined");
        size_t size = countOf(v);
        std::vector<IDL_MEMINT> dims = dimsOf(v);
        // A scalar counts as a vector of one element, so x[0] works on it.
        if (dims.empty()) dims.push_back(1);
        const Node &first = n.kids[1];
        if (first.kind == Node::All || first.kind == Node::Range) {
            if (n.kids.size() > 2) fail("a range subscript must be the only subscript");
            // Without a Range node this is x[*], the whole variable. Ranges run over all elements
            // in storage order, whatever the dimensions: with 5 elements, x[-3:-1] gives lo 2 and
            // hi 4, so three are selected.
            size_t lo = 0, hi = size - 1;
            if (first.kind == Node::Range) {
                lo = position(first.kids[0], size);
                if (first.kids[1].kind != Node::All) hi = position(first.kids[1], size);
            }
            if (lo > hi)
                fail("subscript range " + std::to_string(lo) + ":" + std::to_string(hi) +
                     " is empty");
            return select(v, lo, hi - lo + 1, false);
        }
        size_t subs = n.kids.size() - 1;
        // One subscript is accepted for any number of dimensions and then counts through the whole
        // array, so its limit is size and not the first dimension.
        if (subs != 1 && subs != dims.size())
            fail("wrong number of subscripts: " + std::to_string(subs) + " for " +
                 std::to_string(dims.size()) + " dimensions");
        std::vector<size_t> at;
        for (size_t d = 0; d < subs; ++d) {
            const Node &sub = n.kids[d + 1];
            if (sub.kind == Node::All || sub.kind == Node::Range)
                fail("a range subscript must be the only subscript");
            at.push_back(position(sub, subs == 1 ? size : size_t(dims[d])));
        }
        size_t k = 0; // the first dimension varies fastest
        // Works from the last dimension down. For dimensions 4 by 3, x[1, 2] goes from 0 * 3 + 2 =
        // 2 to 2 * 4 + 1 = 9. With one subscript the result is that subscript.
        for (size_t d = subs; d-- > 0;)
            k = k * (subs == 1 ? size : size_t(dims[d])) + at[d];
        return select(v, k, 1, true);
    }

    // All arguments are evaluated before the first is written, so an argument that fails to
    // evaluate leaves no partial output.
    void print(const std::vector<Node> &args) {
        std::vector<Value> values;
        for (const Node &a : args)
            values.push_back(eval(a));
        Printer p(out_);
        for (const Value &v : values)
            p.value(v.get());
        p.end();
    }

    void help(const std::vector<Node> &args) {
        auto line = [&](const std::string &name, IDL_VPTR v) {
            // The description starts after 16 columns. A name of 15 characters still leaves one
            // blank; a longer one gets its own line, with 16 blanks on the next.
            if (name.size() > 15)
                out_ << name << '\n' << std::string(16, ' ');
            else
                out_ << name << std::string(16 - name.size(), ' ');
            out_ << describe(v) << '\n';
        };
        if (args.empty())
            for (const auto &[name, v] : vars_.byName)
                line(name, v);
        for (const Node &a : args) {
            if (a.kind == Node::Name) {
                // Uses lookup, so asking about an unknown name does not create it; describe
                // accepts the null and reports it as undefined.
                line(a.text, lookup(a.text));
            } else {
                Value v = eval(a);
                line("<Expression>", v.get());
            }
        }
    }

    Variables &vars_;
    std::ostream &out_;
};

} // namespace

// Failure and Abandoned pass straight through to the caller, and whatever the statement changed in
// vars before that stays changed.
void execute(const Statement &s, Variables &vars, std::ostream &out) {
    Machine(vars, out).execute(s);
}

} // namespace prorun
