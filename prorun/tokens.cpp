/*
 * Cuts the text of a statement into tokens, with the small text helpers that this needs. The
 * tokenizer walks over the characters once with a single index, which the number reader shares and
 * leaves just past its literal. Names come out in upper case, so later comparisons can be exact,
 * while strings keep their case. Text that fits no token ends in fail(), and a list that is
 * returned closes with an End token.
 */
#include "tokens.h"

#include "errors.h"
#include "idlhost.h"
#include "types.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace prorun {

// The ctype functions need a value in the range of unsigned char (or EOF). Where char is signed, a
// byte above 0x7F would reach them as a negative number, which is undefined.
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
    // Both searches use the same set of characters, so once b is found the second search finds
    // something too.
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string codeOf(const std::string &line) {
    char quote = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        // Inside quotes only the same quote character ends the string, so 'a;b' and "it's; so"
        // keep their semicolons. An unclosed quote hides the rest of the line from the comment
        // test.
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

bool isRelational(const std::string &op) {
    return op == "EQ" || op == "NE" || op == "LT" || op == "LE" || op == "GT" || op == "GE";
}

namespace {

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
    // Compared as a whole with the upper-cased letters after the digits, so "U" does not catch
    // "UL" and the order of the rows is free.
    const char *text;
    int type;
    uint64_t max;
};
const Suffix kSuffixes[] = {
    {"B", IDL_TYP_BYTE, 0xFF},         {"S", IDL_TYP_INT, 0x7FFF},
    {"U", IDL_TYP_UINT, 0xFFFF},       {"US", IDL_TYP_UINT, 0xFFFF},
    {"L", IDL_TYP_LONG, 0x7FFFFFFF},   {"UL", IDL_TYP_ULONG, 0xFFFFFFFF},
    {"LL", IDL_TYP_LONG64, INT64_MAX}, {"ULL", IDL_TYP_ULONG64, UINT64_MAX},
};

// A number literal from s[i] on: 5 (INT, or LONG when it needs to be), 5B,
// 5S, 5U, 5L, 5UL, 5LL, 5ULL; 0.1, 1e3, .5 (FLOAT); 0.1D, 1d3, 2D (DOUBLE).
Token number(const std::string &s, size_t &i) {
    // Reading past the end gives a NUL, which is neither digit nor letter, so the lookahead below
    // needs no bounds checks.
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
        // j looks ahead and i moves only once the letter proves to be an exponent. 1d3 has digits
        // after it; in 2D+x the D stands alone, giving the double 2 and leaving "+" as an
        // operator. In 1ex neither holds, so the letters fall through to the suffix and are
        // refused there.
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
        // strtod knows e as the exponent letter but not d, so 1d3 is read as 1e3. For 2D it gets
        // "2e" and stops after the 2, which is the value wanted.
        for (char &c : written)
            if (c == 'd' || c == 'D') c = 'e';
        t.text = written;
        t.real = std::strtod(written.c_str(), nullptr);
        t.type = dbl ? IDL_TYP_DOUBLE : IDL_TYP_FLOAT;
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
        // Tested before multiplying, since afterwards the value would already have wrapped. With
        // 1844674407370955161 read so far, a next digit of 5 just reaches UINT64_MAX, and a 6 is
        // refused.
        if (t.bits > (UINT64_MAX - d) / 10) fail("syntax error, integer too large: " + t.text);
        t.bits = t.bits * 10 + d;
    }
    if (suffix.empty()) {
        if (t.bits > uint64_t(INT64_MAX)) fail("syntax error, integer too large: " + t.text);
        // The smallest signed type from INT up that holds the value: 32767 is an INT, 32768 a LONG
        // and 2147483648 a LONG64.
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

} // namespace

std::vector<Token> tokenize(const std::string &s) {
    std::vector<Token> out;
    size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        // Tells the two uses of "." apart. After a name, a number, a string or a closing bracket
        // it is punctuation, as in s.TAG; elsewhere, with a digit behind it, it starts a number
        // such as .5.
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
            // A doubled quote stands for one, so 'it''s' gives it's. The loop leaves i just past
            // the closing quote.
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
            Token t;
            t.kind = Tok::Punct;
            t.text = std::string(1, c);
            out.push_back(t);
            ++i;
        } else {
            fail(std::string("syntax error, unexpected character '") + c + "'");
        }
    }
    out.push_back(Token{});
    return out;
}

} // namespace prorun
