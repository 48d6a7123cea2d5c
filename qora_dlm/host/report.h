// How the module reports: every line goes through the host's messages, either
// as the host's generic message (the text printed unchanged) or as the
// module's QORA_GENERIC block message ("%N %s"). Errors never return: the host
// abandons the call by a long jump.
#pragma once

#include "host/idl_export.h"

#include <cstddef>

// Message buffer sizes, the terminating zero included.
inline constexpr size_t kShortMessage = 128;
inline constexpr size_t kLongMessage = 256;

void reportInfo(const char *text);
[[noreturn]] void reportError(const char *text);

// Format into the caller's buffer (cut to fit), then issue it.
void reportInfof(char *buf, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
[[noreturn]] void reportErrorf(char *buf, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// The QORA_GENERIC block message, its code looked up right before each use.
void blockInfo(const char *text);
[[noreturn]] void blockError(const char *text);
