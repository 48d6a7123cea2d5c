#include "control.h"

#include "description.h"
#include "bytes.h"
#include "gige.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace testcam {

namespace {

constexpr uint32_t kBootstrapSize = 0xA000; // the standard's registers; the maker's from here
constexpr uint32_t kDefaultHeartbeatMs = 3000;

// The bootstrap registers a host may write.
bool writableBootstrap(uint32_t a) {
    using namespace gige;
    return a == kIpConfigCurrent || a == kPersistentIp || a == kPersistentMask ||
           a == kPersistentGateway || a == kHeartbeatTimeout || a == kTimestampControl ||
           a == kGvcpConfiguration || a == kGvspConfiguration || a == kControlPrivilege ||
           a == kStreamPort || a == kStreamPacketSize || a == kStreamPacketDelay ||
           a == kStreamDestination || a == kStreamConfiguration ||
           (a >= kUserName && a < kUserName + 16);
}

// Where the description file goes: the first of a few high regions that no
// register of the description uses.
uint32_t fileAddress(const Memory &memory, size_t size) {
    // Every page the file would cover, not only its ends: a description's
    // registers can lie inside (Baumer's at 0xF0004034, say).
    auto free = [&](uint64_t a) {
        for (uint64_t at = a; at < a + size; at += Memory::kPageSize)
            if (memory.holds(at, 1)) return false;
        return !memory.holds(a + size - 1, 1);
    };
    for (uint32_t a : {0xF0000000u, 0xE0000000u, 0xD0000000u, 0x7F000000u, 0x3F000000u})
        if (free(a)) return a;
    return 0x00F00000;
}

// The subnet broadcast address of the interface holding `address`, or
// INADDR_NONE.
in_addr_t broadcastOf(in_addr address) {
    in_addr_t result = INADDR_NONE;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return result;
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask) continue;
        auto *a = reinterpret_cast<sockaddr_in *>(i->ifa_addr);
        auto *m = reinterpret_cast<sockaddr_in *>(i->ifa_netmask);
        if (a->sin_addr.s_addr == address.s_addr) result = address.s_addr | ~m->sin_addr.s_addr;
    }
    freeifaddrs(list);
    return result;
}

int udpSocket(in_addr address, uint16_t port, bool reuse, std::string *why) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (fd >= 0 && reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        char text[96];
        snprintf(text, sizeof text, "cannot bind %s:%u: %s", inet_ntoa(address), unsigned(port),
                 strerror(errno));
        *why = text;
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// The first URL a hostile description test asks for (Faults::url).
void hostileUrl(const std::string &pattern, uint32_t where, size_t size, char (&url)[512]) {
    std::string text = pattern;
    bool fill = !text.empty() && text.back() == '*';
    if (fill) text.pop_back();
    char hex[32];
    for (auto [key, value] :
         {std::pair<const char *, uint64_t>{"{address}", where}, {"{size}", size}})
        for (size_t at; (at = text.find(key)) != std::string::npos;) {
            snprintf(hex, sizeof hex, "%" PRIx64, value);
            text.replace(at, strlen(key), hex);
        }
    memset(url, 0, sizeof url);
    memcpy(url, text.data(), std::min(text.size(), sizeof url - 1));
    if (fill && !text.empty())
        for (size_t i = text.size(); i < sizeof url; ++i)
            url[i] = text.back();
}

// A zip whose directory lies (Faults::zipLie): sizes far past the file, or
// the file's data past the end of the archive.
void lieInZip(std::string *zip, const std::string &kind) {
    auto little = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            (*zip)[at + i] = char(v >> (8 * i));
    };
    size_t end = zip->size() - 22; // the end record, without a comment
    size_t central = uint8_t((*zip)[end + 16]) | uint8_t((*zip)[end + 17]) << 8 |
                     uint8_t((*zip)[end + 18]) << 16 | size_t(uint8_t((*zip)[end + 19])) << 24;
    if (kind == "sizes") {
        little(central + 20, 0xFFFFFFF0); // compressed
        little(central + 24, 0xFFFFFFF0); // uncompressed
    } else {
        little(central + 42, 0x7FFFFFF0); // the local header's offset
    }
}

} // namespace

Control::Control(const Options &options, Clock::time_point epoch)
    : options_(options), epoch_(epoch), stream_(options, epoch, &powerLost_) {}

Control::~Control() {
    stream_.stop();
    if (control_ >= 0) close(control_);
    for (int fd : discovery_)
        if (fd >= 0) close(fd);
}

void Control::bootstrap(const std::string &xml) {
    using namespace gige;
    memory_.hold(0, kBootstrapSize);
    memory_.setWord(kVersion, 0x00020000);    // GigE Vision 2.0
    memory_.setWord(kDeviceMode, 0x80000001); // big-endian transmitter, UTF-8 names
    uint32_t ip = ntohl(address_.s_addr);
    memory_.setWord(kMacHigh, 0x0200); // locally administered: 02:00 and the address
    memory_.setWord(kMacLow, ip);
    memory_.setWord(kIpConfigSupported, 0x7); // persistent, DHCP, link-local
    memory_.setWord(kIpConfigCurrent, 0x5);
    memory_.setWord(kCurrentIp, ip);
    memory_.setWord(kCurrentMask, 0xFFFFFF00);
    memory_.setWord(kPersistentIp, ip);
    memory_.setWord(kPersistentMask, 0xFFFFFF00);
    memory_.setString(kManufacturerName, 32, "Qora");
    memory_.setString(kModelName, 32, "qora-testcam");
    memory_.setString(kDeviceVersion, 32, "1.0");
    memory_.setString(kManufacturerInfo, 48, "GigE Vision test camera");
    memory_.setString(kSerialNumber, 16, options_.serial.c_str());
    memory_.setString(kUserName, 16, "");
    memory_.setWord(kInterfaceCount, 1);
    memory_.setWord(kMessageChannelCount, 0);
    memory_.setWord(kStreamChannelCount, 1);
    memory_.setWord(kGvcpCapability, kCapabilityUserName | kCapabilitySerial |
                                         kCapabilityPacketResend | kCapabilityWriteMemory |
                                         kCapabilityConcatenation);
    memory_.setWord(kHeartbeatTimeout, kDefaultHeartbeatMs);
    memory_.setWord(kTimestampFrequencyHigh, 0);
    memory_.setWord(kTimestampFrequencyLow, 1000000000); // nanoseconds
    memory_.setWord(kStreamPacketSize, 1500);
    memory_.setWord(kStreamCapability, 0);

    // The description, plain or zipped, read-only in memory of its own.
    const Faults &f = options_.faults;
    std::string file = options_.zip ? zipArchive("qora-testcam.xml",
                                                 xml + std::string(size_t(f.zipBombMiB) << 20, ' '))
                                    : xml;
    if (!f.zipLie.empty()) lieInZip(&file, f.zipLie);
    uint32_t where = fileAddress(memory_, file.size());
    memory_.hold(where, file.size());
    memory_.write(where, file.size(), file.data());
    memory_.protect(where, file.size());
    char url[512];
    snprintf(url, sizeof url, "Local:qora-testcam.%s;%" PRIx32 ";%zx", options_.zip ? "zip" : "xml",
             where, file.size());
    if (!f.urlLater.empty()) hostileUrl(f.urlLater, where, file.size(), laterUrl_);
    if (!f.url.empty()) {
        hostileUrl(f.url, where, file.size(), url);
        memory_.write(kFirstUrl, sizeof url, url); // as it is: perhaps without a NUL
        memory_.setString(kSecondUrl, 512, "");
        return;
    }
    memory_.setString(kFirstUrl, 512, url);
    memory_.setString(kSecondUrl, 512, "");
}

bool Control::setUp(const std::string &xml, std::string *why) {
    if (inet_pton(AF_INET, options_.address.c_str(), &address_) != 1) {
        *why = options_.address + " is not an IPv4 address";
        return false;
    }
    // The description's registers first, so that the file goes where none is.
    if (!engine_.load(&memory_, xml, why)) return false;
    bootstrap(xml);
    // Our own description starts with an image size, format and frame rate;
    // a real camera's starts with its registers at 0, but for those that
    // say whether its stream path's features are there.
    if (options_.genicam.empty()) {
        char temperature[32];
        snprintf(temperature, sizeof temperature, "%.1f", options_.temperature);
        for (const auto &[feature, value] : {std::pair<const char *, const char *>{"Width", "640"},
                                             {"Height", "480"},
                                             {"PixelFormat", "Mono8"},
                                             {"AcquisitionFrameCount", "1"},
                                             {"AcquisitionFrameRateEnable", "true"},
                                             {"AcquisitionFrameRate", "25"},
                                             {"DeviceTemperature", temperature}})
            if (!engine_.set(feature, value, why)) return false;
    }
    std::string unserved = path_.prepare();
    for (const auto &[address, value] : options_.pokes) {
        if (!memory_.holds(address, 4)) memory_.hold(address, 4);
        memory_.setWord(address, value);
    }
    for (const auto &[feature, value] : options_.features)
        if (!engine_.set(feature.c_str(), value.c_str(), why)) return false;
    std::string ranges = path_.fitRanges();
    if (!ranges.empty()) unserved += (unserved.empty() ? "" : "; ") + ranges;
    if (!path_.fitPayload())
        unserved +=
            std::string(unserved.empty() ? "" : "; ") + "PayloadSize (reads less than the frame)";
    if (!unserved.empty())
        fprintf(stderr, "qora-testcam: not as the description says: %s\n", unserved.c_str());
    start_ = engine_.commandEffects("AcquisitionStart");
    stop_ = engine_.commandEffects("AcquisitionStop");
    trigger_ = engine_.commandEffects("TriggerSoftware");
    latch_ = engine_.commandEffects("TimestampLatch");
    for (const char *f : {"Width", "Height", "PixelFormat"})
        for (uint64_t a : engine_.featureRegisters(f))
            locked_.emplace_back(a, f);

    // One camera to an address: the control port is not shared.
    control_ = udpSocket(address_, gige::kControlPort, false, why);
    if (control_ < 0) return false;
    // Broadcast discovery arrives at the broadcast addresses, which cameras
    // in one network share; missing one only costs that kind of discovery.
    std::string ignored;
    in_addr all{htonl(INADDR_BROADCAST)}, subnet{broadcastOf(address_)};
    discovery_[0] = udpSocket(all, gige::kControlPort, true, &ignored);
    if (subnet.s_addr != INADDR_NONE && subnet.s_addr != all.s_addr)
        discovery_[1] = udpSocket(subnet, gige::kControlPort, true, &ignored);
    uint16_t port = 0;
    if (!stream_.open(address_, &port, why)) return false;
    memory_.setWord(gige::kStreamSourcePort, port);
    return true;
}

std::optional<uint16_t> Control::faultFor(int64_t faultAddress,
                                          const std::vector<uint32_t> &addresses, int64_t wanted) {
    if (!wanted) return std::nullopt;
    bool hit = faultAddress < 0;
    for (uint32_t a : addresses)
        hit = hit || int64_t(a) == faultAddress;
    long limit = options_.faults.ackFaults;
    if (!hit || (limit >= 0 && faultsMade_ >= limit)) return std::nullopt;
    ++faultsMade_;
    return uint16_t(wanted);
}

uint16_t Control::readWord(uint32_t address, uint32_t *value) {
    if (address % 4) return gige::kBadAlignment;
    if (!memory_.holds(address, 4)) return gige::kInvalidAddress;
    *value = memory_.word(address);
    return gige::kSuccess;
}

uint16_t Control::writeBytes(uint32_t address, const uint8_t *data, size_t size, const Peer &from) {
    if (!controller(from)) return gige::kAccessDenied;
    if (!memory_.holds(address, size)) return gige::kInvalidAddress;
    if (!memory_.writable(address, size)) return gige::kWriteProtect;
    if (address < kBootstrapSize) {
        for (size_t i = 0; i < size; i += 4)
            if (!writableBootstrap(uint32_t(address + i))) return gige::kWriteProtect;
    }
    // While the host has locked the transport parameters, or the feature's
    // own lock is set, the image size and format stay as they are.
    for (const auto &[a, feature] : locked_)
        if (a < address + size && address < a + 4 &&
            (engine_.integer("TLParamsLocked").value_or(0) || engine_.locked(feature)))
            return gige::kAccessDenied;
    memory_.write(address, size, data);
    afterWrite(address, data, size);
    return gige::kSuccess;
}

uint16_t Control::writeWord(uint32_t address, uint32_t value, const Peer &from) {
    using namespace gige;
    if (address % 4) return kBadAlignment;
    if (address == kControlPrivilege) {
        if (privilege_ && !(owner_ == from)) return kAccessDenied;
        if (value & ~(kPrivilegeExclusive | kPrivilegeControl)) return kInvalidParameter;
        // The heartbeat time-out counts from the grant, not from the last
        // word heard from the application before.
        if (value && !privilege_) lastHeard_ = Clock::now();
        if (!value) { // the application let go
            endControl();
            return kSuccess;
        }
        privilege_ = value;
        owner_ = from;
        memory_.setWord(kControlPrivilege, value);
        return kSuccess;
    }
    uint8_t b[4];
    put32(b, value);
    return writeBytes(address, b, 4, from);
}

void Control::afterWrite(uint32_t address, const uint8_t *data, size_t size) {
    using namespace gige;
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - epoch_).count();
    if (address == kStreamPacketSize && size == 4 && (get32(data) & kPacketSizeFireTest)) {
        uint32_t v = get32(data);
        memory_.setWord(kStreamPacketSize, v & ~kPacketSizeFireTest);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(memory_.word(kStreamDestination));
        to.sin_port = htons(uint16_t(memory_.word(kStreamPort)));
        stream_.testPacket(to, v & kPacketSizeMask);
    }
    if (address == kTimestampControl && size == 4 && (get32(data) & kTimestampLatch)) {
        memory_.setWord(kTimestampValueHigh, uint32_t(uint64_t(now) >> 32));
        memory_.setWord(kTimestampValueLow, uint32_t(now));
    }
    auto any = [&](const std::vector<Effect> &effects) {
        return std::any_of(effects.begin(), effects.end(), [&](const Effect &e) {
            return Engine::matches(e, address, data, size);
        });
    };
    if (any(latch_) && options_.genicam.empty()) {
        std::string ignored;
        engine_.set("TimestampLatchValue", std::to_string(now).c_str(), &ignored);
    }
    if (any(stop_)) stopAcquisition();
    if (any(start_)) startAcquisition();
    if (any(trigger_)) stream_.trigger();
    path_.fitRanges(); // a new size moves the offsets' range
    path_.fitPayload();
}

void Control::startAcquisition() {
    StreamSettings s;
    auto get = [&](const char *feature, int64_t otherwise) {
        return engine_.integer(feature).value_or(otherwise);
    };
    s.width = uint32_t(get("Width", 0));
    s.height = uint32_t(get("Height", 0));
    s.offsetX = uint32_t(get("OffsetX", 0));
    s.offsetY = uint32_t(get("OffsetY", 0));
    s.pixelFormat = uint32_t(get("PixelFormat", 0x01080001));
    uint32_t bits = (s.pixelFormat >> 16) & 0xFF;
    s.payload = size_t(get("PayloadSize", 0));
    if (s.payload == 0) s.payload = (size_t(s.width) * s.height * (bits ? bits : 8) + 7) / 8;
    s.frameRate = engine_.real("AcquisitionFrameRate")
                      .value_or(engine_.real("AcquisitionFrameRateAbs").value_or(10.0));
    std::string mode = engine_.text("AcquisitionMode").value_or("Continuous");
    s.frameLimit = mode == "SingleFrame" ? 1
                   : mode == "MultiFrame"
                       ? uint64_t(std::max<int64_t>(1, get("AcquisitionFrameCount", 1)))
                       : 0;
    s.triggered = engine_.text("TriggerMode").value_or("Off") == "On" &&
                  engine_.text("TriggerSource").value_or("Software") == "Software";
    s.packetSize = uint32_t(
        get("GevSCPSPacketSize", memory_.word(gige::kStreamPacketSize) & gige::kPacketSizeMask));
    s.extendedIds = memory_.word(gige::kGvspConfiguration) & gige::kGvspExtendedIds;
    s.destination.sin_family = AF_INET;
    s.destination.sin_addr.s_addr = htonl(memory_.word(gige::kStreamDestination));
    s.destination.sin_port = htons(uint16_t(memory_.word(gige::kStreamPort)));
    size_t header = s.extendedIds ? gige::kStreamHeaderExtended : gige::kStreamHeader;
    if (s.payload == 0 || s.destination.sin_addr.s_addr == 0 || s.destination.sin_port == 0 ||
        s.packetSize <= gige::kIpUdpHeaders + header + 36) {
        fprintf(stderr, "qora-testcam: acquisition start ignored: %s\n",
                s.payload == 0 ? "no payload" : "no stream destination or packet size");
        return;
    }
    stream_.start(s);
    path_.lock();
}

void Control::stopAcquisition() {
    stream_.stop();
    path_.unlock();
}

void Control::checkHeartbeat() {
    if (!privilege_) return;
    auto timeout = std::chrono::milliseconds(memory_.word(gige::kHeartbeatTimeout));
    if (Clock::now() - lastHeard_ <= timeout) return;
    endControl(); // the application is gone
}

void Control::endControl() {
    // Its control and its stream end, and with them the lock on the
    // transport parameters it took for that stream: left set, it would
    // refuse the image size and format to every application after it.
    privilege_ = 0;
    memory_.setWord(gige::kControlPrivilege, 0);
    stopAcquisition();
    std::string ignored;
    if (engine_.integer("TLParamsLocked").value_or(0)) engine_.set("TLParamsLocked", "0", &ignored);
}

void Control::handle(const uint8_t *in, size_t size, const sockaddr_in &from, bool discoveryOnly) {
    using namespace gige;
    if (size < kHeaderSize || in[0] != kCommandKey) return;
    const uint8_t flags = in[1];
    const uint16_t command = get16(in + 2), length = get16(in + 4), id = get16(in + 6);
    if (size < kHeaderSize + length) return;
    const uint8_t *payload = in + kHeaderSize;
    if (discoveryOnly && command != kDiscoveryCmd) return;
    Peer peer{from};
    if (controller(peer)) lastHeard_ = Clock::now();

    uint8_t out[kHeaderSize + 1024] = {};
    uint8_t *data = out + kHeaderSize;
    uint16_t status = kSuccess, answer = uint16_t(command + 1), answerLength = 0;
    std::vector<uint32_t> addresses;
    switch (command) {
    case kDiscoveryCmd:
        memory_.read(0, kDiscoveryAckSize, data);
        answerLength = kDiscoveryAckSize;
        break;
    case kPacketResendCmd: {
        if (length < 12) return;
        Resend r{};
        bool extended = (flags & kFlagExtendedIds) && length >= 20;
        r.blockId = extended ? uint64_t(get32(payload + 12)) << 32 | get32(payload + 16)
                             : get16(payload + 2);
        r.first = get32(payload + 4) & (extended ? 0xFFFFFFFF : 0xFFFFFF);
        r.last = get32(payload + 8) & (extended ? 0xFFFFFFFF : 0xFFFFFF);
        stream_.resend(r);
        return; // never acknowledged
    }
    case kReadRegCmd:
        if (length == 0 || length % 4 || length > kMaxMemoryData) {
            status = kInvalidParameter;
            break;
        }
        for (uint16_t i = 0; i < length && status == kSuccess; i += 4) {
            uint32_t a = get32(payload + i), v = 0;
            addresses.push_back(a);
            status = readWord(a, &v);
            if (status == kSuccess) {
                put32(data + i, v);
                answerLength = uint16_t(i + 4);
            }
        }
        break;
    case kWriteRegCmd:
        if (length == 0 || length % 8 || length > kMaxMemoryData) {
            status = kInvalidParameter;
            break;
        }
        {
            // The writes done, or the index of the one that failed.
            uint16_t index = 0;
            for (uint16_t i = 0; i < length; i += 8) {
                uint32_t a = get32(payload + i);
                addresses.push_back(a);
                auto e = faultFor(options_.faults.ackStatusAddress, {a}, options_.faults.ackStatus);
                status = e ? *e : writeWord(a, get32(payload + i + 4), peer);
                if (status != kSuccess) break;
                ++index;
            }
            put16(data + 2, index);
            answerLength = 4;
        }
        break;
    case kReadMemCmd: {
        if (length < 8) {
            status = kInvalidParameter;
            break;
        }
        uint32_t a = get32(payload);
        uint16_t count = get16(payload + 6);
        addresses.push_back(a);
        put32(data, a);
        answerLength = 4;
        if (a % 4 || count % 4)
            status = kBadAlignment;
        else if (count == 0 || count > kMaxMemoryData)
            status = kInvalidParameter;
        else if (!memory_.read(a, count, data + 4))
            status = kInvalidAddress;
        else
            answerLength = uint16_t(4 + count);
        // A host that reads the URL again may get another one.
        if (status == kSuccess && a == kFirstUrl && !options_.faults.urlLater.empty() &&
            urlReads_++ > 0)
            memcpy(data + 4, laterUrl_, std::min<size_t>(count, sizeof laterUrl_));
        break;
    }
    case kWriteMemCmd: {
        if (length < 8 || (length - 4) % 4 || size_t(length - 4) > kMaxMemoryData) {
            status = length >= 4 && (length - 4) % 4 ? kBadAlignment : kInvalidParameter;
            answerLength = 4;
            break;
        }
        uint32_t a = get32(payload);
        addresses.push_back(a);
        size_t count = length - 4u;
        if (a % 4) {
            status = kBadAlignment;
        } else if (a < kBootstrapSize && count == 4) {
            status = writeWord(a, get32(payload + 4), peer);
        } else {
            status = writeBytes(a, payload + 4, count, peer);
        }
        put16(data + 2, status == kSuccess ? uint16_t(count) : 0);
        answerLength = 4;
        break;
    }
    default:
        status = kNotImplemented;
        answer = uint16_t(command + 1);
        break;
    }
    if (!(flags & kFlagAckRequired) && command != kDiscoveryCmd) return;

    // Faults of the answer, for reads and writes.
    const Faults &f = options_.faults;
    bool access = command >= kReadRegCmd && command <= kWriteMemCmd;
    if (access && command != kWriteRegCmd)
        if (auto e = faultFor(f.ackStatusAddress, addresses, f.ackStatus)) status = *e;
    if (access && f.ackShort && faultFor(f.ackShortAddress, addresses, 1))
        answerLength = answerLength >= 4 ? uint16_t(answerLength - 4) : 0;
    put16(out, status);
    put16(out + 2, answer);
    put16(out + 4, answerLength);
    put16(out + 6, id);
    size_t total = kHeaderSize + answerLength;
    if (access && f.ackPendingAddress >= 0 &&
        std::find(addresses.begin(), addresses.end(), uint32_t(f.ackPendingAddress)) !=
            addresses.end()) {
        // "Pending, done in a second", for ten minutes, and never the answer.
        uint8_t pending[kHeaderSize + 4] = {};
        put16(pending + 2, kPendingAck);
        put16(pending + 4, 4);
        put16(pending + 6, id);
        put16(pending + 10, 1000);
        delayed_.push_back(Delayed{Clock::now(), from,
                                   std::vector<uint8_t>(pending, pending + sizeof pending), 600});
        return;
    }
    if (access && f.ackDelayMs && faultFor(f.ackDelayAddress, addresses, 1)) {
        delayed_.push_back(Delayed{Clock::now() + std::chrono::milliseconds(f.ackDelayMs), from,
                                   std::vector<uint8_t>(out, out + total)});
        return;
    }
    sendto(control_, out, total, 0, reinterpret_cast<const sockaddr *>(&from), sizeof from);
}

void Control::serve(const std::atomic<bool> &quit) {
    lastHeard_ = Clock::now();
    while (!quit.load()) {
        pollfd fds[3] = {
            {control_, POLLIN, 0}, {discovery_[0], POLLIN, 0}, {discovery_[1], POLLIN, 0}};
        int timeout = 20;
        auto now = Clock::now();
        for (const Delayed &d : delayed_)
            timeout = std::min<int>(
                timeout,
                int(std::max<int64_t>(
                    0,
                    std::chrono::duration_cast<std::chrono::milliseconds>(d.due - now).count())));
        int ready = poll(fds, 3, timeout); // negative descriptors are left out
        if (ready < 0 && errno != EINTR) break;
        for (int k = 0; ready > 0 && k < 3; ++k) {
            if (!(fds[k].revents & POLLIN)) continue;
            uint8_t in[2048];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fds[k].fd, in, sizeof in, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr *>(&from), &len);
            // After a power loss nothing answers any more.
            if (n > 0 && !powerLost_.load()) handle(in, size_t(n), from, k > 0);
        }
        if (powerLost_.load()) {
            stream_.stop();
            delayed_.clear();
            continue;
        }
        now = Clock::now();
        for (auto d = delayed_.begin(); d != delayed_.end();)
            if (d->due <= now) {
                sendto(control_, d->bytes.data(), d->bytes.size(), 0,
                       reinterpret_cast<const sockaddr *>(&d->to), sizeof d->to);
                if (d->repeats-- > 0) {
                    d->due = now + std::chrono::seconds(1);
                    ++d;
                } else {
                    d = delayed_.erase(d);
                }
            } else {
                ++d;
            }
        checkHeartbeat();
    }
}

} // namespace testcam
