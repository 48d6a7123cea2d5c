// The script's text: lines, comments and the tokens of a statement.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace prorun {

unsigned char uc(char c);
std::string upper(std::string s);
std::string trim(const std::string &s);

// The code of a line: what comes before a comment, which starts at a ";"
// outside quotes.
std::string codeOf(const std::string &line);

enum class Tok { End, Name, Number, String, Punct };

struct Token {
    Tok kind = Tok::End;
    std::string text;  // a name in upper case, a string's value, punctuation, a number as written
    int type = 0;      // a number's type code
    uint64_t bits = 0; // an integer's value
    double real = 0;   // a float's value
};

// The tokens of a statement's code, ending in a token of kind End. A bad
// token is a Failure.
std::vector<Token> tokenize(const std::string &s);

// EQ NE LT LE GT GE.
bool isRelational(const std::string &op);

} // namespace prorun
