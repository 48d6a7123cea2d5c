// Reader of a device's discovery answer (announcement.h).
#include "announcement.h"

#include "replies.h"

#include <cstring>

namespace pvaravis {

namespace {

// Offsets in the payload, those of the bootstrap registers.
constexpr size_t kMacHigh = 0x08, kMacLow = 0x0C, kIpSupport = 0x10, kIpConfig = 0x14,
                 kCurrentIp = 0x24, kSubnet = 0x34, kGateway = 0x44, kManufacturer = 0x48,
                 kModel = 0x68, kVersion = 0x88, kInfo = 0xA8, kSerial = 0xD8, kUserName = 0xE8;

// A text field of `width` bytes, terminated or not, into `out` of width + 1.
template <size_t N> void field(char (&out)[N], const uint8_t *payload, size_t at) {
    static_assert(N > 1);
    const char *text = reinterpret_cast<const char *>(payload + at);
    size_t n = strnlen(text, N - 1);
    memcpy(out, text, n);
    out[n] = '\0';
}

} // namespace

void discoveryCommand(uint8_t (&packet)[8], uint16_t id) {
    packet[0] = 0x42;
    packet[1] = 0x01; // acknowledge required
    put16(packet + 2, kDiscoveryCmd);
    put16(packet + 4, 0);
    put16(packet + 6, id);
}

bool readAnnouncement(const uint8_t *in, size_t got, uint16_t id, Announcement *out) {
    // status, answer, length, id: then the payload.
    if (got < 8 || get16(in) != 0 || get16(in + 2) != kDiscoveryAck || get16(in + 6) != id)
        return false;
    size_t length = get16(in + 4);
    if (length < kDiscoveryPayload || got - 8 < length) return false;
    const uint8_t *p = in + 8;
    Announcement a;
    a.mac = static_cast<uint64_t>(get16(p + kMacHigh + 2)) << 32 | get32(p + kMacLow);
    a.ipSupport = get32(p + kIpSupport);
    a.ipConfig = get32(p + kIpConfig);
    a.claimedIp = get32(p + kCurrentIp);
    a.mask = get32(p + kSubnet);
    a.gateway = get32(p + kGateway);
    field(a.manufacturer, p, kManufacturer);
    field(a.model, p, kModel);
    field(a.version, p, kVersion);
    field(a.info, p, kInfo);
    field(a.serial, p, kSerial);
    field(a.userName, p, kUserName);
    *out = a;
    return true;
}

} // namespace pvaravis
