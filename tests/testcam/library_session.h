// What the tests that drive our camera library on qora-testcam share: the
// camera opened as the module opens it, and a count of frame statuses as
// text.
#pragma once

#include "camera/pvapi.h"
#include "live.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

namespace live {

// Starts the camera with the options, opens it as the module does and sets
// it to w x h Mono16 at `rate` frames a second.
inline void openCamera(const std::vector<std::string> &options, tPvHandle *handle, uint32_t w,
                       uint32_t h, float rate) {
    ASSERT_TRUE(startCamera(options));
    ASSERT_EQ(PvInitialize(), ePvErrSuccess);
    ASSERT_EQ(PvCameraOpenByAddr(inet_addr(kCamera), ePvAccessMaster, handle), ePvErrSuccess);
    ASSERT_EQ(PvCaptureAdjustPacketSize(*handle, 8228), ePvErrSuccess);
    ASSERT_EQ(PvAttrEnumSet(*handle, "PixelFormat", "Mono16"), ePvErrSuccess);
    ASSERT_EQ(PvAttrUint32Set(*handle, "Width", w), ePvErrSuccess);
    ASSERT_EQ(PvAttrUint32Set(*handle, "Height", h), ePvErrSuccess);
    ASSERT_EQ(PvAttrFloat32Set(*handle, "AcquisitionFrameRate", rate), ePvErrSuccess);
}

// Closes it and shuts the library down; the camera goes.
inline void closeCamera(tPvHandle *handle) {
    if (*handle) PvCameraClose(*handle);
    *handle = nullptr;
    PvUnInitialize();
    testnet::removeCameras();
}

// Runs the tests in a network of their own, or says in one line why they
// skip (exit status 77).
inline int runTests(int argc, char **argv, const char *program) {
    ::testing::InitGoogleTest(&argc, argv);
    const std::string why = testnet::enter();
    if (!why.empty()) {
        std::printf("%s: skipped: %s\n", program, why.c_str());
        return 77;
    }
    int result = RUN_ALL_TESTS();
    testnet::leave();
    return result;
}

// " 0 x57 16 x3": how many frames came back with each status.
inline std::string statusCounts(const std::map<int, unsigned> &statuses) {
    std::string s;
    // Appended piece by piece: " " + a temporary draws GCC 12's false
    // -Wrestrict at -O3.
    for (auto [status, n] : statuses) {
        s += ' ';
        s += std::to_string(status);
        s += " x";
        s += std::to_string(n);
    }
    return s;
}

} // namespace live
