// Writes the image that Aravis's fake camera sends under a frame count, made
// by the same fake camera model as in the Aravis tests: width x height 16-bit
// pixels, little-endian, row by row. The GDL session compares a frame that it
// acquired with it.
// Usage: reference_frame <frame count> <width> <height> <file>
#include "fake_camera.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <frame count> <width> <height> <file>\n", argv[0]);
        return 2;
    }
    const auto count = uint32_t(std::strtoul(argv[1], nullptr, 10));
    const auto width = uint32_t(std::strtoul(argv[2], nullptr, 10));
    const auto height = uint32_t(std::strtoul(argv[3], nullptr, 10));
    fakegv::Reference reference(width, height);
    const uint8_t *image = reference.image(count);
    if (!image) {
        std::fprintf(stderr, "%s: no image for frame count %u\n", argv[0], count);
        return 1;
    }
    std::FILE *out = std::fopen(argv[4], "wb");
    const size_t bytes = size_t(width) * height * 2;
    if (!out || std::fwrite(image, 1, bytes, out) != bytes || std::fclose(out) != 0) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[4]);
        return 1;
    }
    return 0;
}
