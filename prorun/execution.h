// The execution of a statement: procedure calls, print, help and assignments.
#pragma once

#include "parser.h"
#include "runner.h"

#include <iosfwd>

namespace prorun {

// Runs s against the script's variables; print and help write to out. The
// runner's own errors are Failures; a routine that the host abandoned is
// Abandoned. The host's long jumps end inside idlhost::call and never cross
// the runner's frames.
void execute(const Statement &s, Variables &vars, std::ostream &out);

} // namespace prorun
