// The socket filter of a capture's stream: the kernel drops, before Aravis's
// receiving thread reads them, the datagrams that are not the camera's stream
// packets of the frames it is set to send. Needs nothing of Aravis, so that
// the tests run the program over packets of their own.
#pragma once

#include <linux/filter.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pvaravis {

// What the camera's stream packets are: from its address (host byte order),
// from its stream source port where the camera tells it (0: any port), and
// a frame of `payload` bytes in packets of `packetSize` bytes (IP and UDP
// headers included, as the camera's packet size register counts them).
struct StreamSource {
    uint32_t address = 0;
    uint16_t port = 0;
    uint64_t payload = 0;
    uint32_t packetSize = 0;
};

// The program, as classic BPF for a UDP socket, which sees each datagram from
// its UDP header on. It admits, from that address and port, leaders (packet
// id 0), payload packets (ids 1 to the frame's last) and trailers (ids 1 to
// the one after the last), of a block id other than 0, in the 16-bit and in
// the 64-bit id form; empty when the packet size leaves no room for data.
std::vector<sock_filter> streamFilter(const StreamSource &source);

} // namespace pvaravis
