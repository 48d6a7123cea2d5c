// Checks of QORA_ACQUIRE's result against the fake camera: shared by the
// tests that drive the module on Aravis.
#pragma once

#include "acquisition_lines.h"
#include "fake_camera.h"
#include "idlhost.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace fakegv {

inline constexpr IDL_ULONG kMono16 = 1; // the record's FORMAT for 16-bit pixels

// The ten lines of a run of n frames of w x h in which every camera library
// operation succeeds.
inline std::vector<std::string> cleanLines(uint32_t w, uint32_t h, uint32_t n) {
    return acquisitionLines(w, h, n, uint64_t(w) * h * 2);
}

// Frame i of a w x h x n result complete: its record describes a w x h
// Mono16 frame and its slice holds the image the camera sent under its frame
// count.
inline ::testing::AssertionResult intactFrame(IDL_VPTR records, IDL_VPTR image, size_t i,
                                              uint32_t w, uint32_t h, Reference &reference) {
    auto field = [&](const char *tag) { return idlhost::field<IDL_ULONG>(records, i, tag); };
    const IDL_ULONG want[] = {0, w, h, 0, 0, kMono16, 16, 0};
    const char *tags[] = {"STATUS",  "WIDTH",  "HEIGHT",   "REGIONX",
                          "REGIONY", "FORMAT", "BITDEPTH", "BAYERPATTERN"};
    for (size_t f = 0; f < std::size(tags); f++)
        if (field(tags[f]) != want[f])
            return ::testing::AssertionFailure() << "frame " << i << " " << tags[f] << " is "
                                                 << field(tags[f]) << ", not " << want[f];
    const size_t bytes = size_t(w) * h * 2;
    const uint8_t *sent = reference.image(field("FRAMECOUNT"));
    if (!sent)
        return ::testing::AssertionFailure() << "no image for frame count " << field("FRAMECOUNT");
    if (std::memcmp(image->value.arr->data + i * bytes, sent, bytes) != 0)
        return ::testing::AssertionFailure() << "frame " << i << " (count " << field("FRAMECOUNT")
                                             << ") differs from what the camera sent";
    return ::testing::AssertionSuccess();
}

} // namespace fakegv
