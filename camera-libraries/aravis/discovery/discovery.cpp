// Camera discovery. A thread of the library runs discovery rounds over and
// over and keeps the list, so that the camera count and the listings answer
// at once with the cameras seen so far, as callers that poll the count
// expect. Stopping does not wait for the round under way: the thread ends it
// on its own.
//
// The library discovers on its own sockets rather than through Aravis, whose
// discovery takes what a device claims: it reads its answers 248 bytes long
// whatever arrived, lists a device at the address its answer states, and
// ends a round only after a second without answers. Here a round sends the
// discovery command on every local interface and takes answers for a fixed
// time; each whole answer (announcement.h) is listed at once, at the address
// it came from. A camera is reachable when that address shares a subnet with
// a local interface; for reachable cameras the bootstrap registers, read by a
// few threads at once, tell whether another application has control and the
// IP settings. Only GigE Vision cameras are listed: the others cannot be
// opened by address.
//
// Unique ids are the low 32 bits of the MAC. A device that answers with the
// MAC of one listed at another address keeps its own entry, at its own
// address, under an id of its own: the entry that had the id first keeps it,
// so that an id read from the list goes on naming the same device.
#include "announcement.h"
#include "discovery.h"
#include "net.h"

#include <arv.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace pvaravis {

namespace {

constexpr uint32_t kInterfaceEthernet = 2;
constexpr uint32_t kIpPersistent = 1, kIpDhcp = 2, kIpAutoIp = 4;
constexpr uint16_t kGvcpPort = 3956;
// How long a round takes answers; the answers of a round are not waited out.
constexpr auto kAnswerWindow = std::chrono::milliseconds(1000);
constexpr auto kRoundPause = std::chrono::milliseconds(500);
// Bootstrap reads at once: a device that does not answer them holds a reader
// for its reads' time-outs (about 0.6 s).
constexpr size_t kReaders = 64;
// Devices listed at most: beyond, answers from new addresses are dropped, so
// that answers from ever new (forged) addresses cannot grow the list without
// end.
constexpr size_t kMaxCameras = 1000;

enum class Read { Unread, Answered, Silent };

struct Found {
    tPvCameraInfoEx info{};
    bool reachable = true;
    uint32_t address = 0; // that the answer came from, host byte order
    uint64_t mac = 0;
    bool local = false; // the address is one of this host's
    Announcement said;
    Read read = Read::Unread;
    Bootstrap boot;     // when Answered
    unsigned heard = 0; // the last round that heard it
};

struct Discovery {
    std::mutex mu;
    std::condition_variable cv;
    std::thread thread;
    bool running = false; // a thread runs rounds, or ends its last one
    bool stop = false;
    bool shutdown = false; // Aravis to be shut down once the thread stops
    int holds = 0;         // opens under way, during which no round starts
    bool inRound = false;
    std::chrono::steady_clock::time_point roundStart;
    std::vector<Found> cameras; // in the order first heard
};

// How long after its start a round has made its sockets, as far as can be
// told: an open waits for that, so that it does not take them for its own.
constexpr auto kRoundSockets = std::chrono::milliseconds(50);

// Never destroyed: a process may exit without shutting the library down.
Discovery &discovery() {
    static Discovery *d = new Discovery;
    return *d;
}

bool stopping(Discovery &d) {
    std::lock_guard<std::mutex> lock(d.mu);
    return d.stop;
}

Found *byAddress(std::vector<Found> &cameras, uint32_t address) {
    for (Found &f : cameras)
        if (f.address == address) return &f;
    return nullptr;
}

bool idTaken(const std::vector<Found> &cameras, uint32_t id, const Found *besides) {
    for (const Found &f : cameras)
        if (&f != besides && f.info.UniqueId == id) return true;
    return false;
}

// The id of the MAC; one of the device's own when another entry has it.
uint32_t uniqueIdFor(const std::vector<Found> &cameras, const Found &f) {
    char physical[18], device[80];
    snprintf(physical, sizeof physical, "%02x:%02x:%02x:%02x:%02x:%02x",
             unsigned(f.mac >> 40 & 0xFF), unsigned(f.mac >> 32 & 0xFF),
             unsigned(f.mac >> 24 & 0xFF), unsigned(f.mac >> 16 & 0xFF),
             unsigned(f.mac >> 8 & 0xFF), unsigned(f.mac & 0xFF));
    snprintf(device, sizeof device, "%s-%s", f.said.manufacturer, f.said.serial);
    uint32_t id = uniqueIdOf(physical, device);
    if (!idTaken(cameras, id, &f)) return id;
    char own[48];
    snprintf(own, sizeof own, "%s@%08x", physical, f.address);
    id = uniqueIdOf(nullptr, own);
    while (idTaken(cameras, id, &f) || id == 0)
        ++id;
    return id;
}

// The listing entry from the answer, and from the bootstrap when read.
void describe(Found &f) {
    tPvCameraInfoEx &e = f.info;
    const Announcement &a = f.said;
    copyText(e.CameraName, a.userName[0] ? a.userName : a.model);
    copyText(e.ModelName, a.model);
    copyText(e.PartNumber, a.info[0] && strcmp(a.info, "none") != 0 ? a.info : a.model);
    copyText(e.SerialNumber, a.serial);
    // Of a camera not reachable from here, only what discovery must tell.
    copyText(e.FirmwareVersion, f.reachable ? a.version : "");
    e.InterfaceType = kInterfaceEthernet;
    e.PermittedAccess = !f.reachable ? 0
                        : f.read == Read::Answered && (f.boot.privilege & 3)
                            ? ePvAccessMonitor
                            : ePvAccessMonitor | ePvAccessMaster;
}

bool isLocal(const std::vector<Interface> &interfaces, uint32_t address) {
    for (const Interface &i : interfaces)
        if (i.address == address) return true;
    return false;
}

// A whole answer from `address`: listed at once, in place of what that
// address answered before. Returns whether its bootstrap is to be read.
bool heard(Discovery &d, uint32_t address, const Announcement &a,
           const std::vector<Interface> &interfaces, unsigned round) {
    std::lock_guard<std::mutex> lock(d.mu);
    if (d.stop) return false;
    bool local = isLocal(interfaces, address);
    Found *f = byAddress(d.cameras, address);
    // A device on this host answers the command of every interface, from
    // each of this host's addresses: one entry, at the address it claims
    // when it answered from that one.
    for (Found &same : d.cameras)
        if (!f && local && same.local && same.mac == a.mac) {
            if (a.claimedIp != address || same.said.claimedIp == same.address) {
                same.heard = round;
                return false;
            }
            f = &same;
        }
    bool fresh = !f || f->mac != a.mac;
    if (!f) {
        if (d.cameras.size() >= kMaxCameras) return false;
        d.cameras.emplace_back();
        f = &d.cameras.back();
    }
    f->address = address;
    f->local = local;
    f->said = a;
    f->heard = round;
    const Interface *via = interfaceFor(interfaces, address);
    f->reachable = via != nullptr;
    f->info.InterfaceId = via ? via->index : 0;
    if (fresh) {
        f->mac = a.mac;
        f->read = Read::Unread;
        f->info.UniqueId = uniqueIdFor(d.cameras, *f);
    }
    describe(*f);
    return f->reachable;
}

// What a reader found at `address`, for the entry still there with that MAC.
void bootstrapRead(Discovery &d, uint32_t address, uint64_t mac, bool ok, const Bootstrap &boot) {
    std::lock_guard<std::mutex> lock(d.mu);
    Found *f = byAddress(d.cameras, address);
    if (!f || f->mac != mac) return;
    f->read = ok ? Read::Answered : Read::Silent;
    if (ok) f->boot = boot;
    describe(*f);
}

// The bootstrap reads of a round, by a few threads at once: devices that
// answered them before go first, so that devices that never do cannot keep
// a camera waiting.
class Readers {
  public:
    explicit Readers(Discovery &d) : d_(d) {}
    ~Readers() { finish(); }
    Readers(const Readers &) = delete;
    Readers &operator=(const Readers &) = delete;

    // Each address is read once a round, however often it answers.
    void add(uint32_t address) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (std::find(added_.begin(), added_.end(), address) != added_.end()) return;
            added_.push_back(address);
        }
        Read before = Read::Unread;
        uint64_t mac = 0;
        {
            std::lock_guard<std::mutex> lock(d_.mu);
            if (Found *f = byAddress(d_.cameras, address)) before = f->read, mac = f->mac;
        }
        std::lock_guard<std::mutex> lock(mu_);
        (before == Read::Answered ? first_ : later_).push_back({address, mac});
        if (threads_.size() < kReaders && threads_.size() < first_.size() + later_.size() + busy_)
            threads_.emplace_back([this] { work(); });
        cv_.notify_one();
    }
    // Once the round takes no more answers: the reads queued are done.
    void finish() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            closed_ = true;
        }
        cv_.notify_all();
        for (std::thread &t : threads_)
            t.join();
        threads_.clear();
    }

  private:
    struct Job {
        uint32_t address;
        uint64_t mac;
    };
    void work() {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            cv_.wait(lock, [this] { return closed_ || !first_.empty() || !later_.empty(); });
            std::deque<Job> &q = !first_.empty() ? first_ : later_;
            if (q.empty()) return; // closed, nothing left
            Job job = q.front();
            q.pop_front();
            ++busy_;
            lock.unlock();
            if (!stopping(d_)) {
                Bootstrap boot;
                bool ok = readBootstrap(job.address, &boot);
                bootstrapRead(d_, job.address, job.mac, ok, boot);
            }
            lock.lock();
            --busy_;
        }
    }

    Discovery &d_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> first_, later_;
    std::vector<uint32_t> added_; // this round
    size_t busy_ = 0;
    bool closed_ = false;
    std::vector<std::thread> threads_;
};

// A socket bound to a local address, for broadcasts and their answers.
int discoverySocket(uint32_t local) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int on = 1, room = 1 << 20; // room for the answers of many devices at once
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(local);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void sendTo(int fd, uint32_t address, const uint8_t (&packet)[8]) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kGvcpPort);
    to.sin_addr.s_addr = htonl(address);
    sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

std::atomic<uint16_t> nextDiscovery{1};

// One round: the command on every interface (to the limited broadcast once
// per interface, to each subnet's broadcast from its address), then answers
// for the window, each listed as it comes.
void discover(Discovery &d, unsigned round) {
    std::vector<Interface> interfaces = localInterfaces();
    uint16_t id = nextDiscovery.fetch_add(1);
    if (id == 0) id = nextDiscovery.fetch_add(1);
    uint8_t command[8];
    discoveryCommand(command, id);
    std::vector<int> sockets;
    std::vector<unsigned> limited; // interfaces sent the limited broadcast
    std::vector<uint32_t> subnets; // subnet broadcasts sent, once each
    for (const Interface &i : interfaces) {
        bool first = std::find(limited.begin(), limited.end(), i.index) == limited.end();
        uint32_t broadcast = i.address | ~i.mask;
        bool subnet = i.mask != 0xFFFFFFFFu &&
                      std::find(subnets.begin(), subnets.end(), broadcast) == subnets.end();
        if (!first && !subnet) continue;
        int fd = discoverySocket(i.address);
        if (fd < 0) continue;
        sockets.push_back(fd);
        if (first) {
            limited.push_back(i.index);
            sendTo(fd, INADDR_BROADCAST, command);
        }
        if (subnet) {
            subnets.push_back(broadcast);
            sendTo(fd, broadcast, command);
        }
    }
    Readers readers(d);
    auto end = std::chrono::steady_clock::now() + kAnswerWindow;
    std::vector<pollfd> polls;
    for (int fd : sockets)
        polls.push_back({fd, POLLIN, 0});
    while (!polls.empty() && !stopping(d)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) break;
        int ready =
            poll(polls.data(), polls.size(), static_cast<int>(std::min<long long>(left, 50)));
        if (ready < 0 && errno != EINTR) break;
        for (pollfd &p : polls) {
            if (!p.revents) continue; // an error too is taken off by a receive
            uint8_t in[600];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t got;
            while ((got = recvfrom(p.fd, in, sizeof in, 0, reinterpret_cast<sockaddr *>(&from),
                                   &len)) >= 0) {
                Announcement a;
                uint32_t address = ntohl(from.sin_addr.s_addr);
                if (ntohs(from.sin_port) == kGvcpPort &&
                    readAnnouncement(in, static_cast<size_t>(got), id, &a) &&
                    heard(d, address, a, interfaces, round))
                    readers.add(address);
                len = sizeof from;
            }
        }
    }
    for (int fd : sockets)
        close(fd);
    readers.finish();
}

void run() {
    Discovery &d = discovery();
    std::unique_lock<std::mutex> lock(d.mu);
    for (unsigned round = 1; !d.stop; ++round) {
        d.cv.wait(lock, [&d] { return d.stop || d.holds == 0; });
        if (d.stop) break;
        d.inRound = true;
        d.roundStart = std::chrono::steady_clock::now();
        lock.unlock();
        discover(d, round);
        lock.lock();
        d.inRound = false;
        // What this round did not hear from is gone.
        if (!d.stop)
            d.cameras.erase(std::remove_if(d.cameras.begin(), d.cameras.end(),
                                           [round](const Found &f) { return f.heard != round; }),
                            d.cameras.end());
        d.cv.wait_for(lock, kRoundPause, [&d] { return d.stop; });
    }
    // Stopped, and not started again meanwhile: the last user of Aravis
    // here shuts it down when asked to. A start waits for this.
    d.cameras.clear();
    if (d.shutdown) arv_shutdown();
    d.shutdown = false;
    d.running = false;
    d.thread.detach(); // nothing waits for it: it only returns now
    d.cv.notify_all();
}

} // namespace

void discoveryStart() {
    Discovery &d = discovery();
    std::lock_guard<std::mutex> lock(d.mu);
    d.cameras.clear();
    if (d.running) {
        // A thread told to stop that still ends its round goes on instead;
        // what it heard before the start is gone.
        d.stop = false;
        d.shutdown = false;
        return;
    }
    d.stop = false;
    d.thread = std::thread(run);
    d.running = true;
}

void discoveryStop(bool shutdownAravis) {
    Discovery &d = discovery();
    {
        std::lock_guard<std::mutex> lock(d.mu);
        if (!d.running) {
            if (shutdownAravis) arv_shutdown();
            return;
        }
        d.stop = true;
        d.shutdown = shutdownAravis;
    }
    d.cv.notify_all();
}

void discoveryHold() {
    Discovery &d = discovery();
    std::unique_lock<std::mutex> lock(d.mu);
    ++d.holds;
    if (d.inRound) d.cv.wait_until(lock, d.roundStart + kRoundSockets, [&d] { return !d.inRound; });
}

void discoveryRelease() {
    Discovery &d = discovery();
    {
        std::lock_guard<std::mutex> lock(d.mu);
        --d.holds;
    }
    d.cv.notify_all();
}

uint32_t discoveredCount() {
    Discovery &d = discovery();
    std::lock_guard<std::mutex> lock(d.mu);
    return static_cast<uint32_t>(d.cameras.size());
}

uint32_t listCameras(bool reachable, tPvCameraInfoEx *list, uint32_t length, uint32_t *connected,
                     uint32_t size) {
    Discovery &d = discovery();
    std::lock_guard<std::mutex> lock(d.mu);
    uint32_t total = 0, filled = 0;
    // Cameras that answered their bootstrap reads first, so that devices
    // that only answer discovery cannot crowd them out of a short list.
    for (bool answered : {true, false})
        for (const Found &f : d.cameras) {
            if (f.reachable != reachable || (f.read == Read::Answered) != answered) continue;
            ++total;
            if (!list || filled >= length || size == 0) continue;
            // Entries lie `size` bytes apart; a smaller entry gets the leading fields.
            memcpy(reinterpret_cast<char *>(list) + static_cast<size_t>(filled) * size, &f.info,
                   std::min<size_t>(size, sizeof f.info));
            ++filled;
        }
    if (connected) *connected = total;
    return filled;
}

tPvErr ipSettings(uint32_t uniqueId, tPvIpSettings *settings) {
    if (!settings) return ePvErrBadParameter;
    Discovery &d = discovery();
    std::lock_guard<std::mutex> lock(d.mu);
    const Found *f = nullptr;
    for (const Found &c : d.cameras)
        if (c.info.UniqueId == uniqueId) f = &c;
    if (!f) return ePvErrNotFound;
    // The bootstrap as read, else what the answer said; the address is the
    // one the device answered from, whatever either claims. Of a camera not
    // reachable from here, the address alone.
    tPvIpSettings s{};
    s.CurrentIpAddress = htonl(f->address);
    if (!f->reachable) {
        *settings = s;
        return ePvErrSuccess;
    }
    bool booted = f->read == Read::Answered;
    uint32_t config = booted ? f->boot.ipConfig : f->said.ipConfig;
    uint32_t support = booted ? f->boot.ipSupport : f->said.ipSupport;
    s.ConfigMode = config & kIpPersistent ? kIpPersistent : config & kIpDhcp ? kIpDhcp : kIpAutoIp;
    s.ConfigModeSupport = support & (kIpPersistent | kIpDhcp | kIpAutoIp);
    s.CurrentIpSubnet = htonl(booted ? f->boot.mask : f->said.mask);
    s.CurrentIpGateway = htonl(booted ? f->boot.gateway : f->said.gateway);
    if (booted) {
        s.PersistentIpAddr = htonl(f->boot.persistentIp);
        s.PersistentIpSubnet = htonl(f->boot.persistentMask);
        s.PersistentIpGateway = htonl(f->boot.persistentGateway);
    }
    *settings = s;
    return ePvErrSuccess;
}

} // namespace pvaravis
