// The stream: GigE Vision stream packets (leader, payload, trailer) made
// before streaming starts, sent with sendmmsg, several packets to a message
// with UDP segmentation where the kernel has it, paced to the frame rate and
// never above the line rate.
#include "camera.h"
#include "bytes.h"
#include "gige.h"
#include "pattern.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace testcam {

namespace {

constexpr size_t kEthernetFraming = 14 + 4 + 8 + 12; // header, check sum, preamble, gap
constexpr size_t kMaxSegmentBytes = 65000;           // of one segmented message
constexpr size_t kMaxSegments = 64;                  // the kernel's limit
constexpr unsigned kBatch = 16;                      // messages per sendmmsg
constexpr size_t kHistory = 256;                     // frames kept for resends

} // namespace

Stream::Stream(const Options &options, Clock::time_point epoch, std::atomic<bool> *powerLost)
    : options_(options), epoch_(epoch), powerLost_(powerLost), history_(kHistory),
      random_(options.faults.seed) {
    nextBlockId_ = options.firstBlockId;
}

Stream::~Stream() {
    stop();
    if (fd_ >= 0) close(fd_);
    if (injectFd_ >= 0) close(injectFd_);
}

bool Stream::open(const in_addr &address, uint16_t *port, std::string *why) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = address;
    socklen_t len = sizeof local;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&local), &len) != 0) {
        *why = std::string("stream socket: ") + strerror(errno);
        return false;
    }
    // Packets go out with "don't fragment" whatever the path's MTU: one
    // longer than the link's is lost, as on a real link.
    int probe = IP_PMTUDISC_PROBE;
    setsockopt(fd_, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
    int buffer = 4 << 20;
    if (setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer) != 0)
        setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    *port = ntohs(local.sin_port);
    if (options_.faults.injectFrom.empty()) return true;
    // The forger's socket: any port of its address, which need not be this
    // host's (sent from as a transparent socket may, with the privilege).
    sockaddr_in forger{};
    forger.sin_family = AF_INET;
    int on = 1;
    injectFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (injectFd_ < 0 ||
        inet_pton(AF_INET, options_.faults.injectFrom.c_str(), &forger.sin_addr) != 1) {
        *why = "--inject-from: not an IPv4 address: " + options_.faults.injectFrom;
        return false;
    }
    setsockopt(injectFd_, IPPROTO_IP, IP_FREEBIND, &on, sizeof on);
    setsockopt(injectFd_, IPPROTO_IP, IP_TRANSPARENT, &on, sizeof on);
    if (bind(injectFd_, reinterpret_cast<sockaddr *>(&forger), sizeof forger) != 0) {
        *why = std::string("--inject-from socket: ") + strerror(errno);
        return false;
    }
    return true;
}

void Stream::inject(const StreamSettings &s, const uint8_t *leader, size_t leaderSize,
                    const uint8_t *trailer, size_t trailerSize, uint64_t blockId) {
    auto send = [&](const uint8_t *p, size_t n) {
        sendto(injectFd_, p, n, 0, reinterpret_cast<const sockaddr *>(&s.destination),
               sizeof s.destination);
        pace(n + gige::kIpUdpHeaders + kEthernetFraming);
    };
    send(leader, leaderSize);
    std::vector<uint8_t> packet(headerSize_ + dataSize_, 0xEE);
    for (size_t k = 0; k < packets_; ++k) {
        header(packet.data(), gige::kFormatPayload, blockId, uint32_t(k + 1));
        send(packet.data(), headerSize_ + std::min(dataSize_, s.payload - k * dataSize_));
    }
    send(trailer, trailerSize);
}

void Stream::start(const StreamSettings &settings) {
    stop();
    stopping_ = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        triggers_ = 0;
        resends_.clear();
    }
    thread_ = std::thread([this, settings] { run(settings); });
}

void Stream::stop() {
    stopping_ = true;
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Stream::trigger() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++triggers_;
    wake_.notify_all();
}

void Stream::resend(const Resend &r) {
    if (options_.faults.noResend) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (resends_.size() < 1024) resends_.push_back(r);
    wake_.notify_all();
}

void Stream::testPacket(const sockaddr_in &to, uint32_t packetSize) {
    if (fd_ < 0 || packetSize <= gige::kIpUdpHeaders + gige::kStreamHeader) return;
    std::vector<uint8_t> packet(packetSize - gige::kIpUdpHeaders, 0);
    sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr *>(&to),
           sizeof to);
}

void Stream::header(uint8_t *p, uint8_t format, uint64_t blockId, uint32_t packetId) const {
    if (headerSize_ == gige::kStreamHeaderExtended) {
        put16(p, 0);     // status
        put16(p + 2, 0); // flags
        put32(p + 4, uint32_t(format | gige::kFormatExtendedIds) << 24);
        put64(p + 8, blockId);
        put32(p + 16, packetId);
    } else {
        put16(p, 0);
        put16(p + 2, uint16_t(blockId));
        put32(p + 4, uint32_t(format) << 24 | (packetId & 0xFFFFFF));
    }
}

void Stream::prepare(const StreamSettings &s) {
    headerSize_ = s.extendedIds ? gige::kStreamHeaderExtended : gige::kStreamHeader;
    dataSize_ = s.packetSize - gige::kIpUdpHeaders - headerSize_;
    packets_ = (s.payload + dataSize_ - 1) / dataSize_;
    segmentation_ = options_.segmentation && !options_.faults.anyOnPackets();
    trains_.assign(std::max(1u, options_.patterns), {});
    std::vector<uint8_t> payload(s.payload);
    for (size_t kind = 0; kind < trains_.size(); ++kind) {
        fillPattern(payload.data(), payload.size(), kind);
        // Written in full here, so that no page is first touched while
        // streaming.
        std::vector<uint8_t> &train = trains_[kind];
        train.resize(packets_ * (headerSize_ + dataSize_));
        for (size_t k = 0; k < packets_; ++k) {
            uint8_t *p = train.data() + k * (headerSize_ + dataSize_);
            header(p, gige::kFormatPayload, 0, uint32_t(k + 1));
            size_t n = std::min(dataSize_, s.payload - k * dataSize_);
            memcpy(p + headerSize_, payload.data() + k * dataSize_, n);
        }
    }
}

// Packet `packetId` of block `blockId` into `out`: leader (0), payload
// (1..packets) or trailer (packets + 1). Its length.
size_t Stream::packetBytes(const StreamSettings &s, uint64_t blockId, uint32_t packetId,
                           uint64_t timestamp, uint8_t *out) {
    if (packetId == 0) {
        header(out, gige::kFormatLeader, blockId, 0);
        uint8_t *p = out + headerSize_;
        put16(p, 0);
        put16(p + 2, gige::kPayloadImage);
        put64(p + 4, timestamp);
        put32(p + 12, s.pixelFormat);
        put32(p + 16, s.width);
        put32(p + 20, s.height);
        put32(p + 24, s.offsetX);
        put32(p + 28, s.offsetY);
        put16(p + 32, 0);
        put16(p + 34, 0);
        return headerSize_ + gige::kImageLeaderSize;
    }
    if (packetId == packets_ + 1) {
        header(out, gige::kFormatTrailer, blockId, packetId);
        uint8_t *p = out + headerSize_;
        put16(p, 0);
        put16(p + 2, gige::kPayloadImage);
        put32(p + 4, s.height);
        return headerSize_ + gige::kImageTrailerSize;
    }
    const std::vector<uint8_t> &train = trains_[blockId % trains_.size()];
    size_t k = packetId - 1, n = std::min(dataSize_, s.payload - k * dataSize_);
    memcpy(out, train.data() + k * (headerSize_ + dataSize_), headerSize_ + n);
    header(out, gige::kFormatPayload, blockId, packetId);
    return headerSize_ + n;
}

// Holds the wire to the line rate: a burst that would run ahead of it by
// more than a fraction of a millisecond waits.
void Stream::pace(size_t wireBytes) {
    auto now = Clock::now();
    auto slack = std::chrono::microseconds(500);
    if (wire_ < now - slack) wire_ = now - slack;
    wire_ += std::chrono::nanoseconds(int64_t(double(wireBytes) * 8e9 / options_.lineRate));
    if (wire_ > now + std::chrono::microseconds(200)) std::this_thread::sleep_until(wire_);
}

bool Stream::transmit(mmsghdr *messages, unsigned count) {
    unsigned done = 0;
    for (int tries = 0; done < count && tries < 1000; ++tries) {
        int n = sendmmsg(fd_, messages + done, count - done, 0);
        if (n > 0) {
            done += unsigned(n);
            continue;
        }
        if (errno == ENOBUFS || errno == EAGAIN || errno == EINTR) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            continue;
        }
        if (errno == EIO && segmentation_) { // no segmentation here: one packet a message
            segmentation_ = false;
            return false;
        }
        ++done; // refused or too long for the link: that message is lost
    }
    return true;
}

void Stream::sendFrame(const StreamSettings &s, uint64_t blockId) {
    const Faults &f = options_.faults;
    uint64_t timestamp = uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - epoch_).count());
    history_[framesSent_ % kHistory] = Sent{blockId, timestamp};
    std::vector<uint8_t> &train = trains_[blockId % trains_.size()];
    const size_t stride = headerSize_ + dataSize_;
    for (size_t k = 0; k < packets_; ++k)
        header(train.data() + k * stride, gige::kFormatPayload, blockId, uint32_t(k + 1));

    uint8_t leader[64], trailer[64];
    size_t leaderSize = packetBytes(s, blockId, 0, timestamp, leader);
    size_t trailerSize = packetBytes(s, blockId, uint32_t(packets_ + 1), timestamp, trailer);
    auto overhead = [&](size_t n) { return n + gige::kIpUdpHeaders + kEthernetFraming; };
    if (injectFd_ >= 0) inject(s, leader, leaderSize, trailer, trailerSize, blockId);

    mmsghdr messages[kBatch];
    iovec vectors[kBatch];
    alignas(cmsghdr) char controls[kBatch][CMSG_SPACE(sizeof(uint16_t))];
    unsigned used = 0;
    size_t batchWire = 0;
    auto flush = [&] {
        if (used == 0) return true;
        bool ok = transmit(messages, used);
        pace(batchWire);
        used = 0, batchWire = 0;
        return ok;
    };
    auto add = [&](const uint8_t *data, size_t size, uint16_t segment) {
        if (used == kBatch) flush();
        memset(&messages[used], 0, sizeof messages[used]);
        vectors[used] = iovec{const_cast<uint8_t *>(data), size};
        msghdr &m = messages[used].msg_hdr;
        m.msg_name = const_cast<sockaddr_in *>(&s.destination);
        m.msg_namelen = sizeof s.destination;
        m.msg_iov = &vectors[used];
        m.msg_iovlen = 1;
        if (segment) {
            m.msg_control = controls[used];
            m.msg_controllen = sizeof controls[used];
            cmsghdr *c = CMSG_FIRSTHDR(&m);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            memcpy(CMSG_DATA(c), &segment, sizeof segment);
            batchWire += (size / segment) * overhead(segment) + overhead(size % segment);
        } else {
            batchWire += overhead(size);
        }
        ++used;
    };
    auto chance = [&](double p) {
        return p > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < p;
    };

    if (segmentation_) {
        add(leader, leaderSize, 0);
        size_t perMessage = std::clamp<size_t>(kMaxSegmentBytes / stride, 1, kMaxSegments);
        for (size_t k = 0; k < packets_; k += perMessage) {
            size_t last = std::min(packets_, k + perMessage);
            size_t bytes = (last - k) * stride;
            if (last == packets_) bytes -= dataSize_ - (s.payload - (packets_ - 1) * dataSize_);
            add(train.data() + k * stride, bytes, last - k > 1 ? uint16_t(stride) : 0);
            if (stopping_ || powerLost_->load()) return;
        }
        add(trailer, trailerSize, 0);
        if (flush()) return;
        // Segmentation refused: this frame again, one packet a message.
    }

    // One packet a message, with the faults dialled.
    bool dropLeader = chance(f.noLeader), dropTrailer = chance(f.noTrailer);
    bool trailerFirst = !dropTrailer && chance(f.trailerFirst);
    if (chance(f.unknownPayload)) put16(leader + headerSize_ + 2, gige::kPayloadUnknownToAravis);
    history_[framesSent_ % kHistory].leader = !dropLeader;
    history_[framesSent_ % kHistory].trailer = !dropTrailer;
    size_t wrongAt = chance(f.wrongBlockId) ? packets_ / 2 + 1 : 0;
    std::vector<std::vector<uint8_t>> extra; // packets changed by a fault, kept until sent
    extra.reserve(packets_ * 2 + 4);
    const uint8_t *held = nullptr;
    size_t heldSize = 0;
    auto emit = [&](const uint8_t *data, size_t size) {
        if (f.loss > 0) {
            if (burstLeft_ > 0) {
                --burstLeft_;
                return;
            }
            if (chance(f.loss / std::max(1u, f.burst))) {
                burstLeft_ = std::max(1u, f.burst) - 1;
                return;
            }
        }
        if (chance(f.truncate)) size = headerSize_ + (size - headerSize_) / 2;
        if (chance(f.oversize)) {
            extra.emplace_back(data, data + size);
            extra.back().resize(size + 16, 0);
            data = extra.back().data();
            size += 16;
        }
        if (held) { // the one held back goes after this one
            add(data, size, 0);
            add(held, heldSize, 0);
            held = nullptr;
        } else if (chance(f.reorder)) {
            held = data, heldSize = size;
        } else {
            add(data, size, 0);
        }
        if (chance(f.duplicate)) add(data, size, 0);
    };
    uint8_t early[64];
    if (trailerFirst) {
        memcpy(early, trailer, trailerSize);
        if (f.trailerFirstId >= 0)
            header(early, gige::kFormatTrailer, blockId, uint32_t(f.trailerFirstId));
        emit(early, trailerSize);
    }
    if (!dropLeader) emit(leader, leaderSize);
    for (size_t k = 0; k < packets_; ++k) {
        const uint8_t *p = train.data() + k * stride;
        size_t n = std::min(dataSize_, s.payload - k * dataSize_) + headerSize_;
        if (f.payloadIdOffset) {
            extra.emplace_back(p, p + n);
            header(extra.back().data(), gige::kFormatPayload, blockId,
                   uint32_t(k + 1 + f.payloadIdOffset));
            p = extra.back().data();
        }
        if (k + 1 == wrongAt) {
            extra.emplace_back(p, p + n);
            header(extra.back().data(), gige::kFormatPayload, blockId + trains_.size(),
                   uint32_t(k + 1));
            p = extra.back().data();
        }
        emit(p, n);
        if (f.stallEvery && framesSent_ % f.stallEvery == f.stallEvery - 1 && k == packets_ / 2) {
            flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(f.stallMs));
        }
        if (stopping_ || powerLost_->load()) return;
    }
    if (!dropTrailer && !trailerFirst) emit(trailer, trailerSize);
    if (held) add(held, heldSize, 0);
    flush();
}

void Stream::serveResends(const StreamSettings &s) {
    std::deque<Resend> work;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        work.swap(resends_);
    }
    std::vector<uint8_t> packet(s.packetSize + 64);
    for (const Resend &r : work) {
        const Sent *sent = nullptr;
        for (const Sent &h : history_)
            if (h.blockId != 0 && (s.extendedIds ? h.blockId : h.blockId & 0xFFFF) == r.blockId)
                sent = &h;
        if (!sent) continue;
        uint32_t last = std::min<uint32_t>(r.last, uint32_t(packets_ + 1));
        for (uint32_t id = r.first; id <= last && id - r.first < 100000; ++id) {
            if ((id == 0 && !sent->leader) || (id == packets_ + 1 && !sent->trailer)) continue;
            size_t n = packetBytes(s, sent->blockId, id, sent->timestamp, packet.data());
            iovec v{packet.data(), n};
            mmsghdr m{};
            m.msg_hdr.msg_name = const_cast<sockaddr_in *>(&s.destination);
            m.msg_hdr.msg_namelen = sizeof s.destination;
            m.msg_hdr.msg_iov = &v;
            m.msg_hdr.msg_iovlen = 1;
            bool segmented = segmentation_;
            segmentation_ = false;
            transmit(&m, 1);
            segmentation_ = segmented;
            pace(n + gige::kIpUdpHeaders + kEthernetFraming);
        }
    }
}

void Stream::run(StreamSettings s) {
    prepare(s);
    const Faults &f = options_.faults;
    auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(s.frameRate > 0 ? 1.0 / s.frameRate : 0.0));
    auto next = Clock::now();
    uint64_t sent = 0;
    while (!stopping_ && !powerLost_->load()) {
        if (s.frameLimit && sent >= s.frameLimit) break;
        if (f.streamStopsAfter >= 0 && long(sent) >= f.streamStopsAfter) break;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // A timed wait overshoots by tens of microseconds: the last of it
            // is spent yielding, so that short periods are kept.
            auto due = s.triggered ? Clock::now() + std::chrono::milliseconds(10)
                                   : next - std::chrono::microseconds(100);
            wake_.wait_until(lock, due, [&] {
                return stopping_.load() || !resends_.empty() || (s.triggered && triggers_ > 0);
            });
            if (stopping_) break;
            if (!resends_.empty()) {
                lock.unlock();
                serveResends(s);
                continue;
            }
            if (s.triggered) {
                if (triggers_ == 0) continue;
                --triggers_;
            } else if (Clock::now() < next) {
                lock.unlock();
                while (Clock::now() < next && !stopping_)
                    std::this_thread::yield();
            }
        }
        uint64_t id = nextBlockId_;
        // 16-bit block ids run from 1 to 65535 and start again at 1.
        nextBlockId_ = s.extendedIds ? id + 1 : (id >= 0xFFFF ? 1 : id + 1);
        if (!s.extendedIds && id > 0xFFFF) id = id % 0xFFFF + 1;
        if (f.blockIdZeroAfter >= 0 && long(sent) >= f.blockIdZeroAfter) id = 0;
        sendFrame(s, id);
        ++framesSent_;
        ++sent;
        if (f.powerLossAfter >= 0 && long(framesSent_) >= f.powerLossAfter) powerLost_->store(true);
        next += period;
        // A frame late by more than one period is not made up for.
        if (Clock::now() > next + period) next = Clock::now();
    }
    // Resends are served until the acquisition stops.
    while (!stopping_ && !powerLost_->load()) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, std::chrono::milliseconds(20),
                       [&] { return stopping_.load() || !resends_.empty(); });
        if (stopping_) break;
        lock.unlock();
        serveResends(s);
    }
}

} // namespace testcam
