// Readers of what a device sends (replies.h).
#include "replies.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace pvaravis {

namespace {

// A name of `size` bytes, terminated within its field of size + 1.
template <size_t N> void takeName(char (&field)[N], const char *name, size_t size) {
    static_assert(N > 0);
    size_t n = name ? strnlen(name, std::min(size, N - 1)) : 0;
    if (n) memcpy(field, name, n);
    field[n] = '\0';
}

} // namespace

const uint32_t kBootstrapRegisters[kBootstrapCount] = {
    0x0010, 0x0014, 0x0024, 0x0034, 0x0044, 0x064C, 0x065C, 0x066C, kPrivilegeRegister};

Reply readAcknowledgement(const uint8_t *in, size_t got, uint16_t answer, uint16_t id,
                          uint8_t *payload, size_t expected) {
    // status, answer, length, id: then the payload.
    if (got < 8 || get16(in + 2) != answer || get16(in + 6) != id) return Reply::Unrelated;
    if (get16(in) != 0) return Reply::Refused;
    // The length field must be what was asked for, and the datagram must
    // hold that much.
    if (get16(in + 4) != expected || got - 8 < expected) return Reply::Malformed;
    if (expected) memcpy(payload, in + 8, expected);
    return Reply::Taken;
}

Bootstrap bootstrapOf(const uint32_t (&v)[kBootstrapCount], const char *userName,
                      const char *version) {
    Bootstrap b;
    b.ipSupport = v[0];
    b.ipConfig = v[1];
    b.ip = v[2];
    b.mask = v[3];
    b.gateway = v[4];
    b.persistentIp = v[5];
    b.persistentMask = v[6];
    b.persistentGateway = v[7];
    b.privilege = v[8];
    takeName(b.userName, userName, kUserNameSize);
    takeName(b.version, version, kVersionSize);
    return b;
}

uint32_t uniqueIdOf(const char *physicalId, const char *deviceId) {
    uint64_t mac = 0;
    unsigned parts[6];
    if (physicalId && sscanf(physicalId, "%x:%x:%x:%x:%x:%x", &parts[0], &parts[1], &parts[2],
                             &parts[3], &parts[4], &parts[5]) == 6)
        for (unsigned p : parts)
            mac = mac << 8 | (p & 0xFF);
    if (mac & 0xFFFFFFFFu) return static_cast<uint32_t>(mac);
    uint32_t hash = 2166136261u; // FNV-1a
    for (const char *c = deviceId ? deviceId : ""; *c; ++c) {
        hash ^= static_cast<unsigned char>(*c);
        hash *= 16777619u;
    }
    return hash ? hash : 1;
}

void copyText(char (&field)[32], const char *text) {
    takeName(field, text, sizeof field - 1);
}

} // namespace pvaravis
