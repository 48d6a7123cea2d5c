// Network helpers: the host's IPv4 interfaces, and a few reads of the GigE
// Vision control protocol (GVCP) that this library makes on its own socket,
// without opening the device: listing details, IP settings, and the probe by
// which the library notices that a camera is gone. Every read is bounded by
// a few short time-outs.
#include "net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace pvaravis {

namespace {

constexpr uint16_t kReadRegCmd = 0x0080, kReadRegAck = 0x0081;
constexpr uint16_t kReadMemCmd = 0x0084, kReadMemAck = 0x0085;
constexpr int kTries = 3;
constexpr int kTryMs = 200;

std::atomic<uint16_t> nextRequest{1};

sockaddr_in endpoint(uint32_t address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    return sa;
}

// A datagram socket connected to one device's control port.
class Control {
  public:
    explicit Control(uint32_t device) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        sockaddr_in sa = endpoint(device, kGvcpPort);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Control() {
        if (fd_ >= 0) close(fd_);
    }
    Control(const Control &) = delete;
    Control &operator=(const Control &) = delete;

    // Sends a command, up to `tries` times, and takes the payload of its
    // acknowledgement when that is `expected` bytes long. Any acknowledgement
    // of the command ends the exchange, whatever it holds.
    Reply transact(uint16_t command, uint16_t answer, const uint8_t *payload, uint16_t length,
                   uint8_t *reply, size_t expected, int tries = kTries, int tryMs = kTryMs) {
        if (fd_ < 0 || length > 512) return Reply::Silent;
        uint8_t packet[8 + 512];
        uint16_t id = nextRequest.fetch_add(1);
        if (id == 0) id = nextRequest.fetch_add(1);
        packet[0] = 0x42;
        packet[1] = 0x01; // acknowledge required
        put16(packet + 2, command);
        put16(packet + 4, length);
        put16(packet + 6, id);
        memcpy(packet + 8, payload, length);
        for (int attempt = 0; attempt < tries; ++attempt) {
            if (send(fd_, packet, 8u + length, 0) < 0) return Reply::Silent;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(tryMs);
            for (;;) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now())
                                .count();
                if (left <= 0) break;
                pollfd p{fd_, POLLIN, 0};
                int ready = poll(&p, 1, static_cast<int>(left));
                if (ready < 0 && errno == EINTR) continue;
                if (ready <= 0) break;
                uint8_t in[8 + 600];
                ssize_t got = recv(fd_, in, sizeof in, 0);
                if (got < 0) {
                    if (errno == EINTR || errno == EAGAIN) continue;
                    return Reply::Silent; // e.g. refused: nothing listens at that address
                }
                Reply r =
                    readAcknowledgement(in, static_cast<size_t>(got), answer, id, reply, expected);
                if (r == Reply::Unrelated) continue;
                if (r == Reply::Refused) refused_ = true; // the device refused the command
                return r;
            }
        }
        return Reply::Silent;
    }

    bool readRegisters(const uint32_t *addresses, uint32_t *values, size_t count) {
        uint8_t payload[4 * 16];
        if (count > 16) return false;
        for (size_t i = 0; i < count; ++i)
            put32(payload + 4 * i, addresses[i]);
        uint8_t reply[4 * 16];
        Reply r = transact(kReadRegCmd, kReadRegAck, payload, static_cast<uint16_t>(4 * count),
                           reply, 4 * count);
        if (r == Reply::Taken) {
            for (size_t i = 0; i < count; ++i)
                values[i] = get32(reply + 4 * i);
            return true;
        }
        // A device that does not answer several registers at once gets them
        // one by one.
        if (r != Reply::Malformed || count == 1) return false;
        for (size_t i = 0; i < count; ++i)
            if (transact(kReadRegCmd, kReadRegAck, payload + 4 * i, 4, reply, 4) != Reply::Taken)
                return false;
            else
                values[i] = get32(reply);
        return true;
    }

    // `size` a multiple of 4, at most 512.
    bool readMemory(uint32_t address, char *data, uint16_t size) {
        uint8_t payload[8];
        put32(payload, address);
        put16(payload + 4, 0);
        put16(payload + 6, size);
        uint8_t reply[4 + 512];
        if (transact(kReadMemCmd, kReadMemAck, payload, sizeof payload, reply, 4u + size) !=
            Reply::Taken)
            return false;
        memcpy(data, reply + 4, size);
        return true;
    }

    // Whether the device acknowledges a register read at all, within `tries`
    // sends `tryMs` apart.
    bool answers(int tries, int tryMs) {
        uint8_t payload[4], reply[4];
        put32(payload, 0x0000);
        return transact(kReadRegCmd, kReadRegAck, payload, 4, reply, 4, tries, tryMs) !=
               Reply::Silent;
    }

    bool refused() const { return refused_; }

  private:
    int fd_ = -1;
    bool refused_ = false;
};

} // namespace

std::vector<Interface> localInterfaces() {
    std::vector<Interface> result;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return result;
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask) continue;
        if (!(i->ifa_flags & IFF_UP)) continue;
        Interface item;
        item.name = i->ifa_name;
        item.address = ntohl(reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
        item.mask = ntohl(reinterpret_cast<sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr);
        item.index = if_nametoindex(i->ifa_name);
        result.push_back(item);
    }
    freeifaddrs(list);
    return result;
}

const Interface *interfaceFor(const std::vector<Interface> &interfaces, uint32_t address) {
    for (const Interface &i : interfaces)
        if ((i.address & i.mask) == (address & i.mask)) return &i;
    return nullptr;
}

bool routeSource(uint32_t device, uint32_t *local) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in sa = endpoint(device, kGvcpPort);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    if (ok) {
        sockaddr_in mine{};
        socklen_t len = sizeof mine;
        ok = getsockname(fd, reinterpret_cast<sockaddr *>(&mine), &len) == 0;
        *local = ntohl(mine.sin_addr.s_addr);
    }
    close(fd);
    return ok;
}

unsigned interfaceMtu(uint32_t local) {
    for (const Interface &i : localInterfaces()) {
        if (i.address != local) continue;
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return 0;
        ifreq request{};
        strncpy(request.ifr_name, i.name.c_str(), IFNAMSIZ - 1);
        int ok = ioctl(fd, SIOCGIFMTU, &request);
        close(fd);
        return ok == 0 && request.ifr_mtu > 0 ? static_cast<unsigned>(request.ifr_mtu) : 0;
    }
    return 0;
}

bool readBootstrap(uint32_t device, Bootstrap *out) {
    uint32_t v[kBootstrapCount];
    Control control(device);
    if (!control.readRegisters(kBootstrapRegisters, v, kBootstrapCount)) return false;
    // Names are optional: a device that refuses them still has its settings.
    char userName[kUserNameSize], version[kVersionSize];
    bool named = control.readMemory(kUserNameAddress, userName, kUserNameSize);
    bool versioned = control.readMemory(kVersionAddress, version, kVersionSize);
    *out = bootstrapOf(v, named ? userName : nullptr, versioned ? version : nullptr);
    return true;
}

bool readRegister(uint32_t device, uint32_t address, uint32_t *value, bool *refused) {
    Control control(device);
    bool ok = control.readRegisters(&address, value, 1);
    if (refused) *refused = control.refused();
    return ok;
}

bool readDeviceMemory(uint32_t device, uint32_t address, uint32_t size, std::string *out,
                      std::chrono::steady_clock::time_point deadline) {
    // Reads start on a 4-byte boundary and are a multiple of 4 bytes long.
    uint32_t skip = address % 4;
    uint64_t base = address - skip, total = (uint64_t(skip) + size + 3) / 4 * 4;
    if (base + total > 0x100000000ull) return false;
    std::string block(total, '\0');
    Control control(device);
    for (uint64_t done = 0; done < total;) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        auto n = static_cast<uint16_t>(std::min<uint64_t>(512, total - done));
        if (!control.readMemory(static_cast<uint32_t>(base + done), block.data() + done, n))
            return false;
        done += n;
    }
    out->assign(block, skip, size);
    return true;
}

bool deviceAnswers(uint32_t device, int tries, int tryMs) {
    Control control(device);
    return control.answers(tries, tryMs);
}

} // namespace pvaravis
