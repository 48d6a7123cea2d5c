// What print and help write.
#pragma once

#include "idlhost.h"
#include "types.h"

#include <iosfwd>
#include <string>

namespace prorun {

// An element as print shows it: each number type in its own width.
std::string format(int type, const Scalar &s);

// Free-format output as print writes it: each number in its type's width,
// a string as it is, the elements of a string array a blank apart. An array
// goes on from where the line stands and ends it after each of its rows, with
// an empty line between the planes of three or more dimensions. Records go
// one after another, each in braces, a blank before each string field. A line
// that an item would take past 80 columns is ended before it.
class Printer {
  public:
    explicit Printer(std::ostream &out) : out_(out) {}

    void value(IDL_VPTR v);
    // Ends the statement's output: the line, unless an array has just ended it.
    void end();

  private:
    static constexpr size_t kWidth = 80;
    void item(const std::string &piece);
    void newLine();
    std::ostream &out_;
    std::string line_;
    bool open_ = true; // the line is owed a new line character
};

// What help shows after a variable's name.
std::string describe(IDL_VPTR v);

} // namespace prorun
