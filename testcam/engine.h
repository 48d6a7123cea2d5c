// The camera's own GenICam engine: Aravis's ArvGc over the camera's register
// memory, through a small ArvDevice whose reads and writes go straight to
// that memory. The stream reads its settings through it, so that whatever
// description the camera serves drives the stream as it drives the host.
#pragma once

#include "memory.h"

#include <arv.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testcam {

// A write the description makes when a command runs: a register's bytes
// before and after.
struct Effect {
    uint64_t address = 0;
    std::vector<uint8_t> before, after;
};

class Engine {
  public:
    // Parses the description over `memory` and holds every page its registers
    // lie in. Returns false (with `why`) when Aravis cannot read it.
    bool load(Memory *memory, const std::string &xml, std::string *why);
    ~Engine();

    std::optional<int64_t> integer(const char *feature) const;
    std::optional<double> real(const char *feature) const;
    std::optional<std::string> text(const char *feature) const;
    // Sets a feature on the camera's side: neither range nor access checked.
    bool set(const char *feature, const char *value, std::string *why);

    // What running the command does to the memory, found by running it with
    // writes recorded but not applied. Empty when the description has no
    // such command.
    std::vector<Effect> commandEffects(const char *feature);
    // The registers a write of the feature's current value touches.
    std::vector<uint64_t> featureRegisters(const char *feature);
    // Whether a write of `data` at `address` does what `effect` does: the
    // bits the command changes take the values it gives them.
    static bool matches(const Effect &effect, uint64_t address, const uint8_t *data, size_t size);

    // Whether the feature's own pIsLocked says it is locked now.
    bool locked(const char *feature) const;
    // Writes made while a journal is kept are applied and noted in it, so
    // that undo() can put the memory back as it was (the newest first).
    void keepJournal(std::vector<Effect> *journal);
    void undo(const std::vector<Effect> &journal);
    ArvGc *genicam() const { return gc_; }

  private:
    ArvDevice *device_ = nullptr;
    ArvGc *gc_ = nullptr;
};

} // namespace testcam
