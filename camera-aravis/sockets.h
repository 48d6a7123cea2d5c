// The sockets Aravis keeps to itself (sockets.cpp): an open device's control
// socket, found and cut when the camera is lost, and the receive buffer of a
// new stream's socket.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace pvaravis {

struct Camera;

// Aravis's control socket of an open device, found as the one socket that
// opening the device added. A census before the open holds off discovery
// rounds until the sockets the open added are known.
struct SocketCensus {
    uint32_t local = 0; // the local address of the route to the device
    std::vector<ino_t> before;
};
SocketCensus controlSocketCensus(uint32_t local);
// Copies of the descriptors of the sockets the open added (none when it
// failed); discovery rounds go on.
std::vector<int> newControlSockets(const SocketCensus &census, bool opened);
// Cuts the control socket of a lost camera through its copy, once it can be
// told apart: `severed` then. The caller holds the watch lock.
void cutControlSocket(Camera &camera);
void closeControlSockets(std::vector<int> &sockets);
// Makes the receive buffer of the new stream's socket, bound to `port` and
// kept open by the stream the caller holds, at least `bytes` large where the
// system's limit or the privilege to pass it allow. Returns the bytes it then
// holds for data (0 when the socket was not found).
int growStreamSocket(uint16_t port, int bytes);

} // namespace pvaravis
