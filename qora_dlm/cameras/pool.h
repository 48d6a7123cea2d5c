// The camera pool: the fixed table of open cameras, keyed by the address text
// under which each was opened. The pool owns no camera: freeing a slot closes
// nothing.
#pragma once

#include "camera/pvapi.h"

#include <cstddef>

inline constexpr int kPoolSlots = 50;
inline constexpr size_t kNameChars = 15; // the longest dotted address, 255.255.255.255

void poolInit();
// The handle of the first slot whose name matches, free slots included; null when none.
tPvHandle poolFind(const char *name);
// 0 stored, -2 the name is already present, -1 the pool is full.
int poolAdd(const char *name, tPvHandle handle);
// Frees every slot whose name matches.
void poolRemove(const char *name);
