// The guard of an open (guard.h). Aravis follows any URL a device names
// (a local file among them), allocates whatever size it names, trusts a zip
// directory and keeps a partial parse; so the description passes here first,
// read through this library's own bounded control-protocol reads.
#include "guard.h"

#include "description.h"
#include "library.h"
#include "net.h"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <cstring>
#include <mutex>

namespace pvaravis {

namespace {

// The whole description, URL and file, is read within this time.
constexpr auto kDescriptionTime = std::chrono::seconds(20);

// Whether the XML parses whole, without a network or an external entity,
// no element deeper than kMaxDescriptionDepth.
bool wholeXml(const std::string &xml) {
    // libxml2 sets itself up on first use, which two opens at once could race.
    static std::once_flag setUp;
    std::call_once(setUp, xmlInitParser);
    xmlTextReaderPtr reader =
        xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!reader) return false;
    int result = -1;
    bool shallow = true, element = false;
    while (shallow && (result = xmlTextReaderRead(reader)) == 1) {
        element = element || xmlTextReaderNodeType(reader) == XML_READER_TYPE_ELEMENT;
        shallow = xmlTextReaderDepth(reader) < kMaxDescriptionDepth;
    }
    xmlFreeTextReader(reader);
    return shallow && result == 0 && element;
}

} // namespace

tPvErr checkDescription(uint32_t address, std::string *xml) {
    auto deadline = std::chrono::steady_clock::now() + kDescriptionTime;
    std::string url, file;
    if (!readDeviceMemory(address, kUrlAddress, kUrlSize, &url, deadline)) return ePvErrNotFound;
    DescriptionPlace place;
    if (!readDescriptionUrl(url.data(), url.size(), &place)) return ePvErrCameraFault;
    if (!readDeviceMemory(address, place.address, place.size, &file, deadline))
        return ePvErrCameraFault;
    const auto *bytes = reinterpret_cast<const uint8_t *>(file.data());
    if (isZip(bytes, file.size()) && !unzipDescription(bytes, file.size(), &file))
        return ePvErrCameraFault;
    if (!wholeXml(file)) return ePvErrCameraFault;
    *xml = std::move(file);
    return ePvErrSuccess;
}

bool sameDescription(ArvDevice *device, const std::string &xml) {
    size_t size = 0;
    const char *read = arv_device_get_genicam_xml(device, &size);
    return read && size == xml.size() && memcmp(read, xml.data(), size) == 0;
}

} // namespace pvaravis
