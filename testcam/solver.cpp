#include "solver.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <regex>
#include <vector>

namespace testcam {

namespace {

constexpr int kMaxDepth = 12;
// Formula evaluations one inversion may spend before it gives up.
constexpr long kBudget = 50000;

const char *nameOf(ArvGcNode *node) {
    const char *n = ARV_IS_GC_FEATURE_NODE(node)
                        ? arv_gc_feature_node_get_name(ARV_GC_FEATURE_NODE(node))
                        : nullptr;
    return n ? n : "?";
}

const char *tagOf(ArvGcNode *node) {
    return arv_dom_node_get_node_name(ARV_DOM_NODE(node));
}

bool isFormula(ArvGcNode *node) {
    return strcmp(tagOf(node), "IntSwissKnife") == 0 || strcmp(tagOf(node), "SwissKnife") == 0;
}

bool isConverter(ArvGcNode *node) {
    return strcmp(tagOf(node), "IntConverter") == 0 || strcmp(tagOf(node), "Converter") == 0;
}

template <class F> void eachProperty(ArvGcNode *node, F &&f) {
    for (ArvDomNode *c = arv_dom_node_get_first_child(ARV_DOM_NODE(node)); c;
         c = arv_dom_node_get_next_sibling(c))
        if (ARV_IS_GC_PROPERTY_NODE(c)) f(ARV_GC_PROPERTY_NODE(c));
}

ArvGcPropertyNode *property(ArvGcNode *node, ArvGcPropertyNodeType type) {
    ArvGcPropertyNode *found = nullptr;
    eachProperty(node, [&](ArvGcPropertyNode *p) {
        if (!found && arv_gc_property_node_get_node_type(p) == type) found = p;
    });
    return found;
}

std::string text(ArvGcPropertyNode *p) {
    GError *error = nullptr;
    const char *s = p ? arv_gc_property_node_get_string(p, &error) : nullptr;
    g_clear_error(&error);
    return s ? s : "";
}

} // namespace

// A formula with its variables, constants and sub-expressions, evaluated
// under values of the variables that may differ from what they read.
struct Formula {
    ArvEvaluator *evaluator = nullptr;
    bool floating = false;
    std::vector<std::string> names;
    std::vector<ArvGcNode *> nodes;
    std::vector<bool> floats;
    std::string source; // the formula and its sub-expressions, for its literals

    Formula(ArvGcNode *node, ArvGcPropertyNodeType formula, bool floating_) : floating(floating_) {
        source = text(property(node, formula));
        evaluator = arv_evaluator_new(source.c_str());
        eachProperty(node, [&](ArvGcPropertyNode *p) {
            const char *name = arv_gc_property_node_get_name(p);
            switch (arv_gc_property_node_get_node_type(p)) {
            case ARV_GC_PROPERTY_NODE_TYPE_P_VARIABLE:
                if (ArvGcNode *linked = arv_gc_property_node_get_linked_node(p)) {
                    names.emplace_back(name ? name : "");
                    nodes.push_back(linked);
                    floats.push_back(ARV_IS_GC_FLOAT(linked));
                }
                break;
            case ARV_GC_PROPERTY_NODE_TYPE_CONSTANT:
                arv_evaluator_set_constant(evaluator, name, text(p).c_str());
                source += " " + text(p);
                break;
            case ARV_GC_PROPERTY_NODE_TYPE_EXPRESSION:
                arv_evaluator_set_sub_expression(evaluator, name, text(p).c_str());
                source += " " + text(p);
                break;
            default:
                break;
            }
        });
    }
    ~Formula() { g_object_unref(evaluator); }
    Formula(const Formula &) = delete;
    Formula &operator=(const Formula &) = delete;

    void set(const char *name, int64_t v, bool asFloat) const {
        if (asFloat)
            arv_evaluator_set_double_variable(evaluator, name, double(v));
        else
            arv_evaluator_set_int64_variable(evaluator, name, v);
    }
    bool evaluate(const std::vector<int64_t> &values, int64_t *out) const {
        for (size_t i = 0; i < names.size(); ++i)
            set(names[i].c_str(), values[i], floats[i]);
        GError *error = nullptr;
        *out = floating ? int64_t(std::llround(arv_evaluator_evaluate_as_double(evaluator, &error)))
                        : arv_evaluator_evaluate_as_int64(evaluator, &error);
        bool ok = !error;
        g_clear_error(&error);
        return ok;
    }

    // Values worth trying for a variable: what it holds, 0 and 1, what is
    // wanted, and each number the formula names with its neighbours, its
    // complement and its single bits (masks, flags, selector values).
    std::vector<int64_t> candidates(int64_t current, const Want &want) const {
        // Common scales too, for a time base or clock that reads 0.
        std::set<int64_t> c = {current, 0, 1, 0xFFFFFFFF, 1000, 1000000, 1000000000};
        if (want.exact) c.insert(want.value);
        static const std::regex number("0[xX][0-9a-fA-F]+|[0-9]+");
        for (auto it = std::sregex_iterator(source.begin(), source.end(), number);
             it != std::sregex_iterator(); ++it) {
            int64_t v = int64_t(strtoull(it->str().c_str(), nullptr, 0));
            for (int64_t x : {v, v - 1, v + 1, int64_t(~uint64_t(v) & 0xFFFFFFFF)})
                c.insert(x);
            for (int bit = 0; bit < 64; ++bit)
                if ((uint64_t(v) >> bit) & 1) c.insert(int64_t(uint64_t(1) << bit));
        }
        return {c.begin(), c.end()};
    }
};

Solver::Solver(ArvGc *genicam, bool cameraOwned, std::set<std::string> frozen)
    : gc_(genicam), cameraOwned_(cameraOwned), frozen_(std::move(frozen)) {}

ArvGcNode *linkedNode(ArvGcNode *feature, ArvGcPropertyNodeType type) {
    ArvGcPropertyNode *p = feature ? property(feature, type) : nullptr;
    return p ? arv_gc_property_node_get_linked_node(p) : nullptr;
}

bool Solver::read(ArvGcNode *node, int64_t *value) {
    GError *error = nullptr;
    if (ARV_IS_GC_ENUMERATION(node))
        *value = arv_gc_enumeration_get_int_value(ARV_GC_ENUMERATION(node), &error);
    else if (ARV_IS_GC_INTEGER(node))
        *value = arv_gc_integer_get_value(ARV_GC_INTEGER(node), &error);
    else if (ARV_IS_GC_BOOLEAN(node))
        *value = arv_gc_boolean_get_value(ARV_GC_BOOLEAN(node), &error);
    else if (ARV_IS_GC_FLOAT(node))
        *value = int64_t(std::llround(arv_gc_float_get_value(ARV_GC_FLOAT(node), &error)));
    else
        return false;
    bool ok = !error;
    g_clear_error(&error);
    return ok;
}

void Solver::fail(ArvGcNode *node, const char *what) {
    if (why_.empty()) why_ = std::string(nameOf(node)) + " " + what;
}

bool Solver::reach(ArvGcNode *node, Want want) {
    why_.clear();
    size_t mark = log_.size();
    bool ok = reachNode(node, want, 0);
    if (ok && !kept()) {
        why_ = "every way found undoes another feature's";
        ok = false;
    }
    if (ok)
        why_.clear();
    else
        rollBack(mark);
    log_.clear();
    return ok;
}

void Solver::rollBack(size_t mark) {
    for (; log_.size() > mark; log_.pop_back()) {
        const Written &w = log_.back();
        GError *error = nullptr;
        if (ARV_IS_GC_ENUMERATION(w.node))
            arv_gc_enumeration_set_int_value(ARV_GC_ENUMERATION(w.node), w.before, &error);
        else if (ARV_IS_GC_INTEGER(w.node))
            arv_gc_integer_set_value(ARV_GC_INTEGER(w.node), w.before, &error);
        else if (ARV_IS_GC_BOOLEAN(w.node))
            arv_gc_boolean_set_value(ARV_GC_BOOLEAN(w.node), w.before != 0, &error);
        else if (ARV_IS_GC_FLOAT(w.node))
            arv_gc_float_set_value(ARV_GC_FLOAT(w.node), double(w.before), &error);
        g_clear_error(&error);
    }
}

bool Solver::changeable(ArvGcNode *node) const {
    if (frozen_.count(nameOf(node))) return false;
    if (!cameraOwned_) return true;
    return ARV_IS_GC_REGISTER(node) && ARV_IS_GC_FEATURE_NODE(node) &&
           arv_gc_feature_node_get_actual_access_mode(ARV_GC_FEATURE_NODE(node)) ==
               ARV_GC_ACCESS_MODE_RO;
}

bool Solver::mayChange(ArvGcNode *node, int depth) {
    if (!node || depth > kMaxDepth) return false;
    auto known = mayChange_.find(node);
    if (known != mayChange_.end()) return known->second;
    mayChange_[node] = false; // while it is looked at: a cycle changes nothing
    bool result = false;
    if (isFormula(node) || isConverter(node)) {
        ArvGcPropertyNodeType through = isFormula(node) ? ARV_GC_PROPERTY_NODE_TYPE_P_VARIABLE
                                                        : ARV_GC_PROPERTY_NODE_TYPE_P_VALUE;
        eachProperty(node, [&](ArvGcPropertyNode *p) {
            if (arv_gc_property_node_get_node_type(p) == through)
                result = result || mayChange(arv_gc_property_node_get_linked_node(p), depth + 1);
        });
    } else if (property(node, ARV_GC_PROPERTY_NODE_TYPE_P_INDEX)) {
        eachProperty(node, [&](ArvGcPropertyNode *p) {
            auto type = arv_gc_property_node_get_node_type(p);
            if (type == ARV_GC_PROPERTY_NODE_TYPE_P_VALUE_INDEXED ||
                type == ARV_GC_PROPERTY_NODE_TYPE_P_VALUE_DEFAULT)
                result = result || mayChange(arv_gc_property_node_get_linked_node(p), depth + 1);
        });
    } else if (ArvGcNode *value = linkedNode(node, ARV_GC_PROPERTY_NODE_TYPE_P_VALUE)) {
        result = mayChange(value, depth + 1);
    } else {
        result = changeable(node);
    }
    mayChange_[node] = result;
    return result;
}

bool Solver::write(ArvGcNode *node, Want want) {
    if (!changeable(node)) {
        fail(node, cameraOwned_ ? "is not the camera's own register" : "is the host's to set");
        return false;
    }
    int64_t v = want.exact ? want.value : want.truth ? 1 : 0, before = 0;
    if (read(node, &before)) log_.push_back({node, before});
    GError *error = nullptr;
    if (ARV_IS_GC_ENUMERATION(node))
        arv_gc_enumeration_set_int_value(ARV_GC_ENUMERATION(node), v, &error);
    else if (ARV_IS_GC_INTEGER(node))
        arv_gc_integer_set_value(ARV_GC_INTEGER(node), v, &error);
    else if (ARV_IS_GC_BOOLEAN(node))
        arv_gc_boolean_set_value(ARV_GC_BOOLEAN(node), v != 0, &error);
    else if (ARV_IS_GC_FLOAT(node))
        arv_gc_float_set_value(ARV_GC_FLOAT(node), double(v), &error);
    else {
        fail(node, "holds no value");
        return false;
    }
    if (error) {
        fail(node, "cannot be written");
        g_clear_error(&error);
        return false;
    }
    int64_t now = 0;
    if (read(node, &now) && want.by(now)) return true;
    fail(node, "does not keep the value written");
    return false;
}

bool Solver::reachNode(ArvGcNode *node, Want want, int depth) {
    int64_t now = 0;
    if (read(node, &now) && want.by(now)) return true;
    if (depth > kMaxDepth || open_.count(node)) {
        fail(node, "depends on itself");
        return false;
    }
    open_.insert(node);
    bool ok;
    if (isFormula(node)) {
        ok = reachFormula(node, want, depth);
    } else if (isConverter(node)) {
        ok = reachConverter(node, want, depth);
    } else if (property(node, ARV_GC_PROPERTY_NODE_TYPE_P_INDEX)) {
        // An indexed value: the entry its index selects now, or the default.
        int64_t index = 0;
        ArvGcNode *target = nullptr;
        if (read(linkedNode(node, ARV_GC_PROPERTY_NODE_TYPE_P_INDEX), &index))
            eachProperty(node, [&](ArvGcPropertyNode *p) {
                if (!target && ARV_IS_GC_VALUE_INDEXED_NODE(p) &&
                    arv_gc_property_node_get_node_type(p) ==
                        ARV_GC_PROPERTY_NODE_TYPE_P_VALUE_INDEXED &&
                    arv_gc_value_indexed_node_get_index(ARV_GC_VALUE_INDEXED_NODE(p)) == index)
                    target = arv_gc_property_node_get_linked_node(p);
            });
        if (!target) target = linkedNode(node, ARV_GC_PROPERTY_NODE_TYPE_P_VALUE_DEFAULT);
        ok = target && reachNode(target, want, depth + 1);
        if (!target) fail(node, "has a fixed value at its index");
    } else if (ArvGcNode *value = linkedNode(node, ARV_GC_PROPERTY_NODE_TYPE_P_VALUE)) {
        Want passed = want;
        if (ARV_IS_GC_BOOLEAN(node)) { // true is its OnValue, false its OffValue
            ArvGcPropertyNode *on = property(node, ARV_GC_PROPERTY_NODE_TYPE_ON_VALUE);
            ArvGcPropertyNode *off = property(node, ARV_GC_PROPERTY_NODE_TYPE_OFF_VALUE);
            GError *error = nullptr;
            bool truth = want.exact ? want.value != 0 : want.truth;
            int64_t v = truth ? (on ? arv_gc_property_node_get_int64(on, &error) : 1)
                              : (off ? arv_gc_property_node_get_int64(off, &error) : 0);
            g_clear_error(&error);
            passed = Want::equal(v);
        }
        ok = reachNode(value, passed, depth + 1);
    } else {
        ok = write(node, want);
    }
    open_.erase(node);
    return ok && read(node, &now) && want.by(now);
}

bool Solver::reachConverter(ArvGcNode *node, Want want, int depth) {
    ArvGcNode *value = linkedNode(node, ARV_GC_PROPERTY_NODE_TYPE_P_VALUE);
    if (!value) {
        fail(node, "has no pValue");
        return false;
    }
    bool floating = strcmp(tagOf(node), "Converter") == 0;
    Formula to(node, ARV_GC_PROPERTY_NODE_TYPE_FORMULA_TO, floating);
    Formula from(node, ARV_GC_PROPERTY_NODE_TYPE_FORMULA_FROM, floating);
    const size_t n = to.nodes.size();
    std::vector<int64_t> current(n);
    for (size_t i = 0; i < n; ++i)
        read(to.nodes[i], &current[i]);
    const int64_t wanted = want.exact ? want.value : want.truth ? 1 : 0;
    // FormulaTo gives the raw value under the variables' values; FormulaFrom
    // must give back what is wanted (a time base of 0 gives nothing back).
    auto attempt = [&](const std::vector<int64_t> &values) {
        int64_t raw = 0, back = 0;
        to.set("FROM", wanted, floating);
        if (!to.evaluate(values, &raw)) return false;
        from.set("TO", raw, floating);
        if (!from.evaluate(values, &back) || !want.by(back)) return false;
        size_t mark = log_.size();
        bool ok = true;
        for (size_t i = 0; i < n && ok; ++i)
            ok = values[i] == current[i] ||
                 reachNode(to.nodes[i], Want::equal(values[i]), depth + 1);
        int64_t got = 0;
        ok = ok && reachNode(value, Want::equal(raw), depth + 1) && read(node, &got) &&
             want.by(got) && kept();
        if (!ok) rollBack(mark);
        return ok;
    };
    if (attempt(current) || search(to, current, want, attempt)) return true;
    why_ = std::string(nameOf(node)) + " has formulas the camera cannot invert";
    return false;
}

bool Solver::search(const Formula &f, const std::vector<int64_t> &current, Want want,
                    const std::function<bool(const std::vector<int64_t> &)> &attempt) {
    const size_t n = f.nodes.size();
    std::vector<std::vector<int64_t>> tries(n);
    for (size_t i = 0; i < n; ++i)
        tries[i] = f.candidates(current[i], want);
    long spent = 0;
    std::vector<int64_t> values = current;
    size_t chosen = 0;
    std::function<bool(size_t, size_t)> next = [&](size_t start, size_t k) -> bool {
        if (chosen == k) return ++spent <= kBudget && attempt(values);
        for (size_t i = start; i < n && spent <= kBudget; ++i) {
            if (!mayChange(f.nodes[i])) continue;
            ++chosen;
            for (int64_t v : tries[i]) {
                if (v == current[i]) continue;
                values[i] = v;
                if (next(i + 1, k)) return true;
            }
            values[i] = current[i];
            --chosen;
        }
        return false;
    };
    for (size_t k = 1; k <= std::min<size_t>(n, 3) && spent <= kBudget; ++k)
        if (next(0, k)) return true;
    return false;
}

bool Solver::reachFormula(ArvGcNode *node, Want want, int depth) {
    Formula f(node, ARV_GC_PROPERTY_NODE_TYPE_FORMULA, strcmp(tagOf(node), "SwissKnife") == 0);
    const size_t n = f.nodes.size();
    std::vector<int64_t> current(n), values;
    for (size_t i = 0; i < n; ++i)
        if (!read(f.nodes[i], &current[i])) {
            fail(f.nodes[i], "cannot be read");
            return false;
        }
    // Makes each changed variable read its value; the formula is read again.
    // A way that fails, or breaks what must be kept, is put back.
    auto realise = [&](const std::vector<int64_t> &values) {
        size_t mark = log_.size();
        bool ok = true;
        for (size_t i = 0; i < n && ok; ++i)
            ok =
                values[i] == current[i] || reachNode(f.nodes[i], Want::equal(values[i]), depth + 1);
        int64_t got = 0;
        ok = ok && read(node, &got) && want.by(got) && kept();
        if (!ok) rollBack(mark);
        return ok;
    };
    // Each assignment checked by the formula before anything is written.
    if (search(f, current, want, [&](const std::vector<int64_t> &values) {
            int64_t got = 0;
            return f.evaluate(values, &got) && want.by(got) && realise(values);
        }))
        return true;
    // One variable over a wide range: a monotonic formula found by bisection.
    if (want.exact)
        for (size_t i = 0; i < n; ++i) {
            if (!mayChange(f.nodes[i])) continue;
            values = current;
            int64_t lo = 0, hi = 0xFFFFFFFF, a = 0, b = 0;
            values[i] = lo;
            if (!f.evaluate(values, &a)) continue;
            values[i] = hi;
            if (!f.evaluate(values, &b) || a == b) continue;
            bool rising = b > a;
            for (int step = 0; step < 40 && lo < hi; ++step) {
                int64_t mid = lo + (hi - lo) / 2, got = 0;
                values[i] = mid;
                if (!f.evaluate(values, &got)) break;
                if (got == want.value) break;
                if ((got < want.value) == rising)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            int64_t got = 0;
            if (f.evaluate(values, &got) && got == want.value && realise(values)) return true;
        }
    // Said of the outermost formula: what its variables failed at is one try of many.
    why_ = std::string(nameOf(node)) + " has a formula the camera cannot invert";
    return false;
}

} // namespace testcam
