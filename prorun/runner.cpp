// The interpreter of prorun (see runner.h). A statement goes through three
// steps: its tokens (tokens.h), a small tree (parser.h), then its execution
// (execution.h), on values that are host variables (values.h, types.h), with
// print and help output (output.h). Nothing runs before the whole statement
// has been read, so a syntax error never leaves a routine half called.
#include "runner.h"

#include "errors.h"
#include "execution.h"
#include "parser.h"
#include "tokens.h"

#include <exception>
#include <istream>
#include <ostream>

namespace prorun {

Runner::Runner(std::ostream &out, std::ostream &err) : out_(out), err_(err) {}

bool Runner::run(const std::string &statement, int line) {
    std::string failure;
    try {
        std::string code = codeOf(statement);
        Statement s = parse(code);
        if (s.kind == Statement::End) ended_ = true;
        execute(s, vars_, out_);
    } catch (const Failure &f) {
        failure = f.text;
    } catch (const Abandoned &) {
        // The host printed the error message; the script goes on.
    } catch (const std::exception &e) {
        failure = std::string("internal error: ") + e.what();
    }
    out_.flush();
    if (failure.empty()) return true;
    err_ << "prorun: line " << line << ": " << failure << std::endl;
    return false;
}

int Runner::runScript(std::istream &script) {
    int failures = 0, number = 0, first = 0;
    std::string line, statement;
    bool continued = false;
    while (!ended_ && std::getline(script, line)) {
        ++number;
        if (!continued) first = number;
        std::string code = trim(codeOf(line));
        continued = !code.empty() && code.back() == '$';
        if (continued) {
            statement += code.substr(0, code.size() - 1) + " ";
            continue;
        }
        statement += line;
        if (!run(statement, first)) ++failures;
        statement.clear();
    }
    if (continued && !run(statement, first)) ++failures;
    return failures;
}

IDL_VPTR Runner::variable(const std::string &name) const {
    auto it = vars_.byName.find(upper(name));
    return it == vars_.byName.end() ? nullptr : it->second;
}

} // namespace prorun
