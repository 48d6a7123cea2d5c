// What the demo shows of an acquisition: a summary of the frame information
// records and a picture of a few of the frames. Apart from the session, so
// that it can be tried on frames made up for the purpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace demo {

// The fields of a frame information record that the summary reads. A frame
// never captured (never queued, or handed back without data, as when the
// queue was cleared or the camera lost) has width 0, whatever its status; a
// frame that arrived has its width, and status 0 when it arrived whole.
struct Record {
    int32_t status = 0;      // the camera library's result for the frame
    uint32_t width = 0;      // 0: never captured
    uint32_t frameCount = 0; // the camera's frame counter
    uint64_t timestamp = 0;  // ticks of the camera's clock
};

struct Summary {
    size_t frames = 0;        // records
    size_t whole = 0;         // status 0, a width
    size_t incomplete = 0;    // any other status, a width
    size_t neverCaptured = 0; // width 0
    // Frames the camera counted between the first and the last whole frame
    // that did not arrive whole: the steps of the frame counter beyond one.
    uint64_t missing = 0;
    // Records of frames that arrived, whole or not, whose frame count (other
    // than 0) does not rise above the last one before it: a record that
    // names another frame than its own.
    size_t countsNotRising = 0;
    // Whole frames per second from the time stamps of the first and the last
    // whole frame; 0 when that cannot be told (fewer than two, no time between).
    double rate = 0;
};

// Frame counts and time stamps are read from the whole frames only: a frame
// that failed need not carry them. The 32-bit frame counter may wrap.
Summary summarize(const std::vector<Record> &records, double ticksPerSecond);

// Of the frames missing, those the camera sent while the next batch of 100
// was being queued: the gaps in the frame counts between two whole frames of
// different batches (an incomplete first frame of a batch included).
uint64_t missingAtBatchStarts(const std::vector<Record> &records);

// An 8-bit grey picture, row by row.
struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

struct Montage {
    Picture picture;
    std::vector<uint32_t> frames; // the frames shown, left to right
    uint32_t scale = 1;           // a picture pixel is the mean of scale x scale frame pixels
    uint16_t low = 0, high = 0;   // the pixel values shown as black and as white
};

inline constexpr uint32_t kGap = 4;         // picture pixels between frames
inline constexpr uint8_t kGapLevel = 128;   // their grey level
inline constexpr uint32_t kTileWidth = 256; // largest width a frame is shown at
inline constexpr uint32_t kShownFrames = 6;

// `count` frames evenly spaced from the first to the last of `frames` frames
// of width x height 16-bit pixels (frame k at data + k * width * height, rows
// of `width` pixels), side by side, each shrunk by the smallest whole factor
// that makes it at most `tileWidth` wide. Grey levels run from the smallest to
// the largest pixel value of the frames shown.
Montage montage(const uint16_t *data, uint32_t width, uint32_t height, uint32_t frames,
                uint32_t count = kShownFrames, uint32_t tileWidth = kTileWidth);

// Writes the picture as an 8-bit grey PNG file. On failure returns false and
// says why.
bool writePng(const std::string &path, const Picture &picture, std::string *why);

} // namespace demo
