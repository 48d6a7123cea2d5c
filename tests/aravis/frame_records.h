// Checks of QORA_ACQUIRE's result against the fake camera: shared by the
// tests that drive the module on Aravis.
#pragma once

#include "acquisition_lines.h"
#include "fake_camera.h"
#include "idlhost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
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

// Far beyond any bounded wait of the module: a QORA_ACQUIRE still running
// then hangs.
inline constexpr auto kHangGuard = std::chrono::seconds(30);

// QORA_ACQUIRE of n frames from the camera at `address`, into the records
// variable `records`. `meanwhile` runs while the call does. A call that hangs
// cannot be taken back: the program ends.
inline idlhost::Outcome acquireGuarded(const std::string &address, IDL_LONG n, IDL_VPTR records,
                                       const std::function<void()> &meanwhile = {}) {
    std::vector<IDL_VPTR> args{idlhost::stringVar(address), idlhost::longVar(n), records};
    idlhost::clearMessages();
    auto running =
        std::async(std::launch::async, [&args] { return idlhost::call("QORA_ACQUIRE", args); });
    if (meanwhile) meanwhile();
    if (running.wait_for(kHangGuard) != std::future_status::ready) {
        std::fprintf(stderr, "QORA_ACQUIRE %s still running after %lld s\n", address.c_str(),
                     static_cast<long long>(kHangGuard.count()));
        std::abort();
    }
    return running.get();
}

// A QORA_ACQUIRE result and its records variable, read frame by frame.
struct Acquired {
    IDL_VPTR image = nullptr;
    IDL_VPTR records = nullptr;

    IDL_ULONG field(size_t i, const char *tag) const {
        return idlhost::field<IDL_ULONG>(records, i, tag);
    }
    IDL_LONG status(size_t i) const { return idlhost::field<IDL_LONG>(records, i, "STATUS"); }
    uint64_t stamp(size_t i) const {
        return uint64_t(field(i, "TIMESTAMPHI")) << 32 | field(i, "TIMESTAMPLO");
    }
    const uint8_t *slice(size_t i, size_t bytes) const {
        return image->value.arr->data + i * bytes;
    }

    // The result is the w x h x n array of 16-bit integers, with n records.
    ::testing::AssertionResult shaped(uint32_t w, uint32_t h, uint32_t n) const {
        using ::testing::AssertionFailure;
        if (!image || image->type != IDL_TYP_INT || !(image->flags & IDL_V_ARR))
            return AssertionFailure() << "no array of 16-bit integers";
        const IDL_ARRAY &a = *image->value.arr;
        if (a.n_dim != 3 || a.dim[0] != IDL_MEMINT(w) || a.dim[1] != IDL_MEMINT(h) ||
            a.dim[2] != IDL_MEMINT(n))
            return AssertionFailure() << "the array is " << a.dim[0] << " x " << a.dim[1] << " x "
                                      << a.dim[2] << ", not " << w << " x " << h << " x " << n;
        if (!records || records->type != IDL_TYP_STRUCT ||
            records->value.s.arr->n_elts != IDL_MEMINT(n))
            return AssertionFailure() << "not " << n << " records";
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult intact(size_t i, uint32_t w, uint32_t h,
                                      Reference &reference) const {
        return intactFrame(records, image, i, w, h, reference);
    }
};

} // namespace fakegv
