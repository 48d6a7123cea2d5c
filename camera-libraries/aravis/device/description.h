// Readers of a device's description file (its GenICam XML) as the device
// hands it over: the URL in its first URL register, and the zip archive the
// file may come in. A device on the network is untrusted input: these
// readers take only what lies in the device's own memory, within fixed caps,
// and a zip whose directory matches the bytes it names. They need nothing of
// Aravis, so that a fuzz target drives them alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pvaravis {

// The first URL register of the bootstrap block: 512 bytes, NUL-terminated.
constexpr uint32_t kUrlAddress = 0x0200, kUrlSize = 512;
// The largest description file read from a device, and the largest XML a zip
// may unpack to: real cameras' files reach about 1.3 MB as XML and 80 kB
// zipped.
constexpr uint32_t kMaxDescriptionFile = 8u << 20;
constexpr uint32_t kMaxDescriptionXml = 32u << 20;

// Where the description lies in the device's memory.
struct DescriptionPlace {
    uint32_t address = 0;
    uint32_t size = 0;
};

// Reads the URL register's `n` bytes: true for "Local:[///]NAME;ADDRESS;SIZE"
// (hexadecimal numbers, an optional "0x", then nothing or "?..."), with SIZE
// from 1 to kMaxDescriptionFile and the file within the 32-bit address
// space. Any other scheme (a file or web address), no NUL within the
// register, or anything else is refused.
bool readDescriptionUrl(const char *url, size_t n, DescriptionPlace *out);

// Whether the file is a zip archive (a local file header first), as a host
// tells a zipped description from a plain one.
bool isZip(const uint8_t *file, size_t size);

// The first file of a zip archive, unpacked into `xml`: false unless the end
// record lies at the end, the directory fills exactly the space before it,
// every entry and the local header it names lie inside the archive, the
// first file is stored or deflated, unencrypted, no larger than
// kMaxDescriptionXml, and unpacks to exactly its size and checksum.
bool unzipDescription(const uint8_t *zip, size_t size, std::string *xml);

} // namespace pvaravis
