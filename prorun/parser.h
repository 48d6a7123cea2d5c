// The tree of a statement, as the parser makes it from the statement's tokens.
#pragma once

#include "tokens.h"

#include <string>
#include <vector>

namespace prorun {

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

// The statement in a line's code (comment removed). A syntax error is a
// Failure; nothing has run then.
Statement parse(const std::string &code);

} // namespace prorun
