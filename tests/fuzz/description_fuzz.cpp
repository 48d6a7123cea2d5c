// Drives the camera library's readers of a device's description file
// (description.h): the URL register and the zip archive, both as a device
// hands them over. The first byte picks the reader; the rest is its input,
// in a buffer of exactly its size. What a reader accepts is checked against
// the rules it promises.
#include "description.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace pvaravis;

namespace {

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "description_fuzz: %s\n", what);
    std::abort();
}

void url(const std::vector<char> &text) {
    DescriptionPlace place;
    if (!readDescriptionUrl(text.data(), text.size(), &place)) return;
    if (!memchr(text.data(), '\0', text.size())) fail("a URL without its NUL taken");
    if (strncasecmp(text.data(), "local:", 6) != 0) fail("a URL of another scheme taken");
    if (place.size == 0 || place.size > kMaxDescriptionFile) fail("a size past the cap taken");
    if (uint64_t(place.address) + place.size > 0x100000000ull) fail("past the address space");
}

void zip(const std::vector<uint8_t> &archive) {
    std::string xml;
    if (!unzipDescription(archive.data(), archive.size(), &xml)) return;
    if (!isZip(archive.data(), archive.size())) fail("a file without a local header unzipped");
    if (xml.empty() || xml.size() > kMaxDescriptionXml) fail("an empty or too large file taken");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    if (data[0] % 2 == 0)
        url(std::vector<char>(data + 1, data + size));
    else
        zip(std::vector<uint8_t>(data + 1, data + size));
    return 0;
}
