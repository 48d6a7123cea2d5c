// The sockets Aravis keeps to itself, found through /proc: the stream socket
// of a new stream, given its receive buffer size, and the control socket of
// an open device, found and cut.
//
// The control socket is found as the socket that opening the device
// added: an IPv4 UDP socket of this process bound to the local address and
// connected to no peer, as Aravis's control socket is (it sends to the device
// with sendto). This relies on two things of Aravis: that opening a device
// adds exactly that socket of that kind (its stream socket comes with the
// stream, later), and that its discovery rounds, whose sockets are of the
// same kind, are held off meanwhile (discoveryHold; a round under way is
// given 50 ms to have made its sockets). Sockets of the kind that another
// thread's open adds at the same time are told apart when the camera is lost:
// the control socket is the one whose descriptor is still in use besides the
// library's copy. Where it cannot tell (more than one such socket, or /proc
// unreadable) nothing is cut, and commands on a lost camera wait out Aravis's
// own time-outs instead of failing at once.
//
// Only /proc and the library's own copies of descriptors are read, but for
// one: the new stream's socket (its buffer and its filter), matched by its inode, which the stream
// the caller holds keeps open, so that its number cannot come to mean another socket meanwhile.
#include "sockets.h"
#include "discovery.h"
#include "filter.h"
#include "library.h"
#include "net.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/filter.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace pvaravis {

namespace {

// The socket inode a descriptor of this process refers to; 0 for others.
// Read from /proc, not from the descriptor, which another thread may own.
ino_t socketInode(int fd) {
    char path[64], target[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n <= 0) return 0;
    target[n] = '\0';
    unsigned long long inode = 0;
    return sscanf(target, "socket:[%llu]", &inode) == 1 ? static_cast<ino_t>(inode) : 0;
}

// Calls f(fd, inode) for every descriptor of this process that refers to a
// socket.
template <class F> void eachSocket(F &&f) {
    DIR *dir = opendir("/proc/self/fd");
    if (!dir) return;
    while (dirent *entry = readdir(dir)) {
        char *end = nullptr;
        long n = strtol(entry->d_name, &end, 10);
        if (*end != '\0' || n < 0 || n == dirfd(dir)) continue;
        if (ino_t inode = socketInode(static_cast<int>(n))) f(static_cast<int>(n), inode);
    }
    closedir(dir);
}

// Calls f(bound, port, connected, inode) for every IPv4 UDP socket of this
// thread's network, with its local address and port in host byte order.
template <class F> void eachUdpSocket(F &&f) {
    FILE *table = fopen("/proc/thread-self/net/udp", "re");
    if (!table) return;
    char line[512];
    while (fgets(line, sizeof line, table)) {
        unsigned bound = 0, port = 0, peer = 0, peerPort = 0;
        unsigned long long inode = 0;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode; addresses
        // as their network-order bytes read as a host word.
        if (sscanf(line, " %*u: %8X:%4X %8X:%4X %*X %*X:%*X %*X:%*X %*X %*u %*u %llu", &bound,
                   &port, &peer, &peerPort, &inode) != 5 ||
            inode == 0)
            continue;
        f(ntohl(bound), static_cast<uint16_t>(port), peer != 0 || peerPort != 0,
          static_cast<ino_t>(inode));
    }
    fclose(table);
}

// The inodes of the sockets bound to `local` and connected to no peer: the
// kind Aravis opens.
std::vector<ino_t> unconnectedUdp(uint32_t local) {
    std::vector<ino_t> inodes;
    eachUdpSocket([&](uint32_t bound, uint16_t, bool connected, ino_t inode) {
        if (bound == local && !connected) inodes.push_back(inode);
    });
    return inodes;
}

// Copies of the descriptors of the new sockets of the census's kind.
std::vector<int> duplicateNewSockets(uint32_t local, const std::vector<ino_t> &before) {
    std::vector<ino_t> udp = unconnectedUdp(local);
    std::vector<int> copies;
    eachSocket([&](int fd, ino_t inode) {
        if (std::find(udp.begin(), udp.end(), inode) == udp.end() ||
            std::find(before.begin(), before.end(), inode) != before.end())
            return;
        int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy >= 0) copies.push_back(copy);
    });
    return copies;
}

// Whether a descriptor other than `mine` refers to the socket `mine` does.
bool sharedElsewhere(int mine) {
    ino_t own = socketInode(mine);
    bool shared = false;
    eachSocket([&](int fd, ino_t inode) { shared = shared || (fd != mine && inode == own); });
    return shared;
}

// Ends the sending side of the socket through the library's copy: every
// later command on it fails at once. Connected to the device first, so that
// the end of sending is defined for it. What the device still sends is
// dropped, so that a wait under way ends too, also one that the device keeps
// alive with "pending" answers.
bool severSocket(int fd, uint32_t device) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kGvcpPort);
    sa.sin_addr.s_addr = htonl(device);
    connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    sock_filter dropAll = BPF_STMT(BPF_RET | BPF_K, 0);
    sock_fprog program{1, &dropAll};
    setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
    return shutdown(fd, SHUT_WR) == 0;
}

} // namespace

SocketCensus controlSocketCensus(uint32_t local) {
    discoveryHold();
    SocketCensus census;
    census.local = local;
    std::vector<ino_t> udp = unconnectedUdp(local);
    eachSocket([&](int, ino_t inode) {
        if (std::find(udp.begin(), udp.end(), inode) != udp.end()) census.before.push_back(inode);
    });
    return census;
}

std::vector<int> newControlSockets(const SocketCensus &census, bool opened) {
    std::vector<int> sockets;
    if (opened) sockets = duplicateNewSockets(census.local, census.before);
    discoveryRelease();
    return sockets;
}

void cutControlSocket(Camera &c) {
    std::vector<int> &sockets = c.controlSockets;
    for (auto it = sockets.begin(); it != sockets.end();) {
        if (sharedElsewhere(*it)) {
            ++it;
            continue;
        }
        close(*it);
        it = sockets.erase(it);
    }
    if (sockets.size() == 1 && severSocket(sockets[0], c.address)) c.severed = true;
}

bool cutNewControlSocket(const SocketCensus &census, uint32_t device) {
    std::vector<int> sockets = duplicateNewSockets(census.local, census.before);
    bool one = sockets.size() == 1 && severSocket(sockets[0], device);
    closeControlSockets(sockets);
    return one;
}

namespace {

// Calls f(fd) for this process's socket bound to the port in this network
// (another process's may share the port); false when there is none.
template <class F> bool onStreamSocket(uint16_t port, F &&f) {
    std::vector<ino_t> bound;
    eachUdpSocket([&](uint32_t, uint16_t p, bool, ino_t inode) {
        if (p == port) bound.push_back(inode);
    });
    bool done = false;
    eachSocket([&](int fd, ino_t inode) {
        if (done || std::find(bound.begin(), bound.end(), inode) == bound.end()) return;
        f(fd);
        done = true;
    });
    return done;
}

} // namespace

int growStreamSocket(uint16_t port, int bytes) {
    int size = 0;
    onStreamSocket(port, [&](int fd) {
        // Beyond the system's limit only with the privilege to force it.
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        socklen_t length = sizeof size;
        // The system reports twice what it holds for data, its bookkeeping besides.
        if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) == 0) size /= 2;
    });
    return size;
}

bool filterStreamSocket(uint16_t port, const StreamSource &source) {
    std::vector<sock_filter> code = streamFilter(source);
    if (code.empty()) return false;
    sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    bool attached = false;
    onStreamSocket(port, [&](int fd) {
        attached = setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
    });
    return attached;
}

uint64_t streamSocketDrops(uint16_t port) {
    FILE *table = fopen("/proc/thread-self/net/udp", "re");
    if (!table) return 0;
    std::vector<std::pair<ino_t, uint64_t>> drops;
    char line[512];
    while (fgets(line, sizeof line, table)) {
        unsigned bound = 0, p = 0;
        unsigned long long inode = 0, dropped = 0;
        // ... inode ref pointer drops
        if (sscanf(line, " %*u: %8X:%4X %*X:%*X %*X %*X:%*X %*X:%*X %*X %*u %*u %llu %*u %*x %llu",
                   &bound, &p, &inode, &dropped) == 4 &&
            p == port)
            drops.emplace_back(static_cast<ino_t>(inode), dropped);
    }
    fclose(table);
    uint64_t n = 0;
    eachSocket([&](int, ino_t inode) {
        for (auto [i, d] : drops)
            if (i == inode) n = d;
    });
    return n;
}

void closeControlSockets(std::vector<int> &sockets) {
    for (int fd : sockets)
        close(fd);
    sockets.clear();
}

} // namespace pvaravis
