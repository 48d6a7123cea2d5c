// The interpreter of prorun (see runner.h). A statement goes through three
// steps: its tokens, a small tree, then its execution. Nothing runs before the
// whole statement has been read, so a syntax error never leaves a routine
// half called.
//
// Every value an expression gives is a host variable: a variable of the
// script, borrowed, or a temporary made through the host's export API, which
// the runner releases when done with it or moves into the variable it is
// assigned to. The runner's own errors are C++ exceptions; the host's long
// jumps end inside idlhost::call and never cross the runner's frames.
#include "runner.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <istream>
#include <type_traits>
#include <iterator>
#include <ostream>
#include <utility>
#include <vector>

namespace prorun {
namespace {

// ---------------------------------------------------------------- errors

// The runner cannot run the statement; the text says why.
struct Failure {
    std::string text;
};

// The host abandoned a routine with an error message, which it has printed.
struct Abandoned {};

// Never returns, which is why the functions that end in a call to it need no return value. The
// exception unwinds the C++ frames, so temporaries held in Value objects are released on the way
// up to Runner::run.
[[noreturn]] void fail(const std::string &text) {
    throw Failure{text};
}

// The character tests of cctype are undefined for negative values other than EOF, and char may be
// signed, so every character passes through here first.
unsigned char uc(char c) {
    return static_cast<unsigned char>(c);
}

std::string upper(std::string s) {
    for (char &c : s)
        c = char(std::toupper(uc(c)));
    return s;
}

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The code of a line: what comes before a comment, which starts at a ";"
// outside quotes.
std::string codeOf(const std::string &line) {
    // Holds the quote character that opened the current string, or 0 outside one. A quote of the
    // other kind inside a string is plain text, and a string left open keeps the rest of the line
    // as code, so that tokenize can report it as unterminated.
    char quote = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quote) {
            if (c == quote) quote = 0; // a doubled quote closes and reopens
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == ';') {
            return line.substr(0, i);
        }
    }
    return line;
}

// ---------------------------------------------------------------- tokens

enum class Tok { End, Name, Number, String, Punct };

// Which members mean something depends on kind and, for numbers, on type: bits for the integer
// types, real for FLOAT and DOUBLE. A default token is the End token, which tokenize relies on to
// close its list.
struct Token {
    Tok kind = Tok::End;
    std::string text;  // a name in upper case, a string's value, punctuation, a number as written
    int type = 0;      // a number's type code
    uint64_t bits = 0; // an integer's value
    double real = 0;   // a float's value
};

bool isDigit(char c) {
    return std::isdigit(uc(c)) != 0;
}
bool isNameStart(char c) {
    return std::isalpha(uc(c)) || c == '_';
}
bool isNameChar(char c) {
    return std::isalnum(uc(c)) || c == '_';
}

// Integer suffixes and the largest value each type holds.
struct Suffix {
    const char *text;
    int type;
    uint64_t max;
};
// The lexer compares the whole upper-cased suffix with these texts, so their order does not
// matter. The limit applies to the digits alone, before any minus sign: 255B is accepted and 256B
// fails.
const Suffix kSuffixes[] = {
    {"B", IDL_TYP_BYTE, 0xFF},         {"S", IDL_TYP_INT, 0x7FFF},
    {"U", IDL_TYP_UINT, 0xFFFF},       {"US", IDL_TYP_UINT, 0xFFFF},
    {"L", IDL_TYP_LONG, 0x7FFFFFFF},   {"UL", IDL_TYP_ULONG, 0xFFFFFFFF},
    {"LL", IDL_TYP_LONG64, INT64_MAX}, {"ULL", IDL_TYP_ULONG64, UINT64_MAX},
};

// Casting a double beyond the range of float is undefined in C++, so such values become infinities
// before the cast. A NaN fails both comparisons and passes through the cast as a NaN.
float toFloat(double d) {
    if (d > FLT_MAX) return INFINITY;
    if (d < -FLT_MAX) return -INFINITY;
    return float(d);
}

// A number literal from s[i] on: 5 (INT, or LONG when it needs to be), 5B,
// 5S, 5U, 5L, 5UL, 5LL, 5ULL; 0.1, 1e3, .5 (FLOAT); 0.1D, 1d3, 2D (DOUBLE).
Token number(const std::string &s, size_t &i) {
    // Reading past the end gives a NUL, which is neither a digit nor a letter, so the lookahead
    // below needs no bounds checks of its own.
    auto at = [&](size_t k) { return k < s.size() ? s[k] : '\0'; };
    size_t start = i;
    while (isDigit(at(i)))
        ++i;
    bool real = false, dbl = false;
    if (at(i) == '.') {
        real = true;
        ++i;
        while (isDigit(at(i)))
            ++i;
    }
    char e = char(std::toupper(uc(at(i))));
    if (e == 'E' || e == 'D') {
        // The exponent is looked at through j before i moves. With digits after the letter, as in
        // 1e-3, i jumps past them. A bare letter, as in 2D, counts as an exponent of zero. When
        // another name character follows, i stays put and the letters go on to be read as an
        // integer suffix, as in 5EQ, which then fails.
        size_t j = i + 1;
        if (at(j) == '+' || at(j) == '-') ++j;
        if (isDigit(at(j))) {
            for (i = j; isDigit(at(i));)
                ++i;
            real = true;
            dbl = e == 'D';
        } else if (!isNameChar(at(i + 1))) {
            ++i;
            real = true;
            dbl = e == 'D';
        }
    }
    Token t;
    t.kind = Tok::Number;
    std::string written = s.substr(start, i - start);
    if (real) {
        if (isNameChar(at(i))) fail("syntax error, bad number: " + written + at(i));
        // strtod knows only "e" as the exponent letter, so a "d" is replaced, while dbl keeps the
        // type it stood for. For 2D the text becomes "2e", of which strtod reads the 2 and ignores
        // the letter left dangling.
        for (char &c : written)
            if (c == 'd' || c == 'D') c = 'e';
        t.text = written;
        t.real = std::strtod(written.c_str(), nullptr);
        t.type = dbl ? IDL_TYP_DOUBLE : IDL_TYP_FLOAT;
        // A FLOAT literal is rounded to single precision at once though it is kept in a double, so
        // that 0.1 here equals a 0.1 later read back from a FLOAT variable.
        if (!dbl) t.real = toFloat(t.real);
        return t;
    }
    std::string suffix;
    while (std::isalpha(uc(at(i))))
        suffix += char(std::toupper(uc(s[i++])));
    t.text = written + suffix;
    if (isNameChar(at(i))) fail("syntax error, bad number: " + t.text + at(i));
    for (char c : written) {
        uint64_t d = uint64_t(c - '0');
        // Tests for overflow before it happens. UINT64_MAX is 18446744073709551615: with
        // 1844674407370955161 read so far, a 5 gives a limit of 1844674407370955161 and fits,
        // while a 6 gives a limit one lower and fails.
        if (t.bits > (UINT64_MAX - d) / 10) fail("syntax error, integer too large: " + t.text);
        t.bits = t.bits * 10 + d;
    }
    if (suffix.empty()) {
        if (t.bits > uint64_t(INT64_MAX)) fail("syntax error, integer too large: " + t.text);
        // The smallest signed type that holds the digits wins: 32767 is an INT, 32768 a LONG and
        // 2147483648 a LONG64. A minus sign is a token of its own, applied later by negate, so
        // -32768 is a LONG.
        t.type = t.bits <= 0x7FFF       ? IDL_TYP_INT
                 : t.bits <= 0x7FFFFFFF ? IDL_TYP_LONG
                                        : IDL_TYP_LONG64;
        return t;
    }
    for (const Suffix &x : kSuffixes)
        if (suffix == x.text) {
            if (t.bits > x.max) fail("syntax error, integer too large for its type: " + t.text);
            t.type = x.type;
            return t;
        }
    fail("syntax error, bad number: " + t.text);
}

// Splits the code of one statement into tokens. Names come out in upper case, which makes the
// language case-blind: the parser, the variable table and the routine lookup all compare them
// exactly.
std::vector<Token> tokenize(const std::string &s) {
    std::vector<Token> out;
    size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        bool afterOperand = !out.empty() && (out.back().kind != Tok::Punct ||
                                             out.back().text == ")" || out.back().text == "]");
        if (c == ';') break;
        if (std::isspace(uc(c))) {
            ++i;
        } else if (isNameStart(c)) {
            Token t;
            t.kind = Tok::Name;
            while (i < s.size() && isNameChar(s[i]))
                t.text += char(std::toupper(uc(s[i++])));
            out.push_back(t);
        } else if (isDigit(c) ||
                   (c == '.' && i + 1 < s.size() && isDigit(s[i + 1]) && !afterOperand)) {
            out.push_back(number(s, i));
        } else if (c == '\'' || c == '"') {
            Token t;
            t.kind = Tok::String;
            // Starts after the opening quote and runs to its partner. Two quotes of the same kind
            // in a row stand for one in the text, so 'it''s' gives it's, and only a single one
            // ends the string.
            for (++i;; ++i) {
                if (i >= s.size()) fail("syntax error, unterminated string");
                if (s[i] == c) {
                    if (i + 1 < s.size() && s[i + 1] == c) {
                        t.text += c;
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
                t.text += s[i];
            }
            out.push_back(t);
        } else if (c != '\0' && std::strchr(",=()[].:*+-/^", c)) {
            // The condition above leaves out NUL because strchr would find the terminator of its
            // own list and take a NUL byte in the script for punctuation.
            Token t;
            t.kind = Tok::Punct;
            t.text = std::string(1, c);
            out.push_back(t);
            ++i;
        } else {
            fail(std::string("syntax error, unexpected character '") + c + "'");
        }
    }
    // The list always ends with an End token. Parser::peek clamps to the last token and take does
    // not step past it, so without this one an empty statement would index an empty vector.
    out.push_back(Token{});
    return out;
}

// ---------------------------------------------------------------- statements

struct Node {
    enum Kind { Number, String, Name, Call, Index, Field, Negate, Binary, Range, All };
    Kind kind = Number;
    std::string text; // a name, a tag, an operator or a string's value
    Token number;     // a number literal
    // Call: the arguments; Index: the base, then the subscripts; Field and
    // Negate: the operand; Binary: both operands; Range: low and high.
    std::vector<Node> kids;
    int height = 1; // of the tree from here down
};

struct Statement {
    enum Kind { Empty, Call, Assign, End };
    Kind kind = Empty;
    std::string name;
    std::vector<Node> args; // a call's arguments; an assignment's value
};

bool isRelational(const std::string &op) {
    return op == "EQ" || op == "NE" || op == "LT" || op == "LE" || op == "GT" || op == "GE";
}

// Recursive descent over the tokens, with one method for each level of binding. A parser serves
// one statement: p_ moves forward only, nothing is evaluated here, and a syntax error leaves by
// exception, with the tree built so far thrown away.
class Parser {
  public:
    explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

    Statement statement(const std::string &code) {
        Statement s;
        if (atEnd()) return s;
        // The token after the first decides the kind of statement: the end or a comma makes a
        // call, "=" an assignment. Anything else is refused, so the target of an assignment is a
        // plain name, and x[0] = 1 or s.TAG = 1 ends here as an unknown statement.
        const Token &next = peek(1);
        bool punct = next.kind == Tok::Punct;
        if (peek().kind != Tok::Name ||
            !(next.kind == Tok::End || (punct && next.text == ",") || (punct && next.text == "=")))
            fail("unknown statement: " + trim(code));
        s.name = take().text;
        if (atEnd()) {
            // END closes the script only when it stands alone. With an argument list it is looked
            // up as a procedure, and with "=" it is an ordinary variable name.
            s.kind = s.name == "END" ? Statement::End : Statement::Call;
        } else if (take().text == ",") {
            s.kind = Statement::Call;
            // The comma has just been consumed and arguments(false) wants at least one expression,
            // so a call that ends in a comma fails at the end of the statement.
            s.args = arguments(false);
        } else {
            s.kind = Statement::Assign;
            s.args.push_back(expression());
            if (!atEnd()) unexpected();
        }
        return s;
    }

  private:
    // Looking ahead past the end gives the End token again. The reference points into t_, which
    // does not change while parsing, so it stays valid across take().
    const Token &peek(size_t ahead = 0) const { return t_[std::min(p_ + ahead, t_.size() - 1)]; }
    bool at(const char *punct) const { return peek().kind == Tok::Punct && peek().text == punct; }
    bool atName(const char *name) const { return peek().kind == Tok::Name && peek().text == name; }
    bool atEnd() const { return peek().kind == Tok::End; }
    Token take() {
        Token t = peek();
        if (p_ + 1 < t_.size()) ++p_;
        return t;
    }
    void expect(const char *punct) {
        if (!at(punct))
            fail(std::string("syntax error, expected '") + punct + "' before " + what());
        take();
    }
    std::string what() const {
        const Token &t = peek();
        switch (t.kind) {
        case Tok::End:
            return "end of statement";
        case Tok::String:
            return "a string";
        case Tok::Punct:
            return "'" + t.text + "'";
        default:
            return t.text;
        }
    }
    [[noreturn]] void unexpected() const { fail("syntax error, unexpected " + what()); }

    // Nesting is bounded, both while parsing and in the tree that the
    // evaluation walks, so that no line can exhaust the stack.
    struct Depth {
        // Both expression and unary hold a Depth, so a pair of parentheses costs two levels: n
        // pairs around a number reach 2(n + 1), which lets 49 pairs through and refuses 50.
        explicit Depth(Parser &p) : p(p) {
            if (++p.depth_ > 100) fail("syntax error, expression nested too deeply");
        }
        ~Depth() { --p.depth_; }
        Parser &p;
    };

    // Sets the height from the children and refuses tall trees. Depth does not see a chain such as
    // 1+1+1, which is parsed in a loop, yet each operator puts the tree so far one level deeper on
    // the left: 100 terms give a height of 100 and one more fails. A new kind of node with
    // children must pass through here too.
    static Node grown(Node n) {
        for (const Node &k : n.kids)
            n.height = std::max(n.height, k.height + 1);
        if (n.height > 100) fail("syntax error, expression nested too deeply");
        return n;
    }
    static Node binary(std::string op, Node left, Node right) {
        Node n;
        n.kind = Node::Binary;
        n.text = std::move(op);
        n.kids.push_back(std::move(left));
        n.kids.push_back(std::move(right));
        return grown(std::move(n));
    }

    // From the loosest binding: relational, additive, multiplicative, unary
    // minus, power, then subscripts and fields.
    Node expression() {
        Depth d(*this);
        Node left = additive();
        while (peek().kind == Tok::Name && isRelational(peek().text)) {
            std::string op = take().text;
            left = binary(op, std::move(left), additive());
        }
        return left;
    }
    // The loop makes equal operators group from the left: 10 - 3 - 2 becomes (10 - 3) - 2, which
    // is 5. The relational and multiplicative levels work the same way.
    Node additive() {
        Node left = term();
        while (at("+") || at("-")) {
            std::string op = take().text;
            left = binary(op, std::move(left), term());
        }
        return left;
    }
    Node term() {
        Node left = unary();
        while (at("*") || at("/") || atName("MOD")) {
            std::string op = take().text;
            left = binary(op, std::move(left), unary());
        }
        return left;
    }
    Node unary() {
        Depth d(*this);
        if (at("+")) {
            take();
            return unary();
        }
        // The minus takes in everything down to the power, since the operand is a whole unary:
        // -2^2 is read as -(2^2) and gives -4.
        if (at("-")) {
            take();
            Node n;
            n.kind = Node::Negate;
            n.kids.push_back(unary());
            return grown(std::move(n));
        }
        Node base = postfix();
        if (!at("^")) return base;
        take();
        // The exponent is read as a unary, so it may carry a sign of its own, as in 2^-1.
        return binary("^", std::move(base), unary());
    }
    // Each subscript or field wraps what was read before it, so the base is the first child:
    // s[2].TAG is a Field over an Index over s. Field evaluation relies on this nesting to tell
    // one record from many.
    Node postfix() {
        Node n = primary();
        for (;;) {
            if (at("[")) {
                take();
                Node index;
                index.kind = Node::Index;
                index.kids.push_back(std::move(n));
                index.kids.push_back(subscript());
                while (at(",")) {
                    take();
                    index.kids.push_back(subscript());
                }
                expect("]");
                n = grown(std::move(index));
            } else if (at(".")) {
                take();
                if (peek().kind != Tok::Name) unexpected();
                Node field;
                field.kind = Node::Field;
                field.text = take().text;
                field.kids.push_back(std::move(n));
                n = grown(std::move(field));
            } else {
                return n;
            }
        }
    }
    // A "*" can begin no expression, so seeing it here is enough to know that the whole dimension
    // is meant. All and Range nodes are made nowhere else, and a range needs its low end written
    // out: x[:5] is a syntax error.
    Node subscript() {
        Node all;
        all.kind = Node::All;
        if (at("*")) {
            take();
            return all;
        }
        Node low = expression();
        if (!at(":")) return low;
        take();
        Node range;
        range.kind = Node::Range;
        range.kids.push_back(std::move(low));
        if (at("*")) {
            take();
            range.kids.push_back(all);
        } else {
            range.kids.push_back(expression());
        }
        return grown(std::move(range));
    }
    Node primary() {
        Node n;
        switch (peek().kind) {
        case Tok::Number:
            n.kind = Node::Number;
            n.number = take();
            return n;
        case Tok::String:
            n.kind = Node::String;
            n.text = take().text;
            return n;
        case Tok::Name:
            // The operators spelled as words arrive as Name tokens. Refusing them here keeps a
            // statement such as y = EQ from reading a variable of that name.
            if (isRelational(peek().text) || peek().text == "MOD") unexpected();
            n.kind = Node::Name;
            n.text = take().text;
            // A name followed by a parenthesis is a function call in every case; elements of a
            // variable are taken with square brackets only.
            if (at("(")) {
                take();
                n.kind = Node::Call;
                n.kids = arguments(true);
            }
            return grown(std::move(n));
        default:
            if (!at("(")) unexpected();
            take();
            n = expression();
            expect(")");
            return n;
        }
    }
    // Arguments up to ")" (a function's) or to the end (a procedure's).
    std::vector<Node> arguments(bool parenthesized) {
        std::vector<Node> args;
        if (parenthesized && at(")")) {
            take();
            return args;
        }
        for (;;) {
            // Both ways of writing a keyword are caught before the expression is parsed: /NAME by
            // its slash, which can begin no expression, and NAME=value by the "=" after a name.
            bool keyword = at("/") || (peek().kind == Tok::Name && peek(1).kind == Tok::Punct &&
                                       peek(1).text == "=");
            if (keyword) fail("syntax error, keyword arguments are not supported");
            args.push_back(expression());
            if (at(",")) {
                take();
            } else if (parenthesized) {
                expect(")");
                return args;
            } else {
                if (!atEnd()) unexpected();
                return args;
            }
        }
    }

    std::vector<Token> t_;
    size_t p_ = 0;
    int depth_ = 0;
};

// ---------------------------------------------------------------- types

// By type code: the name help shows, the bytes of an element (0: the runner
// does not handle such values) and the rank that decides the type of an
// operation's result (0: not a number it computes with).
struct TypeDesc {
    const char *name;
    size_t size;
    int rank;
};
// Indexed directly by the host's type code, so the order of the rows must follow those codes. The
// rank sets what an operation on two types gives: INT with UINT is a UINT, LONG64 with FLOAT a
// FLOAT. STRING has a size but rank 0: it can be stored and copied but not computed with.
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

// A code outside the table gets a description with size and rank 0, so callers refuse it as they
// refuse the types listed but not handled, without a range check of their own.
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
uint64_t narrow(uint64_t bits, int type) {
    // The cast to the narrow type drops the high bits and the cast back extends the sign: 40000 as
    // an INT becomes -25536, and 300 as a BYTE 44. For FLOAT and DOUBLE the bits stay untouched,
    // which lets negate call this whatever the number type.
    withNumber(type, [&](auto x) {
        if constexpr (std::is_integral_v<decltype(x)>) bits = uint64_t(decltype(x)(bits));
    });
    return bits;
}

// A double to an integer as C truncates, saturated so that it stays defined.
int64_t truncate(double d) {
    if (std::isnan(d)) return 0;
    // The limit is 2^63, which a double holds exactly, while INT64_MAX would round up to it. The
    // test is therefore >= on this side, and a plain < on the other, where -2^63 is itself a valid
    // result.
    if (d >= 9223372036854775808.0) return INT64_MAX;
    if (d < -9223372036854775808.0) return INT64_MIN;
    return int64_t(d);
}

double toDouble(const Scalar &s, int type) {
    if (isReal(type)) return s.real;
    return isSigned(type) ? double(int64_t(s.bits)) : double(s.bits);
}

// Takes numbers only; the callers have ruled strings out. Only the member that the target type
// uses is filled. A real goes to an integer by truncation and is then cut to the type's width:
// 300.7 to BYTE gives 300, then 44.
Scalar convert(const Scalar &s, int from, int to) {
    Scalar r;
    if (isReal(to)) {
        r.real = toDouble(s, from);
        if (to == IDL_TYP_FLOAT) r.real = toFloat(r.real);
    } else if (isReal(from)) {
        r.bits = narrow(uint64_t(truncate(s.real)), to);
    } else {
        r.bits = narrow(s.bits, to);
    }
    return r;
}

// Copying the bytes asks nothing of the alignment of p and breaks no aliasing rule, which matters
// because p may be any offset within a record of the host.
template <typename T> T read(const UCHAR *p) {
    T x;
    std::memcpy(&x, p, sizeof x);
    return x;
}
template <typename T> void write(UCHAR *p, T x) {
    std::memcpy(p, &x, sizeof x);
}

// The one way an element gets from host memory into a Scalar, with store as its counterpart. A
// string's text is copied, so the Scalar stays valid after the variable it came from is changed or
// released.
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
        // The host frees the text that the slot held before it stores a copy of the new one. The
        // slot must therefore hold a valid or zeroed descriptor already; makeValue and records see
        // to that.
        IDL_StrStore(reinterpret_cast<IDL_STRING *>(p), s.text.c_str());
        return;
    }
    // The type picks the member that is written: real for FLOAT and DOUBLE, bits for the integers.
    // Callers may thus fill both, as eval and negate do.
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

// The "#" keeps trailing zeros, so that all values show the same number of digits: 1.0 with 6
// digits is 1.00000, set right in 13 columns. The longest FLOAT, such as -1.23457e-38, takes 12 of
// them, which leaves a blank between neighbours.
std::string formatReal(double d, int width, int digits) {
    char buf[64];
    if (std::isnan(d))
        std::snprintf(buf, sizeof buf, "%*s", width, "NaN");
    else if (std::isinf(d))
        std::snprintf(buf, sizeof buf, "%*s", width, d < 0 ? "-Infinity" : "Infinity");
    else
        std::snprintf(buf, sizeof buf, "%#*.*g", width, digits, d);
    return buf;
}

// An element as print shows it: each number type in its own width.
std::string format(int type, const Scalar &s) {
    // The widths are what separates numbers on a line, since Printer puts no blank between them.
    // Each leaves room for the longest value and at least one blank: -2147483648 takes 11 of the
    // 12 columns of a LONG.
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
        return formatReal(s.real, 13, 6);
    case IDL_TYP_DOUBLE:
        return formatReal(s.real, 16, 8);
    default:
        return s.text;
    }
    return buf;
}

// ---------------------------------------------------------------- operations

template <typename T> bool relate(const std::string &op, const T &x, const T &y) {
    // Anything that is not one of the first five is taken for GE, so callers must check with
    // isRelational first. Texts are compared character by character, so 'B' LT 'a' holds in ASCII.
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
    // Squares the base for each bit of the exponent and multiplies in those that are set. For 3^5,
    // binary 101, the result goes 3, then stays while the base becomes 81, then 243. Unsigned
    // arithmetic makes the overflow wrap.
    uint64_t r = 1;
    for (; exp; exp >>= 1, base *= base)
        if (exp & 1) r *= base;
    return r;
}

// x op y, both of `type`; a relational operator gives 1 or 0.
Scalar apply(const std::string &op, const Scalar &x, const Scalar &y, int type) {
    // A relational result is in bits even when the operands are real or strings, so the caller
    // must store it as a BYTE and not in the operands' type. For strings, Machine::binary lets
    // only "+" and the comparisons through.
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
    // Integers are computed as unsigned 64-bit values, where overflow is defined, and cut to the
    // type at the end: 32767 + 1 as INT gives 32768, which narrow turns into -32768. Signed values
    // arrive sign-extended, so the low bits come out right for them too.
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
        // INT64_MIN / -1 overflows in C++ and may trap, for the remainder as well. Dividing by -1
        // is therefore done as a negation in unsigned arithmetic, and the remainder is 0.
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

// ---------------------------------------------------------------- values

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
    // From here on the Value alone is responsible for the temporary. A null pointer is accepted
    // and nothing is released for it, which callProcedure uses for a call that gave no value.
    static Value owned(IDL_VPTR v, bool record = false) {
        Value x = borrowed(v, record);
        x.owned_ = true;
        return x;
    }
    // The source is left with a null pointer, so its destructor releases nothing and the temporary
    // has one owner at a time. Copying is ruled out below for the same reason.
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
    // Call this only once the host has taken the temporary's storage, as assign does after
    // IDL_VarCopy. Without it, the destructor would release the same temporary a second time.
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

IDL_ARRAY *arrayOf(IDL_VPTR v) {
    // The structure flag is tested first because a structure keeps its array descriptor in another
    // member of the value union than a plain array does; reading value.arr of one would give a
    // wrong pointer.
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
// Points into the host's own storage, so it holds only while the variable lives and is not
// reassigned. For a scalar k is ignored and the value itself is meant; for an array nothing checks
// k against the count.
UCHAR *elementAt(IDL_VPTR v, size_t k) {
    if (IDL_ARRAY *a = arrayOf(v)) return a->data + k * size_t(a->elt_len);
    return reinterpret_cast<UCHAR *>(&v->value);
}
Scalar element(IDL_VPTR v, size_t k) {
    return load(v->type, elementAt(v, k));
}

// A new temporary of `type`: a scalar, or an array of the dimensions given.
Value makeValue(int type, const std::vector<IDL_MEMINT> &dims) {
    if (typeDesc(type).size == 0)
        fail(std::string(typeDesc(type).name) + " values are not supported");
    if (dims.empty()) {
        IDL_VPTR t = IDL_Gettmp();
        // Both kinds of result start zeroed, which for a STRING is an empty descriptor. The first
        // store into it then finds no old text to free.
        t->type = UCHAR(type);
        std::memset(&t->value, 0, sizeof t->value); // the host leaves it as it is
        return Value::owned(t);
    }
    IDL_VPTR t = nullptr;
    // The host's function takes a pointer to non-const dimensions, hence the copy.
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

// Records first .. first + n - 1 of a structure array, with texts of their own.
Value records(IDL_VPTR v, size_t first, size_t n, bool single) {
    IDL_ARRAY *from = v->value.s.arr;
    IDL_VPTR t = nullptr;
    if (!IDL_MakeTempStructVector(v->value.s.sdef, IDL_MEMINT(n), &t, 1) || !t)
        fail("cannot make the structure array");
    // The temporary gets its owner before anything else can throw, and single marks it as one
    // record taken by a subscript, which field looks at later.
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
            std::string text =
                idlhost::text(read<IDL_STRING>(from->data + (first + k) * size + size_t(off)));
            IDL_StrStore(reinterpret_cast<IDL_STRING *>(to + k * size + size_t(off)), text.c_str());
        }
    return out;
}

// Elements first .. first + n - 1 of v: a scalar when `single`, else a vector.
Value select(IDL_VPTR v, size_t first, size_t n, bool single) {
    // Either way the result is a copy that shares no storage with v, so it outlives the base it
    // was taken from, which may itself be a temporary released as the subscript returns.
    if (isStruct(v)) return records(v, first, n, single);
    Value out = makeValue(v->type, single ? std::vector<IDL_MEMINT>{}
                                          : std::vector<IDL_MEMINT>{IDL_MEMINT(n)});
    for (size_t k = 0; k < n; ++k)
        store(v->type, elementAt(out.get(), k), element(v, first + k));
    return out;
}

// ---------------------------------------------------------------- output

// Free-format output as print writes it: each number in its type's width,
// strings set off by a blank, a new line for each row of an array of two or
// more dimensions and wherever the line would pass 80 columns.
class Printer {
  public:
    explicit Printer(std::ostream &out) : out_(out) {}

    void value(IDL_VPTR v) {
        if (v->type == IDL_TYP_UNDEF) fail("variable is undefined");
        if (isStruct(v)) {
            std::vector<std::string> tags = idlhost::tagNames(v);
            for (size_t k = 0; k < countOf(v); ++k) {
                breakLine();
                line_ = "{";
                for (const std::string &tag : tags) {
                    int type = idlhost::tagType(v, tag);
                    item(format(type, load(type, elementAt(v, k) + idlhost::tagOffset(v, tag))),
                         type == IDL_TYP_STRING);
                }
                line_ += "}";
                breakLine();
            }
            return;
        }
        IDL_ARRAY *a = arrayOf(v);
        // The first dimension varies fastest in memory, so its length is the length of a printed
        // row: an array of 3 by 2 gives two lines of three numbers. For a scalar or a vector row
        // is 0, and only the line width breaks it.
        size_t row = a && a->n_dim > 1 ? size_t(a->dim[0]) : 0;
        for (size_t k = 0; k < countOf(v); ++k) {
            if (row && k % row == 0) breakLine();
            item(format(v->type, element(v, k)), v->type == IDL_TYP_STRING);
        }
        if (row) breakLine();
    }
    void end() {
        out_ << line_ << '\n';
        line_.clear();
    }

  private:
    static constexpr size_t kWidth = 80;
    bool fresh() const { return line_.empty() || line_ == "{"; }
    void item(const std::string &text, bool isString) {
        std::string piece = isString && !fresh() ? " " + text : text;
        // A break comes before the item that would pass the limit: six LONGs take 72 columns, and
        // the seventh would reach 84 and starts a new line. The blank before a string is dropped
        // there. An item wider than the line is written whole, as nothing is split.
        if (!fresh() && line_.size() + piece.size() > kWidth) {
            breakLine();
            piece = text;
        }
        line_ += piece;
    }
    void breakLine() {
        if (!line_.empty()) end();
    }
    std::ostream &out_;
    std::string line_;
};

// What help shows after a variable's name.
std::string describe(IDL_VPTR v) {
    if (!v || v->type == IDL_TYP_UNDEF) return "UNDEFINED = <Undefined>";
    if (isStruct(v)) return "STRUCT    = -> <Anonymous> Array[" + std::to_string(countOf(v)) + "]";
    std::string name = typeDesc(v->type).name;
    // Pads the type name to nine columns so that the equals signs line up: INT gets six blanks,
    // UNDEFINED none.
    std::string out = name + std::string(name.size() < 9 ? 9 - name.size() : 0, ' ') + " = ";
    if (arrayOf(v)) {
        std::vector<IDL_MEMINT> dims = dimsOf(v);
        out += "Array[";
        for (size_t i = 0; i < dims.size(); ++i)
            out += (i ? ", " : "") + std::to_string(dims[i]);
        return out + "]";
    }
    if (v->type == IDL_TYP_STRING) return out + "'" + idlhost::text(v) + "'";
    // load would fail on a type without a size, and that would end a help listing at the first
    // such variable. The note takes the value's place instead.
    if (typeDesc(v->type).size == 0) return out + "<not shown>";
    return out + format(v->type, element(v, 0));
}

// ---------------------------------------------------------------- execution

class Machine {
  public:
    // Made anew for each statement. What lasts between statements is in vars_: the variables by
    // name, and the set of those that hold one record taken by a subscript.
    Machine(Variables &vars, std::ostream &out) : vars_(vars), out_(out) {}

    void execute(const Statement &s) {
        if (s.kind == Statement::Call) {
            // PRINT and HELP are taken here before the host's routines are searched, so a host
            // procedure of either name cannot be reached from a script.
            if (s.name == "PRINT")
                print(s.args);
            else if (s.name == "HELP")
                help(s.args);
            else
                callProcedure(s.name, s.args);
        } else if (s.kind == Statement::Assign) {
            // The value is computed before assign creates the target. If x does not exist, x = x +
            // 1 fails on the undefined x and leaves no variable behind.
            assign(s.name, eval(s.args[0]));
        }
    }

  private:
    IDL_VPTR lookup(const std::string &name) const {
        auto it = vars_.byName.find(name);
        return it == vars_.byName.end() ? nullptr : it->second;
    }
    // Makes the variable if it is missing, unlike lookup. An argument needs this, since a routine
    // may be called to fill a variable that the script has not set yet.
    IDL_VPTR bind(const std::string &name) {
        IDL_VPTR v = lookup(name);
        if (!v) v = vars_.byName[name] = idlhost::undefinedVar();
        return v;
    }

    void assign(const std::string &name, Value value) {
        IDL_VPTR target = bind(name);
        IDL_VPTR source = value.get();
        bool record = value.record();
        if (source != target) {
            // IDL_VarCopy moves the data out of a temporary and consumes it, while it duplicates
            // an ordinary variable. The flag has to be read before the call, because the source
            // may no longer be looked at afterwards. For x = x nothing is copied.
            bool moves = value.owned() && (source->flags & IDL_V_TEMP);
            IDL_VarCopy(source, target);
            if (moves) value.forget();
        }
        // The mark follows the value: after r = s[2], r.TAG is a scalar like s[2].TAG. Any other
        // assignment must clear it, or a variable that once held a record would keep being treated
        // as one.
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
                IDL_VPTR v = bind(n.text);
                vars_.records.erase(v);
                values.push_back(Value::borrowed(v, false));
            } else {
                values.push_back(eval(n));
            }
        }
        return values;
    }

    // The pointers are only as good as the values they come from, so the callers keep the vector
    // in a local that outlives the host call. Its temporaries are released after the routine has
    // returned.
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
        // The name is checked before the arguments are evaluated, because evaluating them creates
        // the variables they name. A mistyped procedure name therefore leaves no undefined
        // variables behind.
        if (!registered(name, false))
            fail(registered(name, true) ? name + " is a function: call it as v = " + name + "(...)"
                                        : "unknown procedure: " + name);
        std::vector<Value> values = arguments(args);
        idlhost::Outcome out = idlhost::call(name, pointers(values));
        // Takes hold of whatever value came back before the throw below, so it is released whether
        // the routine finished or was abandoned.
        Value ignored = Value::owned(out.value);
        if (out.abandoned) throw Abandoned{};
    }

    Value callFunction(const Node &n) {
        // The runner's own functions come first and hide any host function of the same name. They
        // evaluate their arguments themselves and do not pass through arguments(), so a plain name
        // given to them creates no variable.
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
        // A plain name is looked up and not evaluated, because eval fails on an undefined variable
        // while the count of one is 0.
        if (args[0].kind == Node::Name) {
            IDL_VPTR v = lookup(args[0].text);
            n = v ? countOf(v) : 0;
        } else {
            n = countOf(eval(args[0]).get());
        }
        // A LONG holds counts up to 2147483647; a larger one is returned as a LONG64 so that it
        // does not wrap.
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
        // The result has the argument's shape; a scalar has no dimensions and so gives a scalar.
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
            // The sum is kept in double precision and rounded to FLOAT once, at the end, so small
            // elements are not lost one by one against a large partial sum.
            double sum = 0;
            for (size_t k = 0; k < n; ++k)
                sum += toDouble(element(x, k), x->type);
            int type = x->type == IDL_TYP_DOUBLE ? IDL_TYP_DOUBLE : IDL_TYP_FLOAT;
            return makeScalar(type, convert(Scalar{0, sum, {}}, IDL_TYP_DOUBLE, type));
        }
        // The comparison is strict, so of equal elements the first is kept. It runs through apply
        // in the elements' own type, so large LONG64 values are compared exactly and not as
        // doubles.
        const char *better = name == "MIN" ? "LT" : "GT";
        Scalar best = element(x, 0);
        for (size_t k = 1; k < n; ++k) {
            Scalar s = element(x, k);
            if (apply(better, s, best, x->type).bits) best = s;
        }
        return makeScalar(x->type, best);
    }

    Value eval(const Node &n) {
        switch (n.kind) {
        case Node::Number: {
            Scalar s;
            // Both members are copied and the literal's type decides in store which one is
            // written.
            s.bits = n.number.bits;
            s.real = n.number.real;
            return makeScalar(n.number.type, s);
        }
        case Node::String:
            return Value::owned(IDL_StrToSTRING(n.text.c_str()));
        case Node::Name: {
            IDL_VPTR v = lookup(n.text);
            if (!v || v->type == IDL_TYP_UNDEF) fail("variable is undefined: " + n.text);
            // Borrowed, so reading a variable copies nothing. The record mark travels with the
            // value, so that field and assign can see it.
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
        default:
            fail("syntax error, '*' or ':' outside a subscript");
        }
    }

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
        // With a string on either side, "+" joins texts and a number is turned into its printed
        // form. Comparisons need strings on both sides: 'a' EQ 1 is refused and not compared as
        // text.
        if (x->type == IDL_TYP_STRING || y->type == IDL_TYP_STRING) {
            if (op != "+" && !(relational && x->type == y->type))
                fail("operator " + op + " does not take strings");
            common = IDL_TYP_STRING;
        } else {
            // The higher rank wins, and both operands are converted to it before the operator is
            // applied. In -1 LT 1U the common type is UINT, so -1 becomes 65535 and the result is
            // 0.
            common = typeDesc(x->type).rank >= typeDesc(y->type).rank ? x->type : y->type;
        }
        int result = relational ? IDL_TYP_BYTE : common;
        bool xa = arrayOf(x) != nullptr, ya = arrayOf(y) != nullptr;
        // Without an array on the right the left operand gives the shape; with two arrays the
        // shorter one does, the left on a tie. Vectors of 3 and 5 elements give 3, and the last
        // two are left out. A scalar operand is read at index 0 every time.
        IDL_VPTR shape = !ya || (xa && countOf(x) <= countOf(y)) ? x : y;
        size_t n = countOf(shape);
        Value out = makeValue(result, dimsOf(shape));
        for (size_t k = 0; k < n; ++k) {
            Scalar a = operand(x, xa ? k : 0, common), b = operand(y, ya ? k : 0, common);
            store(result, elementAt(out.get(), k), apply(op, a, b, common));
        }
        return out;
    }

    // Element k of v as a value of type `to`; numbers joined to a string
    // become their printed text.
    static Scalar operand(IDL_VPTR v, size_t k, int to) {
        Scalar s = element(v, k);
        if (to == IDL_TYP_STRING) {
            // The text keeps the leading blanks of its print width: 'a' + 5 gives the "a" followed
            // by an INT in eight columns, which is seven blanks and the 5.
            if (v->type != IDL_TYP_STRING) s.text = format(v->type, s);
            return s;
        }
        return convert(s, v->type, to);
    }

    static Value negate(Value operand) {
        IDL_VPTR x = operand.get();
        checkOperand(x);
        if (x->type == IDL_TYP_STRING) fail("operator - does not take strings");
        Value out = makeValue(x->type, dimsOf(x));
        for (size_t k = 0; k < countOf(x); ++k) {
            Scalar s = element(x, k);
            // Both members are negated and store writes the one that the type uses. An integer
            // wraps within its type, so the negative of 5B is 251.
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
        long offset = idlhost::tagOffset(v, tag);
        if (offset < 0) fail("tag name " + tag + " is undefined for the structure");
        int type = idlhost::tagType(v, tag);
        size_t n = countOf(v);
        // A range is never marked as a record: s[1].TAG is a scalar, while s[1:1].TAG is a vector
        // of one element.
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
        // Reals are cut toward zero, so 2.9 means 2. An unsigned value too large for int64_t is
        // held at INT64_MAX; converted as it is, it would turn negative and count from the end.
        int64_t i = isReal(x->type)     ? truncate(s.real)
                    : isSigned(x->type) ? int64_t(s.bits)
                                        : int64_t(std::min<uint64_t>(s.bits, INT64_MAX));
        // With a size of 5, -1 becomes 4 and -5 becomes 0, while -6 becomes -1 and fails. The
        // message gives the subscript as the script had it, before the size was added.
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
        // A scalar is treated as an array of one element, so x[0] and x[-1] work on it.
        if (dims.empty()) dims.push_back(1);
        const Node &first = n.kids[1];
        if (first.kind == Node::All || first.kind == Node::Range) {
            if (n.kids.size() > 2) fail("a range subscript must be the only subscript");
            size_t lo = 0, hi = size - 1;
            if (first.kind == Node::Range) {
                lo = position(first.kids[0], size);
                if (first.kids[1].kind != Node::All) hi = position(first.kids[1], size);
            }
            if (lo > hi)
                fail("subscript range " + std::to_string(lo) + ":" + std::to_string(hi) +
                     " is empty");
            // Both ends are included, hence the + 1. The result is a vector even when the range
            // covers one element.
            return select(v, lo, hi - lo + 1, false);
        }
        size_t subs = n.kids.size() - 1;
        // A single subscript runs over all elements in storage order, whatever the number of
        // dimensions; otherwise there must be one for each dimension.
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
        // Works from the last dimension inward. For x[1, 1] in an array of 3 by 2, k is 1 after
        // the second subscript and then 1 * 3 + 1 = 4, the same element as x[4].
        for (size_t d = subs; d-- > 0;)
            k = k * (subs == 1 ? size : size_t(dims[d])) + at[d];
        return select(v, k, 1, true);
    }

    void print(const std::vector<Node> &args) {
        // All arguments are evaluated before the first is written, so an error in evaluating a
        // later one leaves no half-printed line.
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
            // Values start at column 17. A name of more than 15 characters would run into them, so
            // it gets a line of its own, with the value below it.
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
                // A plain name is looked up and not evaluated, so that an undefined or unknown
                // variable is described as such and does not end the statement.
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

Runner::Runner(std::ostream &out, std::ostream &err) : out_(out), err_(err) {}

// The boundary where the interpreter's exceptions end. Returns false only for errors of the runner
// itself: a routine that the host abandoned counts as run, since its message is already out.
// Variables set by earlier statements remain after a failure.
bool Runner::run(const std::string &statement, int line) {
    std::string failure;
    try {
        std::string code = codeOf(statement);
        Statement s = Parser(tokenize(code)).statement(code);
        if (s.kind == Statement::End) ended_ = true;
        // An END or an empty statement falls through execute without effect. ended_ does not stop
        // this method; it is runScript that looks at it.
        Machine(vars_, out_).execute(s);
    } catch (const Failure &f) {
        failure = f.text;
    } catch (const Abandoned &) {
        // The host printed the error message; the script goes on.
    } catch (const std::exception &e) {
        failure = std::string("internal error: ") + e.what();
    }
    // Flushed before the error is written, so that the two streams keep their order when they go
    // to the same place.
    out_.flush();
    if (failure.empty()) return true;
    err_ << "prorun: line " << line << ": " << failure << std::endl;
    return false;
}

// Runs the script statement by statement up to END or the end of input and returns how many
// failed. A failure does not stop the script.
int Runner::runScript(std::istream &script) {
    int failures = 0, number = 0, first = 0;
    std::string line, statement;
    bool continued = false;
    while (!ended_ && std::getline(script, line)) {
        ++number;
        // Kept at the line where a continued statement begins, since that is the number its error
        // message gives.
        if (!continued) first = number;
        std::string code = trim(codeOf(line));
        // The comment and trailing blanks are gone by now, so a "$" followed by a comment still
        // continues the line. A blank takes its place, so that words on either side of the break
        // do not run together.
        continued = !code.empty() && code.back() == '$';
        if (continued) {
            statement += code.substr(0, code.size() - 1) + " ";
            continue;
        }
        statement += line;
        if (!run(statement, first)) ++failures;
        statement.clear();
    }
    // The script ended on a line that asked for another. What has been collected is run as it
    // stands, so the last statement is not dropped without a word.
    if (continued && !run(statement, first)) ++failures;
    return failures;
}

IDL_VPTR Runner::variable(const std::string &name) const {
    // Names are stored in upper case, so the caller may use either. The pointer still belongs to
    // the runner's table, and an unknown name gives null.
    auto it = vars_.byName.find(upper(name));
    return it == vars_.byName.end() ? nullptr : it->second;
}

} // namespace prorun
