// The summary of the frame records and the picture of the frames (see frames.h).
#include "frames.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace demo {

Summary summarize(const std::vector<Record> &records, double ticksPerSecond) {
    Summary s;
    s.frames = records.size();
    const Record *first = nullptr, *last = nullptr;
    uint32_t lastCount = 0;
    for (const Record &r : records) {
        if (r.width != 0 && r.frameCount != 0) {
            uint32_t step = r.frameCount - lastCount; // modulo 2^32, as the counter wraps
            if (lastCount != 0 && (step == 0 || step > 0x80000000u)) ++s.countsNotRising;
            lastCount = r.frameCount;
        }
        if (r.width == 0) {
            ++s.neverCaptured;
            continue;
        }
        if (r.status != 0) {
            ++s.incomplete;
            continue;
        }
        ++s.whole;
        if (last) {
            uint32_t step = r.frameCount - last->frameCount; // modulo 2^32: wraps are steps too
            if (step > 1) s.missing += step - 1;
        } else {
            first = &r;
        }
        last = &r;
    }
    if (s.whole >= 2 && last->timestamp > first->timestamp && ticksPerSecond > 0)
        s.rate =
            double(s.whole - 1) / (double(last->timestamp - first->timestamp) / ticksPerSecond);
    return s;
}

uint64_t missingAtBatchStarts(const std::vector<Record> &records) {
    uint64_t n = 0;
    const Record *last = nullptr;
    size_t lastIndex = 0;
    for (size_t i = 0; i < records.size(); i++) {
        const Record &r = records[i];
        if (r.status != 0) continue;
        if (last && i / 100 != lastIndex / 100 && r.frameCount - last->frameCount > 1)
            n += r.frameCount - last->frameCount - 1;
        last = &r;
        lastIndex = i;
    }
    return n;
}

Montage montage(const uint16_t *data, uint32_t width, uint32_t height, uint32_t frames,
                uint32_t count, uint32_t tileWidth) {
    Montage m;
    if (!data || width == 0 || height == 0 || frames == 0 || count == 0) return m;
    count = std::min(count, frames);
    for (uint32_t k = 0; k < count; ++k)
        m.frames.push_back(
            count == 1 ? 0
                       : uint32_t((uint64_t(k) * (frames - 1) + (count - 1) / 2) / (count - 1)));
    tileWidth = std::max<uint32_t>(tileWidth, 1);
    m.scale = (width + tileWidth - 1) / tileWidth;
    const size_t framePixels = size_t(width) * height;

    m.low = UINT16_MAX;
    m.high = 0;
    for (uint32_t f : m.frames) {
        const uint16_t *frame = data + f * framePixels;
        auto [lo, hi] = std::minmax_element(frame, frame + framePixels);
        m.low = std::min(m.low, *lo);
        m.high = std::max(m.high, *hi);
    }

    // A picture pixel is the mean of the frame pixels under it; boxes at the
    // right and bottom edges may be cut short.
    const uint32_t tileW = (width + m.scale - 1) / m.scale;
    const uint32_t tileH = (height + m.scale - 1) / m.scale;
    Picture &p = m.picture;
    p.width = count * tileW + (count - 1) * kGap;
    p.height = tileH;
    p.pixels.assign(size_t(p.width) * p.height, kGapLevel);
    const uint32_t range = uint32_t(m.high) - m.low;
    for (uint32_t k = 0; k < count; ++k) {
        const uint16_t *frame = data + m.frames[k] * framePixels;
        for (uint32_t ty = 0; ty < tileH; ++ty) {
            for (uint32_t tx = 0; tx < tileW; ++tx) {
                uint64_t sum = 0, n = 0;
                for (uint32_t y = ty * m.scale; y < std::min(height, (ty + 1) * m.scale); ++y)
                    for (uint32_t x = tx * m.scale; x < std::min(width, (tx + 1) * m.scale); ++x) {
                        sum += frame[size_t(y) * width + x];
                        ++n;
                    }
                double mean = double(sum) / double(n);
                uint8_t level = range ? uint8_t((mean - m.low) * 255.0 / range + 0.5) : uint8_t(0);
                p.pixels[size_t(ty) * p.width + k * (tileW + kGap) + tx] = level;
            }
        }
    }
    return m;
}

bool writePng(const std::string &path, const Picture &picture, std::string *why) {
    if (picture.width == 0 || picture.height == 0 ||
        picture.pixels.size() != size_t(picture.width) * picture.height) {
        *why = "no picture to write";
        return false;
    }
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = picture.width;
    image.height = picture.height;
    image.format = PNG_FORMAT_GRAY;
    errno = 0;
    if (png_image_write_to_file(&image, path.c_str(), 0, picture.pixels.data(),
                                png_int_32(picture.width), nullptr))
        return true;
    *why = image.message[0] ? image.message : std::strerror(errno);
    png_image_free(&image);
    return false;
}

} // namespace demo
