// The sockets Aravis keeps to itself (sockets.cpp): an open device's control
// socket, found and cut when the camera is lost, and the receive buffer and
// the filter of a new stream's socket.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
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
// Cuts the socket an open under way added, while it is the only new one:
// false when it cannot be told apart.
bool cutNewControlSocket(const SocketCensus &census, uint32_t device);
void closeControlSockets(std::vector<int> &sockets);

// Watches an open under way, before its camera has a watch: when Aravis has
// not opened the device in time (one that answers "pending" without end),
// the control socket the open added is cut, which ends the open.
class OpenWatch {
  public:
    OpenWatch(const SocketCensus &census, uint32_t device);
    ~OpenWatch();
    OpenWatch(const OpenWatch &) = delete;
    OpenWatch &operator=(const OpenWatch &) = delete;
    bool cut() const { return cut_; }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::atomic<bool> cut_{false};
    std::thread thread_;
};
// Makes the receive buffer of the new stream's socket, bound to `port` and
// kept open by the stream the caller holds, at least `bytes` large where the
// system's limit or the privilege to pass it allow. Returns the bytes it then
// holds for data (0 when the socket was not found).
int growStreamSocket(uint16_t port, int bytes);
// Attaches to that socket the filter that admits the camera's stream packets
// alone (filter.h); false when it could not.
bool filterStreamSocket(uint16_t port, const struct StreamSource &source);
// The datagrams that socket dropped: refused by its filter, or beyond its
// receive buffer.
uint64_t streamSocketDrops(uint16_t port);

} // namespace pvaravis
