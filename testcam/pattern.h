// The pixels of the test camera's frames: a pattern from the block id and
// the position, so that a receiver can tell a whole frame from a mixed or a
// shifted one. The payload is a run of 16-bit big-endian words; word w of a
// frame whose block id is b holds word(b % kinds, w), with `kinds` the
// camera's --patterns (4 unless told otherwise).
#pragma once

#include <cstddef>
#include <cstdint>

namespace testcam {

inline uint16_t patternWord(uint64_t kind, uint64_t w) {
    uint64_t x = (w + 1) * 0x9E3779B97F4A7C15ull ^ (kind + 1) * 0xC2B2AE3D27D4EB4Full;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return static_cast<uint16_t>(x >> 24);
}

// Fills `size` bytes of a frame's payload.
inline void fillPattern(uint8_t *out, size_t size, uint64_t kind) {
    for (size_t i = 0; i + 1 < size; i += 2) {
        uint16_t v = patternWord(kind, i / 2);
        out[i] = static_cast<uint8_t>(v >> 8);
        out[i + 1] = static_cast<uint8_t>(v);
    }
    if (size % 2) out[size - 1] = static_cast<uint8_t>(patternWord(kind, size / 2) >> 8);
}

// The first byte at which a received payload differs from the pattern of
// `kind`, or `size` when it is whole.
inline size_t patternMismatch(const uint8_t *data, size_t size, uint64_t kind) {
    for (size_t i = 0; i < size; ++i) {
        uint16_t v = patternWord(kind, i / 2);
        if (data[i] != static_cast<uint8_t>(i % 2 ? v : v >> 8)) return i;
    }
    return size;
}

} // namespace testcam
