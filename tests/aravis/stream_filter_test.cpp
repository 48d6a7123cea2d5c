// The stream socket's filter (camera-libraries/aravis/capture/filter.h), run by the kernel: a
// UDP socket on 127.0.0.1 with the filter attached, and stream packets sent
// to it from a socket standing for the camera and from one that does not.
#include "filter.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// A frame of 32768 bytes takes three packets of 8972 and a fourth with the remaining 5852; at 8960
// the fourth holds 5888. Both id forms therefore end at payload packet 4, and changing either
// number means working out kLast and kLastExtended again.
constexpr uint32_t kPayload = 32768, kPacketSize = 9000;
// Payload packets of a frame: 8972 bytes of data each in the 16-bit id form,
// 8960 in the 64-bit one.
constexpr uint32_t kLast = 4, kLastExtended = 4;

// Binds to port 0 on loopback, so the kernel picks a free port, and getsockname then reads back
// which one. The port is returned in host byte order; on -1 it is left untouched.
int udpSocket(uint16_t *port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    return fd;
}

// A stream packet: the 16-bit id form (8-byte header) or the 64-bit one
// (20 bytes), then `data` bytes.
std::vector<uint8_t> packet(bool extended, uint64_t block, uint8_t format, uint32_t id,
                            size_t data = 8) {
    std::vector<uint8_t> p(extended ? 20 : 8, 0);
    // Writes the low `bytes` bytes of v in network order, highest first: put(5, 4, 3) stores 0, 0,
    // 4 at offsets 5 to 7.
    auto put = [&](size_t at, uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            p[at + i] = uint8_t(v >> (8 * (bytes - 1 - i)));
    };
    if (extended) {
        // The top bit of byte 4 marks the 64-bit form and the format shares the byte, so format 3
        // becomes 0x83.
        p[4] = uint8_t(0x80 | format);
        put(8, block, 8);
        put(16, id, 4);
    } else {
        put(2, block, 2);
        p[4] = format;
        put(5, id, 3);
    }
    // Grows the packet behind the finished header, so the filler never overwrites an id.
    p.resize(p.size() + data, 0xAB);
    return p;
}

struct Case {
    const char *what;
    bool fromCamera;
    std::vector<uint8_t> bytes;
    bool admitted;
};

TEST(StreamFilter, AdmitsTheCamerasStreamPacketsOfItsFrameSizeAlone) {
    uint16_t port = 0, cameraPort = 0, otherPort = 0;
    int receiver = udpSocket(&port), camera = udpSocket(&cameraPort), other = udpSocket(&otherPort);
    ASSERT_TRUE(receiver >= 0 && camera >= 0 && other >= 0);
    pvaravis::StreamSource source;
    source.address = INADDR_LOOPBACK;
    source.port = cameraPort;
    source.payload = kPayload;
    source.packetSize = kPacketSize;
    std::vector<sock_filter> code = pvaravis::streamFilter(source);
    ASSERT_FALSE(code.empty());
    // The length counts instructions, not bytes, and the program only points into `code`, which
    // must outlive the setsockopt call.
    sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    ASSERT_EQ(setsockopt(receiver, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program), 0);

    // With four payload packets, the leader has id 0, payload packets 1 to 4, and a trailer at
    // most 5. A trailer with id 2 still passes, as a frame may end early, while 6 is refused. The
    // last case has the 8 bytes a 16-bit header needs, but 0x83 announces one of 20.
    const Case cases[] = {
        {"leader", true, packet(false, 1, 1, 0, 36), true},
        {"first payload packet", true, packet(false, 1, 3, 1, 8972), true},
        {"last payload packet", true, packet(false, 1, 3, kLast, 5852), true},
        {"trailer", true, packet(false, 65535, 2, kLast + 1), true},
        {"64-bit ids: leader", true, packet(true, 1ull << 40, 1, 0, 36), true},
        {"64-bit ids: last payload packet", true, packet(true, 7, 3, kLastExtended), true},
        {"64-bit ids: trailer", true, packet(true, 7, 2, kLastExtended + 1), true},
        {"from another port", false, packet(false, 1, 3, 1), false},
        {"block id 0", true, packet(false, 0, 3, 1), false},
        {"64-bit block id 0", true, packet(true, 0, 1, 0, 36), false},
        {"leader with a packet id", true, packet(false, 1, 1, 1, 36), false},
        {"payload packet id 0", true, packet(false, 1, 3, 0), false},
        {"payload packet beyond the frame", true, packet(false, 1, 3, kLast + 1), false},
        {"trailer of a frame shorter than the payload size", true, packet(false, 1, 2, 2), true},
        {"trailer id 0", true, packet(false, 1, 2, 0), false},
        {"trailer beyond the frame by one", true, packet(false, 1, 2, kLast + 2), false},
        {"trailer beyond the frame", true, packet(false, 1, 2, 0xFFFFFF), false},
        {"64-bit ids: trailer beyond the frame", true, packet(true, 7, 2, 0xFFFFFFFF), false},
        {"another packet format", true, packet(false, 1, 4, 1), false},
        {"shorter than a header", true, std::vector<uint8_t>(7, 0), false},
        {"64-bit ids, shorter than their header", true, {0, 0, 0, 0, 0x83, 0, 0, 1}, false},
    };
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    for (const Case &c : cases) {
        int from = c.fromCamera ? camera : other;
        ASSERT_EQ(sendto(from, c.bytes.data(), c.bytes.size(), 0, reinterpret_cast<sockaddr *>(&to),
                         sizeof to),
                  ssize_t(c.bytes.size()));
        pollfd f{receiver, POLLIN, 0};
        // An admitted packet ends the wait on arrival, so the long limit costs time only on
        // failure; a refused one always uses up its 50 ms.
        bool came = poll(&f, 1, c.admitted ? 1000 : 50) == 1;
        EXPECT_EQ(came, c.admitted) << c.what;
        std::vector<uint8_t> in(65536);
        // Reading whatever came, even if wrongly admitted, keeps it from being taken for the next
        // case's packet. The size shows that the filter let the packet through uncut.
        if (came) {
            EXPECT_EQ(recv(receiver, in.data(), in.size(), 0), ssize_t(c.bytes.size()));
        }
    }
    close(receiver);
    close(camera);
    close(other);
}

} // namespace
