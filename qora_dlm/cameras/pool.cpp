#include "cameras/pool.h"

#include "host/report.h"

#include <cstring>

static char names[kPoolSlots][kNameChars + 1];
static tPvHandle handles[kPoolSlots];

// Names compare over at most their first 15 characters; the 16th character
// of a stored name is always zero.
static bool matches(int slot, const char *name) {
    return std::strncmp(names[slot], name, kNameChars) == 0;
}

static void clearSlot(int slot) {
    std::memset(names[slot], 0, sizeof names[slot]);
    handles[slot] = nullptr;
}

void poolInit() {
    for (int slot = 0; slot < kPoolSlots; slot++)
        clearSlot(slot);
}

tPvHandle poolFind(const char *name) {
    for (int slot = 0; slot < kPoolSlots; slot++)
        if (matches(slot, name)) return handles[slot];
    return nullptr;
}

// Takes the lowest free slot, listing every occupied slot below it.
int poolAdd(const char *name, tPvHandle handle) {
    char msg[kShortMessage];
    if (poolFind(name)) return -2;
    for (int slot = 0; slot < kPoolSlots; slot++) {
        if (!handles[slot]) {
            std::strncpy(names[slot], name, kNameChars);
            handles[slot] = handle;
            return 0;
        }
        reportInfof(msg, sizeof msg, "Pool %d -> %s", slot, names[slot]);
    }
    return -1;
}

void poolRemove(const char *name) {
    for (int slot = 0; slot < kPoolSlots; slot++)
        if (matches(slot, name)) clearSlot(slot);
}
