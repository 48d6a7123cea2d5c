// Drives the camera library's readers of what a device sends (replies.h,
// announcement.h): a device on the network is untrusted input. The first
// byte picks the reader, the rest is laid out for it as below, so that seeds
// can be written by hand. Each reader gets buffers of exactly the sizes it is promised, and
// what it returns is checked against what the input holds.
#include "announcement.h"
#include "replies.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

using namespace pvaravis;

namespace {

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "replies_fuzz: %s\n", what);
    std::abort();
}

// answer (2 bytes), id (2), expected payload length (2), then the datagram.
void acknowledgement(const uint8_t *data, size_t size) {
    if (size < 6) return;
    uint16_t answer = get16(data), id = get16(data + 2);
    size_t expected = get16(data + 4) % 600;
    std::vector<uint8_t> datagram(data + 6, data + size);
    std::vector<uint8_t> payload(expected);
    Reply r =
        readAcknowledgement(datagram.data(), datagram.size(), answer, id, payload.data(), expected);
    bool ours = datagram.size() >= 8 && get16(&datagram[2]) == answer && get16(&datagram[6]) == id;
    switch (r) {
    case Reply::Unrelated:
        if (ours) fail("an acknowledgement of the command taken for another");
        break;
    case Reply::Refused:
        if (!ours || get16(&datagram[0]) == 0) fail("refused without an error status");
        break;
    case Reply::Malformed:
        if (!ours || get16(&datagram[0]) != 0) fail("malformed, but not a plain acknowledgement");
        if (get16(&datagram[4]) == expected && datagram.size() - 8 >= expected)
            fail("a well-formed acknowledgement taken for malformed");
        break;
    case Reply::Taken:
        if (!ours || get16(&datagram[0]) != 0 || get16(&datagram[4]) != expected ||
            datagram.size() - 8 < expected)
            fail("taken without the length asked for");
        if (expected && memcmp(payload.data(), &datagram[8], expected) != 0)
            fail("payload differs from the datagram's");
        break;
    case Reply::Silent:
        fail("a datagram read as silence");
    }
}

// flags (bit 0: the user name was read, bit 1: the version), the nine
// registers (4 bytes each), the user name (16 bytes), the version (32).
void bootstrap(const uint8_t *data, size_t size) {
    if (size < 1 + 4 * kBootstrapCount) return;
    uint8_t flags = data[0];
    uint32_t registers[kBootstrapCount];
    for (size_t i = 0; i < kBootstrapCount; ++i) {
        const uint8_t *p = data + 1 + 4 * i;
        registers[i] = static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2);
    }
    size_t at = 1 + 4 * kBootstrapCount;
    // Exactly as large as read from the device, and not terminated.
    std::vector<char> userName(kUserNameSize, 'n'), version(kVersionSize, 'v');
    for (size_t i = 0; i < kUserNameSize && at < size; ++i)
        userName[i] = static_cast<char>(data[at++]);
    for (size_t i = 0; i < kVersionSize && at < size; ++i)
        version[i] = static_cast<char>(data[at++]);
    Bootstrap b = bootstrapOf(registers, flags & 1 ? userName.data() : nullptr,
                              flags & 2 ? version.data() : nullptr);
    if (b.ipSupport != registers[0] || b.privilege != registers[kBootstrapCount - 1])
        fail("a register misplaced");
    if (strnlen(b.userName, sizeof b.userName) > kUserNameSize ||
        strnlen(b.version, sizeof b.version) > kVersionSize)
        fail("a name not terminated within its field");
    if (!(flags & 1) && b.userName[0]) fail("a name that was never read");
    if ((flags & 1) && strncmp(b.userName, userName.data(), strlen(b.userName)) != 0)
        fail("a name not as read");
}

// flags (bit 0: no physical id, bit 1: no device id), then the physical id
// and the device id, apart at the first newline.
void uniqueId(const uint8_t *data, size_t size) {
    if (size < 1) return;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t cut = text.find('\n');
    std::string physical = text.substr(0, cut);
    std::string device = cut == std::string::npos ? "" : text.substr(cut + 1);
    const char *p = data[0] & 1 ? nullptr : physical.c_str();
    const char *d = data[0] & 2 ? nullptr : device.c_str();
    uint32_t id = uniqueIdOf(p, d);
    if (id == 0) fail("a unique id of 0");
    if (uniqueIdOf(p, d) != id) fail("a unique id that changes");
}

// flag (bit 0: no text), then the text.
void listingText(const uint8_t *data, size_t size) {
    if (size < 1) return;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    char field[32];
    memset(field, 'x', sizeof field);
    copyText(field, data[0] & 1 ? nullptr : text.c_str());
    size_t n = strnlen(field, sizeof field);
    if (n == sizeof field) fail("a listing field not terminated");
    size_t want = data[0] & 1 ? 0 : std::min<size_t>(strlen(text.c_str()), sizeof field - 1);
    if (n != want || strncmp(field, text.c_str(), n) != 0)
        fail("a listing field not the text cut to fit");
}

// id (2 bytes), then the datagram.
void announcement(const uint8_t *data, size_t size) {
    if (size < 2) return;
    uint16_t id = get16(data);
    std::vector<uint8_t> datagram(data + 2, data + size);
    Announcement a;
    memset(&a, 'x', sizeof a);
    bool taken = readAnnouncement(datagram.data(), datagram.size(), id, &a);
    bool whole = datagram.size() >= 8 && get16(&datagram[0]) == 0 &&
                 get16(&datagram[2]) == kDiscoveryAck && get16(&datagram[6]) == id &&
                 get16(&datagram[4]) >= kDiscoveryPayload &&
                 datagram.size() - 8 >= get16(&datagram[4]);
    if (taken != whole) fail(taken ? "a partial answer taken" : "a whole answer dropped");
    if (!taken) return;
    const uint8_t *p = &datagram[8];
    if (a.claimedIp != get32(p + 0x24) ||
        a.mac != (uint64_t(get16(p + 0x0A)) << 32 | get32(p + 0x0C)))
        fail("a field misplaced");
    auto check = [p](const char *text, size_t size, size_t at) {
        size_t n = strnlen(text, size + 1);
        if (n > size) fail("an answer's text not terminated within its field");
        if (memcmp(text, p + at, n) != 0 || (n < size && p[at + n] != 0))
            fail("an answer's text not as sent");
    };
    check(a.manufacturer, 32, 0x48);
    check(a.model, 32, 0x68);
    check(a.version, 32, 0x88);
    check(a.info, 48, 0xA8);
    check(a.serial, 16, 0xD8);
    check(a.userName, 16, 0xE8);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static void (*const readers[])(const uint8_t *, size_t) = {acknowledgement, bootstrap, uniqueId,
                                                               listingText, announcement};
    if (size >= 1) readers[data[0] % std::size(readers)](data + 1, size - 1);
    return 0;
}
