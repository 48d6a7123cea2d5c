/*
 * Turns host variables into the text that print and help show. Printer::value splits a variable
 * into elements or record fields, format renders each of them, and item gathers the pieces in
 * line_, which reaches out_ only through newLine. A caller must therefore finish with end, or the
 * last pieces are lost. describe stands apart and builds the summary of one variable.
 */
#include "output.h"

#include "values.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <vector>

namespace prorun {
namespace {

// An infinity shows as Inf in a FLOAT and as Infinity in a DOUBLE; a NaN
// with its sign bit set as -NaN.
std::string formatReal(double d, int width, int digits, const char *infinity) {
    char buf[64];
    if (std::isnan(d) || std::isinf(d)) {
        std::string text =
            std::string(std::signbit(d) ? "-" : "") + (std::isnan(d) ? "NaN" : infinity);
        std::snprintf(buf, sizeof buf, "%*s", width, text.c_str());
    } else {
        // The # flag keeps the decimal point and trailing zeros, so a FLOAT 1 prints as 1.00000,
        // padded to 13 columns.
        std::snprintf(buf, sizeof buf, "%#*.*g", width, digits, d);
    }
    return buf;
}

} // namespace

std::string format(int type, const Scalar &s) {
    char buf[64];
    switch (type) {
    case IDL_TYP_BYTE:
        std::snprintf(buf, sizeof buf, "%4u", unsigned(s.bits));
        break;
    case IDL_TYP_INT:
    case IDL_TYP_LONG:
        std::snprintf(buf, sizeof buf, type == IDL_TYP_INT ? "%8d" : "%12d", int(int64_t(s.bits)));
        break;
    case IDL_TYP_UINT:
    case IDL_TYP_ULONG:
        std::snprintf(buf, sizeof buf, type == IDL_TYP_UINT ? "%8u" : "%12u", unsigned(s.bits));
        break;
    case IDL_TYP_LONG64:
        std::snprintf(buf, sizeof buf, "%22" PRId64, int64_t(s.bits));
        break;
    case IDL_TYP_ULONG64:
        std::snprintf(buf, sizeof buf, "%22" PRIu64, s.bits);
        break;
    case IDL_TYP_FLOAT:
        return formatReal(s.real, 13, 6, "Inf");
    case IDL_TYP_DOUBLE:
        return formatReal(s.real, 16, 8, "Infinity");
    default:
        // Strings bypass buf, so their length is not limited by it.
        return s.text;
    }
    return buf;
}

void Printer::value(IDL_VPTR v) {
    if (v->type == IDL_TYP_UNDEF) fail("variable is undefined");
    if (isStruct(v)) {
        std::vector<std::string> tags = idlhost::tagNames(v);
        for (size_t k = 0; k < countOf(v); ++k)
            for (size_t i = 0; i < tags.size(); ++i) {
                int type = idlhost::tagType(v, tags[i]);
                // The braces belong to the first and last pieces, so a line break cannot separate
                // them from their fields.
                std::string piece = i == 0 ? "{" : "";
                if (type == IDL_TYP_STRING) piece += ' ';
                piece += format(type, load(type, elementAt(v, k) + idlhost::tagOffset(v, tags[i])));
                if (i + 1 == tags.size()) piece += '}';
                item(piece);
            }
        return;
    }
    IDL_ARRAY *a = arrayOf(v);
    if (!a) {
        item(format(v->type, element(v, 0)));
        return;
    }
    size_t row = size_t(a->dim[0]);
    // With one or two dimensions the plane is the whole array and no empty line appears. For 4 by
    // 3 by 2, row is 4 and plane 12, so one comes before element 12.
    size_t plane = a->n_dim > 1 ? row * size_t(a->dim[1]) : countOf(v);
    for (size_t k = 0; k < countOf(v); ++k) {
        bool rowEnds = (k + 1) % row == 0;
        // Writing directly to out_ keeps the order, because the row before has just emptied line_.
        if (k && k % plane == 0) out_ << '\n';
        std::string text = format(v->type, element(v, k));
        item(v->type == IDL_TYP_STRING && !rowEnds ? text + " " : text);
        if (rowEnds) newLine();
    }
}

// open_ starts as true, so a print without arguments still writes an empty line.
void Printer::end() {
    if (open_) newLine();
}

void Printer::item(const std::string &piece) {
    // Six LONGs fill 72 columns and a seventh would make 84, so it starts a new line. A piece
    // wider than 80 columns goes on a line of its own without an empty one before it.
    if (!line_.empty() && line_.size() + piece.size() > kWidth) newLine();
    line_ += piece;
    open_ = true;
}

void Printer::newLine() {
    out_ << line_ << '\n';
    line_.clear();
    open_ = false;
}

std::string describe(IDL_VPTR v) {
    if (!v || v->type == IDL_TYP_UNDEF) return "UNDEFINED = <Undefined>";
    if (isStruct(v)) return "STRUCT    = -> <Anonymous> Array[" + std::to_string(countOf(v)) + "]";
    std::string name = typeDesc(v->type).name;
    std::string out = name + std::string(name.size() < 9 ? 9 - name.size() : 0, ' ') + " = ";
    if (arrayOf(v)) {
        std::vector<IDL_MEMINT> dims = dimsOf(v);
        out += "Array[";
        for (size_t i = 0; i < dims.size(); ++i)
            out += (i ? ", " : "") + std::to_string(dims[i]);
        return out + "]";
    }
    if (v->type == IDL_TYP_STRING) return out + "'" + idlhost::text(v) + "'";
    if (typeDesc(v->type).size == 0) return out + "<not shown>";
    return out + format(v->type, element(v, 0));
}

} // namespace prorun
