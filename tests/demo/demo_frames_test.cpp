// The demo's summary of the frame records and its picture of the frames,
// tried on made-up records and frames; the picture read back from its PNG file.
#include "frames.h"

#include <gtest/gtest.h>
#include <png.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using demo::Record;

struct SummaryCase {
    const char *what;
    std::vector<Record> records; // status, width, frame count, time stamp
    size_t whole, incomplete, never;
    uint64_t missing;
    double rate;
};

TEST(DemoSummary, TellsWholeIncompleteAndNeverCapturedFramesApartAndTimesTheWholeOnes) {
    const uint64_t ms = 1000000; // nanosecond ticks
    const SummaryCase cases[] = {
        {"consecutive frames 10 ms apart",
         {{0, 64, 7, 0}, {0, 64, 8, 10 * ms}, {0, 64, 9, 20 * ms}},
         3,
         0,
         0,
         0,
         100},
        {"two frames lost between",
         {{0, 64, 1, 0}, {0, 64, 2, 10 * ms}, {0, 64, 5, 40 * ms}},
         3,
         0,
         0,
         2,
         50},
        // A frame that arrived incomplete carries no count or time stamp
        // worth reading; it is a gap in the counts of the whole frames around it.
        {"an incomplete frame",
         {{0, 64, 1, 0}, {16, 64, 0, 0}, {0, 64, 3, 20 * ms}},
         2,
         1,
         0,
         1,
         50},
        {"incomplete frames at both ends",
         {{16, 64, 0, 0}, {0, 64, 4, 5 * ms}, {0, 64, 5, 15 * ms}, {16, 64, 0, 0}},
         2,
         2,
         0,
         0,
         100},
        // Frames never queued keep all-zero records; frames handed back
        // without data (cancelled, or lost with the camera) have a status but
        // no width. Neither arrived.
        {"a loss, then frames never queued",
         {{0, 64, 1, 0},
          {0, 64, 2, 10 * ms},
          {8, 0, 0, 0},
          {8, 0, 0, 0},
          {0, 0, 0, 0},
          {0, 0, 0, 0}},
         2,
         0,
         4,
         0,
         100},
        {"the counter wraps",
         {{0, 64, 0xFFFFFFFE, 0}, {0, 64, 0xFFFFFFFF, 10 * ms}, {0, 64, 1, 30 * ms}},
         3,
         0,
         0,
         1,
         66.666666666666667},
        {"one frame: no rate", {{0, 64, 1, 5}}, 1, 0, 0, 0, 0},
        {"time stands still: no rate", {{0, 64, 1, 5}, {0, 64, 2, 5}}, 2, 0, 0, 0, 0},
        {"nothing whole", {{3, 64, 0, 0}, {3, 64, 0, 0}}, 0, 2, 0, 0, 0},
        {"no records", {}, 0, 0, 0, 0, 0},
    };
    for (const SummaryCase &c : cases) {
        SCOPED_TRACE(c.what);
        demo::Summary s = demo::summarize(c.records, 1e9);
        EXPECT_EQ(s.frames, c.records.size());
        EXPECT_EQ(s.whole, c.whole);
        EXPECT_EQ(s.incomplete, c.incomplete);
        EXPECT_EQ(s.neverCaptured, c.never);
        EXPECT_EQ(s.missing, c.missing);
        EXPECT_NEAR(s.rate, c.rate, 1e-9);
    }
}

// A record names another frame when its count, other than 0, does not rise
// above the count before it; frames never captured and counts of 0 are passed by.
TEST(DemoSummary, CountsRecordsWhoseFrameCountDoesNotRise) {
    const struct {
        const char *what;
        std::vector<Record> records;
        size_t notRising;
    } cases[] = {
        {"rising, with gaps, zeros and a frame never captured",
         {{0, 64, 4, 0}, {16, 64, 0, 0}, {16, 64, 6, 0}, {8, 0, 3, 0}, {0, 64, 9, 0}},
         0},
        {"an incomplete frame with an earlier whole frame's count",
         {{0, 64, 4, 0}, {0, 64, 5, 0}, {16, 64, 4, 0}, {0, 64, 6, 0}},
         1},
        {"a count twice", {{0, 64, 4, 0}, {16, 64, 4, 0}, {16, 64, 4, 0}}, 2},
        {"the counter wraps", {{0, 64, 0xFFFFFFFF, 0}, {0, 64, 1, 0}}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(demo::summarize(c.records, 1e9).countsNotRising, c.notRising);
    }
}

// Frames of width x height in which pixel (x, y) of frame k is base + 600 k + x + 10 y.
std::vector<uint16_t> frames(uint32_t width, uint32_t height, uint32_t n, uint16_t base) {
    std::vector<uint16_t> data;
    for (uint32_t k = 0; k < n; ++k)
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x)
                data.push_back(uint16_t(base + 600 * k + x + 10 * y));
    return data;
}

TEST(DemoMontage, ShowsEvenlySpacedFramesShrunkAndStretchedToFullGrey) {
    // 50 frames of 9 x 4 pixels shown at most 4 wide: shrunk by 3, into
    // tiles of 3 x 2 pixels, the last row of boxes one pixel high.
    std::vector<uint16_t> data = frames(9, 4, 50, 33000);
    demo::Montage m = demo::montage(data.data(), 9, 4, 50, 6, 4);
    EXPECT_EQ(m.frames, (std::vector<uint32_t>{0, 10, 20, 29, 39, 49}));
    EXPECT_EQ(m.scale, 3u);
    // Past 32767: the pixels are unsigned.
    EXPECT_EQ(m.low, 33000);
    EXPECT_EQ(m.high, 33000 + 600 * 49 + 8 + 30);
    const demo::Picture &p = m.picture;
    ASSERT_EQ(p.width, 6 * 3 + 5 * demo::kGap);
    ASSERT_EQ(p.height, 2u);
    ASSERT_EQ(p.pixels.size(), size_t(p.width) * p.height);

    auto level = [&](double value) {
        return uint8_t((value - m.low) * 255.0 / (m.high - m.low) + 0.5);
    };
    for (uint32_t k = 0; k < 6; ++k) {
        SCOPED_TRACE(k);
        double frameBase = 33000 + 600.0 * m.frames[k];
        uint32_t left = k * (3 + demo::kGap);
        // Box (1, 0) covers x 3..5, y 0..2: mean x 4, mean y 1; box (2, 1)
        // covers x 6..8 and y 3 alone.
        EXPECT_EQ(p.pixels[left + 1], level(frameBase + 4 + 10));
        EXPECT_EQ(p.pixels[p.width + left + 2], level(frameBase + 7 + 30));
        for (uint32_t g = 0; k < 5 && g < demo::kGap; ++g) {
            EXPECT_EQ(p.pixels[p.width + left + 3 + g], demo::kGapLevel);
        }
    }
    EXPECT_EQ(p.pixels[0], 0); // the darkest pixel is in the first frame's first box
    // and the brightest box is the last frame's bottom right one
    EXPECT_EQ(*std::max_element(p.pixels.begin(), p.pixels.end()),
              level(33000 + 600 * 49 + 7 + 30));
}

TEST(DemoMontage, FewFramesUnshrunkAndFlatFrames) {
    std::vector<uint16_t> data(2 * 3 * 2, 500);
    demo::Montage m = demo::montage(data.data(), 2, 3, 2, 6, 256);
    EXPECT_EQ(m.frames, (std::vector<uint32_t>{0, 1})); // no more frames than there are
    EXPECT_EQ(m.scale, 1u);
    EXPECT_EQ(m.picture.width, 2 * 2 + demo::kGap);
    EXPECT_EQ(m.picture.height, 3u);
    EXPECT_EQ(m.low, 500);
    EXPECT_EQ(m.high, 500);
    EXPECT_EQ(m.picture.pixels[0], 0); // one grey level: black, no division by zero

    demo::Montage one = demo::montage(data.data(), 2, 3, 2, 1, 256);
    EXPECT_EQ(one.frames, (std::vector<uint32_t>{0}));
    EXPECT_EQ(one.picture.width, 2u);
    EXPECT_TRUE(demo::montage(data.data(), 2, 3, 0).picture.pixels.empty());
}

TEST(DemoPng, WritesTheGreyPictureThatReadsBack) {
    demo::Picture p;
    p.width = 5;
    p.height = 3;
    for (uint32_t i = 0; i < 15; ++i)
        p.pixels.push_back(uint8_t(i * 17));
    std::string path =
        ::testing::TempDir() + "demo_frames_test_" + std::to_string(getpid()) + ".png";
    std::string why;
    ASSERT_TRUE(demo::writePng(path, p, &why)) << why;

    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str())) << image.message;
    EXPECT_EQ(image.width, 5u);
    EXPECT_EQ(image.height, 3u);
    image.format = PNG_FORMAT_GRAY;
    std::vector<uint8_t> back(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, back.data(), 0, nullptr)) << image.message;
    EXPECT_EQ(back, p.pixels);
    std::remove(path.c_str());

    EXPECT_FALSE(demo::writePng("/nonexistent-dir/frames.png", p, &why));
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(demo::writePng(path, demo::Picture{}, &why));
}

} // namespace
