// A device's answer to a discovery command, read. The answer is untrusted
// input like every datagram (replies.h): only a whole answer to our own
// command is taken, and each is read on its own, never on top of an earlier
// one. It needs nothing of Aravis, so that the fuzz target drives it alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pvaravis {

constexpr uint16_t kDiscoveryCmd = 0x0002, kDiscoveryAck = 0x0003;
// The answer's payload: the bootstrap registers from address 0 on.
constexpr size_t kDiscoveryPayload = 0xF8;

// What the answer states. Its current IP address is the device's claim only:
// the library lists a device at the address its answer came from.
struct Announcement {
    uint64_t mac = 0; // 48 bits
    uint32_t ipSupport = 0, ipConfig = 0;
    uint32_t claimedIp = 0, mask = 0, gateway = 0; // host byte order
    // Text fields, each cut at its field's width and terminated.
    char manufacturer[33] = {}, model[33] = {}, version[33] = {};
    char info[49] = {}, serial[17] = {}, userName[17] = {};
};

// The discovery command `id`, acknowledgement required.
void discoveryCommand(uint8_t (&packet)[8], uint16_t id);
// Reads a datagram of `got` bytes as the answer to discovery command `id`:
// true only for a plain acknowledgement whose length field covers the whole
// payload and whose datagram holds all it says.
bool readAnnouncement(const uint8_t *datagram, size_t got, uint16_t id, Announcement *out);

} // namespace pvaravis
