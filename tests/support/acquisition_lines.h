// The ten lines an acquisition prints when every camera library call
// succeeds: the image size, the frame size, the descriptor table, the set-up
// and the stop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline std::vector<std::string> acquisitionLines(uint32_t width, uint32_t height, uint32_t frames,
                                                 const std::string &frameBytesLine,
                                                 uint64_t frameBytes) {
    return {"Get width/height done = [" + std::to_string(width) + ":" + std::to_string(height) +
                "]",
            frameBytesLine,
            "Allocated " + std::to_string(frames) + " frames of " + std::to_string(frameBytes) +
                " bytes each\n",
            "AcquisitionMode set to continuous done",
            "TriggerMode set to fixedrate",
            "PvCaptureStart done",
            "AcquisitionStart done",
            "AcquisitionStop done",
            "CaptureEnd done",
            "CaptureQueueClear done"};
}

// The same, with the frame size read as frameBytes.
inline std::vector<std::string> acquisitionLines(uint32_t width, uint32_t height, uint32_t frames,
                                                 uint64_t frameBytes) {
    return acquisitionLines(width, height, frames,
                            "Get totalbytesperframe done. " + std::to_string(frameBytes),
                            frameBytes);
}
