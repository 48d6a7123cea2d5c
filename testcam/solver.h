// Makes a node of the description read what the camera needs it to: a
// feature's pIsImplemented or pIsAvailable true, its pIsLocked false (or
// true while it streams), PayloadSize the frame's size. It follows GenICam's
// rules down to the registers: an IntReg, MaskedIntReg or any other node that
// holds a value is written; an Integer, Boolean, Enumeration or Converter
// passes its value on to its pValue (a Converter through its FormulaTo, an
// indexed Integer to the entry its pIndex selects); a SwissKnife or
// IntSwissKnife, which cannot be written, is inverted by searching values of
// its variables under which its formula gives what is wanted, fewest
// changes first, then each variable is made to read its value in turn.
#pragma once

#include <arv.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace testcam {

struct Formula;

// What a node should read: a value, or only true (nonzero) or false (zero).
struct Want {
    bool exact = false;
    int64_t value = 0;
    bool truth = true;

    static Want equal(int64_t v) { return {true, v, v != 0}; }
    static Want holds(bool t) { return {false, t ? 1 : 0, t}; }
    bool by(int64_t v) const { return exact ? v == value : (v != 0) == truth; }
};

class Solver {
  public:
    // `cameraOwned`: only registers the description makes read-only may
    // change, which the host never writes (the camera's own status); else
    // any node that holds a value, except those named in `frozen`.
    Solver(ArvGc *genicam, bool cameraOwned, std::set<std::string> frozen = {});

    // True when `node` reads as wanted afterwards; else `why` says where the
    // chain could not be followed or the formula not inverted, and what it
    // wrote is put back.
    bool reach(ArvGcNode *node, Want want);
    // What every solution must keep true (the goals reached before, say):
    // one that breaks it is put back and the search goes on.
    void keep(std::function<bool()> guard) { guard_ = std::move(guard); }
    void freeze(const std::string &name) { frozen_.insert(name); }
    const std::string &why() const { return why_; }

    // The node's value as an integer (a float rounded); false when it cannot
    // be read.
    static bool read(ArvGcNode *node, int64_t *value);

  private:
    bool reachFormula(ArvGcNode *node, Want want, int depth);
    bool reachConverter(ArvGcNode *node, Want want, int depth);
    bool reachNode(ArvGcNode *node, Want want, int depth);
    // Tries values of the formula's variables, changing 1, 2, then 3 of
    // them, until `attempt` takes them; false when none was taken.
    bool search(const Formula &f, const std::vector<int64_t> &current, Want want,
                const std::function<bool(const std::vector<int64_t> &)> &attempt);
    bool write(ArvGcNode *node, Want want);
    bool changeable(ArvGcNode *node) const;
    // Whether anything the node's value comes from is changeable.
    bool mayChange(ArvGcNode *node, int depth = 0);
    void fail(ArvGcNode *node, const char *what);
    // Puts back what was written since the log held `mark` entries.
    void rollBack(size_t mark);
    bool kept() const { return !guard_ || guard_(); }

    ArvGc *gc_;
    bool cameraOwned_;
    std::set<std::string> frozen_;
    std::set<ArvGcNode *> open_; // nodes being solved, against cycles
    std::map<ArvGcNode *, bool> mayChange_;
    std::string why_;
    std::function<bool()> guard_;
    struct Written {
        ArvGcNode *node;
        int64_t before;
    };
    std::vector<Written> log_;
};

// The node that a feature's (or enum entry's) property of `type` links to
// (ARV_GC_PROPERTY_NODE_TYPE_P_IS_AVAILABLE, say), or null.
ArvGcNode *linkedNode(ArvGcNode *feature, ArvGcPropertyNodeType type);

} // namespace testcam
