/*
 * Supplies the description text and packs it for serving. The text comes from an array linked into
 * the program or from a file read through zlib, and zipArchive wraps it as a one-entry zip held in
 * memory. The archive is built front to back, so the packed data, its size and the checksum are
 * ready before the first header goes out.
 */
#include "description.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>

extern const unsigned char testcamDefaultXml[];
extern const unsigned long testcamDefaultXmlSize;

namespace testcam {

namespace {

// Lowest byte first whatever the host's byte order: 0x04034b50 in 4 bytes goes out as 50 4b 03 04,
// which starts with "PK".
void little(std::string *out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out->push_back(char(v >> (8 * i)));
}

} // namespace

std::string defaultDescription() {
    return std::string(reinterpret_cast<const char *>(testcamDefaultXml), testcamDefaultXmlSize);
}

bool readDescription(const std::string &path, std::string *xml, std::string *why) {
    gzFile file = gzopen(path.c_str(), "rb"); // reads plain files as they are
    if (!file) {
        *why = path + ": " + strerror(errno);
        return false;
    }
    xml->clear();
    char buffer[65536];
    int n;
    // gzread gives 0 at the end of the data and -1 on an error, so the last n tells a complete
    // read from a broken one.
    while ((n = gzread(file, buffer, sizeof buffer)) > 0)
        xml->append(buffer, size_t(n));
    bool ok = n == 0;
    if (!ok) *why = path + ": cannot be read";
    gzclose(file);
    if (ok && xml->empty()) {
        *why = path + " is empty";
        ok = false;
    }
    return ok;
}

std::string zipArchive(const std::string &name, const std::string &data) {
    z_stream z{};
    // Window bits of -15 ask for raw deflate without zlib's own header and checksum, as a zip
    // entry needs; the CRC is therefore computed separately below.
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH has room for
    // everything; the string is then cut to what was written.
    std::string packed(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef *>(packed.data());
    z.avail_out = uInt(packed.size());
    deflate(&z, Z_FINISH);
    packed.resize(z.total_out);
    deflateEnd(&z);
    uint32_t crc =
        uint32_t(crc32(0, reinterpret_cast<const Bytef *>(data.data()), uInt(data.size())));

    // Local header, data, central directory, end record (little-endian).
    auto entry = [&](std::string *out, bool central) {
        little(out, central ? 0x02014b50 : 0x04034b50, 4);
        if (central) little(out, 20, 2); // made by
        little(out, 20, 2);              // needed to extract
        little(out, 0, 2);               // flags
        little(out, 8, 2);               // deflated
        little(out, 0, 2);               // time
        little(out, 0x21, 2);            // date: 1 January 1980
        little(out, crc, 4);
        little(out, uint32_t(packed.size()), 4);
        little(out, uint32_t(data.size()), 4);
        little(out, uint32_t(name.size()), 2);
        little(out, 0, 2); // extra field
        if (central) {
            little(out, 0, 2); // comment
            little(out, 0, 2); // disk
            little(out, 0, 2); // internal attributes
            little(out, 0, 4); // external attributes
            // Zero holds because the local header is the first thing in the archive.
            little(out, 0, 4); // offset of the local header
        }
        out->append(name);
    };
    std::string zip;
    entry(&zip, false);
    zip += packed;
    // With a 5-byte name and 100 packed bytes the directory starts at 30 + 5 + 100 = 135 and is 46
    // + 5 = 51 bytes long.
    uint32_t directory = uint32_t(zip.size());
    entry(&zip, true);
    uint32_t directorySize = uint32_t(zip.size()) - directory;
    little(&zip, 0x06054b50, 4);
    little(&zip, 0, 2);
    little(&zip, 0, 2);
    little(&zip, 1, 2);
    little(&zip, 1, 2);
    little(&zip, directorySize, 4);
    little(&zip, directory, 4);
    little(&zip, 0, 2);
    return zip;
}

} // namespace testcam
