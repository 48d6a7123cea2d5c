/*
 * Builds a Statement from the text of one statement by recursive descent over its tokens. The
 * first two tokens decide between a procedure call and an assignment; below that, each grammar
 * level calls the next tighter one and wraps the results in Nodes. All methods share the cursor
 * p_, which only take moves, so each rule leaves it on the first token it did not use. An error
 * throws out of the whole parse, with no recovery.
 */
#include "parser.h"

#include "errors.h"

#include <algorithm>
#include <utility>

namespace prorun {
namespace {

class Parser {
  public:
    explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

    Statement statement(const std::string &code) {
        Statement s;
        if (atEnd()) return s;
        const Token &next = peek(1);
        bool punct = next.kind == Tok::Punct;
        // A statement must be a name followed by its end, a comma or an equals sign, as in HELP,
        // PRINT, x or a = 1. Anything else, such as x[0] = 1, is refused here before any token is
        // taken.
        if (peek().kind != Tok::Name ||
            !(next.kind == Tok::End || (punct && next.text == ",") || (punct && next.text == "=")))
            fail("unknown statement: " + trim(code));
        s.name = take().text;
        if (atEnd()) {
            s.kind = s.name == "END" ? Statement::End : Statement::Call;
        } else if (take().text == ",") {
            s.kind = Statement::Call;
            s.args = arguments(false);
        } else {
            s.kind = Statement::Assign;
            s.args.push_back(expression());
            if (!atEnd()) unexpected();
        }
        return s;
    }

  private:
    // Stays on the last token when asked to look further, so looking ahead needs no bounds check;
    // the token list must not be empty.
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
        explicit Depth(Parser &p) : p(p) {
            // Both expression and unary count, so a pair of parentheses costs two levels: 49 pairs
            // around a number pass and 50 do not. If this throws, the destructor does not run and
            // depth_ stays raised, which no longer matters because the parse is over.
            if (++p.depth_ > 100) fail("syntax error, expression nested too deeply");
        }
        ~Depth() { --p.depth_; }
        Parser &p;
    };

    // Call it once the kids are attached. It catches what Depth cannot: a chain like 1 + 1 + 1
    // loops in additive without deeper recursion, yet each operator makes the tree one level
    // taller.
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
    Node additive() {
        Node left = term();
        while (at("+") || at("-")) {
            std::string op = take().text;
            // The tree so far becomes the left operand, so 10 - 4 - 3 is (10 - 4) - 3 = 3.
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
        if (at("-")) {
            take();
            Node n;
            n.kind = Node::Negate;
            // The operand is a whole unary, including a power, so -2 ^ 2 is -(2 ^ 2).
            n.kids.push_back(unary());
            return grown(std::move(n));
        }
        Node base = postfix();
        if (!at("^")) return base;
        take();
        // The exponent is read by unary, so it may carry a sign, as in 2 ^ -1.
        return binary("^", std::move(base), unary());
    }
    Node postfix() {
        Node n = primary();
        for (;;) {
            if (at("[")) {
                take();
                Node index;
                index.kind = Node::Index;
                // The base is always kid 0 and the subscripts follow from kid 1, the order that
                // the execution relies on. The loop allows chains: s[0].TAG becomes a Field over
                // an Index.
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
    Node subscript() {
        Node all;
        all.kind = Node::All;
        // Tested first because no expression can start with an asterisk. x[2:*] becomes a Range
        // whose second kid is an All node.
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
            // Operator words arrive as names, so they are refused as operands here.
            if (isRelational(peek().text) || peek().text == "MOD") unexpected();
            n.kind = Node::Name;
            n.text = take().text;
            // A name before a parenthesis is always a function call; elements are reached with
            // square brackets only.
            if (at("(")) {
                take();
                n.kind = Node::Call;
                n.kids = arguments(true);
            }
            return grown(std::move(n));
        default:
            if (!at("(")) unexpected();
            take();
            // Parentheses add no node, so the tree holds only the inner expression.
            n = expression();
            expect(")");
            return n;
        }
    }
    // Arguments up to ")" (a function's) or to the end (a procedure's).
    std::vector<Node> arguments(bool parenthesized) {
        std::vector<Node> args;
        // Only a function may have an empty list. After a procedure's comma an argument must
        // follow, so PRINT with a trailing comma fails at the end of the statement.
        if (parenthesized && at(")")) {
            take();
            return args;
        }
        for (;;) {
            // Recognises /NAME and NAME=value before expression sees them, to give a clearer
            // message than a plain syntax error.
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

} // namespace

// The text is passed on beside its tokens because the message for an unknown statement quotes it.
Statement parse(const std::string &code) {
    return Parser(tokenize(code)).statement(code);
}

} // namespace prorun
