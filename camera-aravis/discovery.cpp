// Camera discovery. A thread of the library runs Aravis's device discovery
// over and over (each round takes about a second) and keeps the latest list,
// so that the camera count and the listings answer at once with the cameras
// seen so far, as callers that poll the count expect. Stopping does not wait
// for the round under way: the thread ends it on its own.
//
// Only GigE Vision cameras are listed: the others Aravis finds (USB3 Vision)
// cannot be opened by address. A camera is reachable when its address shares
// a subnet with a local interface; for reachable cameras the bootstrap
// registers give the user-defined name, the firmware version, whether another
// application has control, and the IP settings.
#include "discovery.h"
#include "net.h"

#include <arv.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace pvaravis {

namespace {

constexpr uint32_t kInterfaceEthernet = 2;
constexpr uint32_t kIpPersistent = 1, kIpDhcp = 2, kIpAutoIp = 4;

struct Found {
    tPvCameraInfoEx info{};
    bool reachable = true;
    uint32_t address = 0;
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
    unsigned starts = 0; // a round's list counts only if no start came since it began
    std::vector<Found> cameras;
};

// How long after its start a round has made its sockets, as far as can be
// told: an open waits for that, so that it does not take them for its own.
constexpr auto kRoundSockets = std::chrono::milliseconds(50);

// Never destroyed: a process may exit without shutting the library down.
Discovery &discovery() {
    static Discovery *d = new Discovery;
    return *d;
}

bool nonEmpty(const char *text) {
    return text && *text;
}

std::vector<Found> scan() {
    arv_update_device_list();
    std::vector<Interface> interfaces = localInterfaces();
    std::vector<Found> found;
    unsigned n = arv_get_n_devices();
    for (unsigned i = 0; i < n; ++i) {
        const char *protocol = arv_get_device_protocol(i);
        if (!protocol || strcmp(protocol, "GigEVision") != 0) continue;
        in_addr a{};
        const char *text = arv_get_device_address(i);
        if (!text || inet_pton(AF_INET, text, &a) != 1) continue;
        const char *model = arv_get_device_model(i);
        const char *info = arv_get_device_manufacturer_info(i);
        Found f;
        tPvCameraInfoEx &e = f.info;
        e.UniqueId = uniqueIdOf(arv_get_device_physical_id(i), arv_get_device_id(i));
        copyText(e.CameraName, model);
        copyText(e.ModelName, model);
        copyText(e.PartNumber, nonEmpty(info) && strcmp(info, "none") != 0 ? info : model);
        copyText(e.SerialNumber, arv_get_device_serial_nbr(i));
        e.InterfaceType = kInterfaceEthernet;
        e.PermittedAccess = ePvAccessMonitor | ePvAccessMaster;
        f.address = ntohl(a.s_addr);
        const Interface *via = interfaceFor(interfaces, f.address);
        f.reachable = via != nullptr;
        e.InterfaceId = via ? via->index : 0;
        Bootstrap boot;
        if (f.reachable && readBootstrap(f.address, &boot)) {
            if (boot.userName[0]) copyText(e.CameraName, boot.userName);
            copyText(e.FirmwareVersion, boot.version);
            if (boot.privilege & 3) e.PermittedAccess = ePvAccessMonitor;
        } else if (!f.reachable) {
            e.PermittedAccess = 0;
        }
        found.push_back(f);
    }
    return found;
}

void run() {
    Discovery &d = discovery();
    std::unique_lock<std::mutex> lock(d.mu);
    while (!d.stop) {
        d.cv.wait(lock, [&d] { return d.stop || d.holds == 0; });
        if (d.stop) break;
        d.inRound = true;
        d.roundStart = std::chrono::steady_clock::now();
        unsigned started = d.starts;
        lock.unlock();
        std::vector<Found> found = scan();
        lock.lock();
        d.inRound = false;
        // A round that a start overtook counts for nothing: the next one
        // begins at once, so that a new caller waits one round, not two.
        if (d.starts != started) continue;
        d.cameras = std::move(found);
        d.cv.wait_for(lock, std::chrono::milliseconds(500), [&d] { return d.stop; });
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
    ++d.starts;
    d.cameras.clear();
    if (d.running) {
        // A thread told to stop that still ends its round goes on instead;
        // what that round finds is of before the start.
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
    for (const Found &f : d.cameras) {
        if (f.reachable != reachable) continue;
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
    Found camera;
    {
        Discovery &d = discovery();
        std::lock_guard<std::mutex> lock(d.mu);
        const Found *match = nullptr;
        for (const Found &f : d.cameras)
            if (f.info.UniqueId == uniqueId) match = &f;
        if (!match) return ePvErrNotFound;
        camera = *match;
    }
    tPvIpSettings s{};
    Bootstrap boot;
    if (camera.reachable && readBootstrap(camera.address, &boot)) {
        s.ConfigMode = boot.ipConfig & kIpPersistent ? kIpPersistent
                       : boot.ipConfig & kIpDhcp     ? kIpDhcp
                                                     : kIpAutoIp;
        s.ConfigModeSupport = boot.ipSupport & (kIpPersistent | kIpDhcp | kIpAutoIp);
        s.CurrentIpAddress = htonl(boot.ip);
        s.CurrentIpSubnet = htonl(boot.mask);
        s.CurrentIpGateway = htonl(boot.gateway);
        s.PersistentIpAddr = htonl(boot.persistentIp);
        s.PersistentIpSubnet = htonl(boot.persistentMask);
        s.PersistentIpGateway = htonl(boot.persistentGateway);
    } else {
        // Not readable from here: what discovery saw.
        s.CurrentIpAddress = htonl(camera.address);
    }
    // A device that reports no address of its own is where discovery found it.
    if (s.CurrentIpAddress == 0) s.CurrentIpAddress = htonl(camera.address);
    *settings = s;
    return ePvErrSuccess;
}

} // namespace pvaravis
