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
// strings set off by a blank, a new line for each row of an array of two or
// more dimensions and wherever the line would pass 80 columns.
class Printer {
  public:
    explicit Printer(std::ostream &out) : out_(out) {}

    void value(IDL_VPTR v);
    void end();

  private:
    static constexpr size_t kWidth = 80;
    bool fresh() const { return line_.empty() || line_ == "{"; }
    void item(const std::string &text, bool isString);
    void breakLine();
    std::ostream &out_;
    std::string line_;
};

// What help shows after a variable's name.
std::string describe(IDL_VPTR v);

} // namespace prorun
