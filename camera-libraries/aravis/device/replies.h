// What a device sends, read: control acknowledgements, the bootstrap
// registers and strings, and the discovery details Aravis hands on. A device
// on the network is untrusted input; these readers need nothing of Aravis,
// so that the fuzz target drives them alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pvaravis {

// Fields in network byte order, as the control protocol carries them.
inline void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t *p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
}
inline uint16_t get16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t get32(const uint8_t *p) {
    return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2);
}

// How a datagram on a control socket met the command `id` it may answer.
enum class Reply {
    Unrelated, // not an acknowledgement of that command
    Taken,     // acknowledged with the length asked for
    Refused,   // acknowledged with an error status
    Malformed, // acknowledged, but not with what was asked for
    Silent,    // no acknowledgement came
};

// Reads a datagram of `got` bytes as the acknowledgement `answer` of the
// command `id`; when Taken, its `expected` payload bytes are in `payload`.
Reply readAcknowledgement(const uint8_t *datagram, size_t got, uint16_t answer, uint16_t id,
                          uint8_t *payload, size_t expected);

// The device registers of the GigE Vision bootstrap block that this library
// reads without opening the device.
struct Bootstrap {
    uint32_t ipSupport = 0; // IP configuration methods supported (LLA 4, DHCP 2, persistent 1)
    uint32_t ipConfig = 0;  // methods enabled
    uint32_t ip = 0, mask = 0, gateway = 0;
    uint32_t persistentIp = 0, persistentMask = 0, persistentGateway = 0;
    uint32_t privilege = 0; // control channel privilege: 0 when no application controls it
    char userName[17] = {}; // user-defined name
    char version[33] = {};  // device (firmware) version
};

constexpr uint32_t kPrivilegeRegister = 0x0A00; // non-zero while an application has control
// The bootstrap registers read, in the order of the fields above.
constexpr size_t kBootstrapCount = 9;
extern const uint32_t kBootstrapRegisters[kBootstrapCount];
constexpr uint32_t kUserNameAddress = 0x00E8, kUserNameSize = 16;
constexpr uint32_t kVersionAddress = 0x0088, kVersionSize = 32;
// The block from its registers, and from the names as read (null when the
// device refused them; not terminated within their size).
Bootstrap bootstrapOf(const uint32_t (&registers)[kBootstrapCount], const char *userName,
                      const char *version);

// Stable per camera: the low 32 bits of the MAC address in `physicalId`
// ("xx:xx:xx:xx:xx:xx"); a hash of `deviceId` for a camera without one.
// Never 0. Either may be null.
uint32_t uniqueIdOf(const char *physicalId, const char *deviceId);
// Copies a text into a field of a camera's listing, cut to fit and
// terminated; null leaves it empty.
void copyText(char (&field)[32], const char *text);

} // namespace pvaravis
