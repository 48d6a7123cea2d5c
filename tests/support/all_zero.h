// Whether a run of bytes is all zero, naming the first byte that is not.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

inline ::testing::AssertionResult allZero(const uint8_t *bytes, size_t size) {
    for (size_t k = 0; k < size; k++)
        if (bytes[k] != 0)
            return ::testing::AssertionFailure() << "byte " << k << " is " << int(bytes[k]);
    return ::testing::AssertionSuccess();
}
