// The runner's own errors: a statement it cannot run, and a routine that the
// host abandoned. Both are C++ exceptions, thrown from the runner's frames only.
#pragma once

#include <string>

namespace prorun {

// The runner cannot run the statement; the text says why.
struct Failure {
    std::string text;
};

// The host abandoned a routine with an error message, which it has printed.
struct Abandoned {};

[[noreturn]] inline void fail(const std::string &text) {
    throw Failure{text};
}

} // namespace prorun
