// Readers of a device's description file (description.h).
#include "description.h"

#include <zlib.h>

#include <cstring>

namespace pvaravis {

namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `prefix` in lower case.
bool startsWithNoCase(const char *text, const char *prefix) {
    for (; *prefix; ++text, ++prefix)
        if (lower(*text) != *prefix) return false;
    return true;
}

// A hexadecimal number with an optional "0x", up to 32 bits; `text` moves
// past it.
bool hexNumber(const char *&text, uint32_t *out) {
    if (text[0] == '0' && lower(text[1]) == 'x') text += 2;
    uint64_t v = 0;
    int digits = 0;
    for (;; ++text, ++digits) {
        char c = *text;
        char l = lower(c);
        int d = c >= '0' && c <= '9' ? c - '0' : l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
        if (d < 0) break;
        v = v << 4 | unsigned(d);
        if (v > 0xFFFFFFFFu) return false;
    }
    *out = static_cast<uint32_t>(v);
    return digits > 0;
}

// Little-endian fields of a zip archive.
uint32_t le16(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}
uint32_t le32(const uint8_t *p) {
    return le16(p) | le16(p + 2) << 16;
}

constexpr uint32_t kLocalSignature = 0x04034b50, kCentralSignature = 0x02014b50,
                   kEndSignature = 0x06054b50;
constexpr size_t kLocalSize = 30, kCentralSize = 46, kEndSize = 22;
constexpr uint32_t kStored = 0, kDeflated = 8;
constexpr uint32_t kEncrypted = 1, kDataDescriptor = 8; // general purpose flags

// Unpacks a deflated file of `packed` bytes to exactly `out.size()` bytes.
bool inflateExactly(const uint8_t *packed, size_t size, std::string &out) {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
    z.next_in = const_cast<Bytef *>(packed);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int result = inflate(&z, Z_FINISH);
    bool whole = result == Z_STREAM_END && z.total_out == out.size() && z.avail_in == 0;
    inflateEnd(&z);
    return whole;
}

} // namespace

bool readDescriptionUrl(const char *url, size_t n, DescriptionPlace *out) {
    if (!url || !memchr(url, '\0', n)) return false;
    if (!startsWithNoCase(url, "local:")) return false;
    const char *p = url + 6;
    if (strncmp(p, "///", 3) == 0) p += 3;
    const char *name = p;
    for (; *p && *p != ';'; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) return false;
    if (p == name || *p != ';') return false;
    DescriptionPlace place;
    ++p;
    if (!hexNumber(p, &place.address) || *p != ';') return false;
    ++p;
    if (!hexNumber(p, &place.size) || (*p && *p != '?')) return false;
    if (place.size == 0 || place.size > kMaxDescriptionFile ||
        uint64_t(place.address) + place.size > 0x100000000ull)
        return false;
    *out = place;
    return true;
}

bool isZip(const uint8_t *file, size_t size) {
    return size >= 4 && le32(file) == kLocalSignature;
}

bool unzipDescription(const uint8_t *zip, size_t size, std::string *xml) {
    if (!zip || size < kLocalSize + kCentralSize + kEndSize || !isZip(zip, size)) return false;
    // The end record: the last signature, as a host searching backwards from
    // the last four bytes finds it; its comment must end the archive.
    size_t end = size - 4;
    while (end > 0 && le32(zip + end) != kEndSignature)
        --end;
    if (end == 0 || end > size - kEndSize || end + kEndSize + le16(zip + end + 20) != size)
        return false;
    const uint8_t *e = zip + end;
    uint32_t entries = le16(e + 10), directorySize = le32(e + 12), directory = le32(e + 16);
    if (le16(e + 4) != 0 || le16(e + 6) != 0 || le16(e + 8) != entries || entries == 0)
        return false;
    // Nothing before the first local header, nothing between the directory
    // and its end record.
    if (directory < kLocalSize || uint64_t(directory) + directorySize != end) return false;

    struct {
        uint32_t method = 0, flags = 0, crc = 0, packed = 0, size = 0;
        size_t data = 0;
    } first;
    size_t at = directory;
    for (uint32_t i = 0; i < entries; ++i) {
        if (end - at < kCentralSize) return false;
        const uint8_t *c = zip + at;
        if (le32(c) != kCentralSignature) return false;
        size_t length = kCentralSize + le16(c + 28) + le16(c + 30) + le16(c + 32);
        if (end - at < length || le16(c + 34) != 0) return false;
        // The local header it names, and the file's data behind it, lie
        // before the directory.
        uint32_t local = le32(c + 42), packed = le32(c + 20);
        if (uint64_t(local) + kLocalSize > directory) return false;
        const uint8_t *l = zip + local;
        uint64_t data = uint64_t(local) + kLocalSize + le16(l + 26) + le16(l + 28);
        if (le32(l) != kLocalSignature || data + packed > directory) return false;
        uint32_t flags = le16(c + 8), method = le16(c + 10);
        if (le16(l + 8) != method) return false;
        if (!(flags & kDataDescriptor) && (le32(l + 14) != le32(c + 16) || le32(l + 18) != packed ||
                                           le32(l + 22) != le32(c + 24)))
            return false;
        if (i == 0) first = {method, flags, le32(c + 16), packed, le32(c + 24), size_t(data)};
        at += length;
    }
    if (at != end) return false;

    // The first file is the description: unpacked whole, to its own size.
    if (first.flags & kEncrypted || first.size == 0 || first.size > kMaxDescriptionXml)
        return false;
    std::string out(first.size, '\0');
    if (first.method == kStored) {
        if (first.packed != first.size) return false;
        memcpy(out.data(), zip + first.data, first.size);
    } else if (first.method == kDeflated) {
        // A host copies a file whose packed size is not below its size as
        // it is, deflated or not.
        if (first.packed >= first.size || !inflateExactly(zip + first.data, first.packed, out))
            return false;
    } else {
        return false;
    }
    if (crc32(0, reinterpret_cast<const Bytef *>(out.data()), static_cast<uInt>(out.size())) !=
        first.crc)
        return false;
    *xml = std::move(out);
    return true;
}

} // namespace pvaravis
