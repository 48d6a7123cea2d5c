// The interpreter of prorun: runs IDL scripts, a statement per line, against
// the routines that the module registered with the stand-in host.
//
// It knows the few forms that the example scripts use, all of them plain IDL:
//   NAME                       a procedure call without arguments
//   NAME, arg, ...             a procedure call; print and help are built in
//   v = expr                   an assignment
//   end                        the end of the script (optional)
// Expressions: string, integer and float literals with IDL's suffixes,
// variables, function calls NAME(arg, ...), subscripts x[i], x[i, j],
// x[lo:hi], x[lo:*], fields s.TAG, the operators + - * / ^ MOD and
// EQ NE LT LE GT GE, parentheses, and the functions n_elements, total, min,
// max and the conversions byte, fix, uint, long, ulong, long64, ulong64,
// float and double. Strings join with + and compare with one another; a string
// and a number do not mix (the host would read the string as a number). A
// variable named as an argument is passed itself, so that a routine can write
// into it; an unknown name there becomes a new undefined variable.
// A trailing "$" continues a statement on the next line, ";" starts a comment.
#pragma once

#include "idlhost.h"

#include <iosfwd>
#include <map>
#include <set>
#include <string>

namespace prorun {

// The script's variables: host variables by upper-case name. Those holding a
// single record taken by a subscript (cams[0]) give scalar fields, as in IDL.
struct Variables {
    std::map<std::string, IDL_VPTR> byName;
    std::set<IDL_VPTR> records;
};

class Runner {
  public:
    // print and help write to out; the runner's own errors go to err.
    Runner(std::ostream &out, std::ostream &err);

    // Runs one statement; `line` is the script line it starts on. Returns
    // false when the runner could not run it (an unknown statement, a syntax
    // error, an unknown routine, an expression it cannot evaluate): the error,
    // naming the line, went to err. A routine that an error message abandons
    // counts as run, as at the host's main level; the host has printed why.
    bool run(const std::string &statement, int line);

    // Runs a script up to its end or an END statement. Returns the number of
    // statements that could not be run; each failed one is skipped.
    int runScript(std::istream &script);

    bool ended() const { return ended_; }
    // The variable of that name (in any case), or null.
    IDL_VPTR variable(const std::string &name) const;

  private:
    std::ostream &out_;
    std::ostream &err_;
    Variables vars_;
    bool ended_ = false;
};

} // namespace prorun
