// Losing a camera. A camera is lost when Aravis says so ("control-lost"),
// when a control exchange times out, when the watch finds the device silent
// while an exchange waits for its answer, or the exchange overdue, or when
// the completion thread finds it silent while frames are queued. Marking it
// lost wakes its capture, whose completion thread then hands every frame back
// as lost, and cuts its control socket, so that what Aravis still sends there
// fails at once instead of waiting out its time-outs. An open has a watch of
// its own until its camera has one.
#include "library.h"
#include "net.h"
#include "sockets.h"

#include <algorithm>

namespace pvaravis {

namespace {

using Clock = std::chrono::steady_clock;

// A control exchange unanswered this long has the device probed: four reads
// 100 ms apart, so that a dead device is known before the first of Aravis's
// 500 ms tries runs out; a device that answers none of them is taken for
// lost. While the exchange stays unanswered, it is probed again each second.
constexpr auto kStall = std::chrono::milliseconds(50);
constexpr auto kReprobe = std::chrono::seconds(1);
constexpr int kStallTries = 4, kStallTryMs = 100;
// A device may answer "pending" without end, and Aravis waits once more on
// each such answer: an exchange still unfinished this long is given up, and
// the device taken for lost, although it answers probes.
constexpr auto kExchangeCap = std::chrono::seconds(10);

// The camera's watch: probes the device while a control exchange waits for
// an answer, apart from Aravis, whose own time-outs take seconds. Once the
// camera is lost it cuts the control socket, trying again while that is in
// doubt (as while another open's sockets are new).
void watch(Camera *camera) {
    Camera &c = *camera;
    std::unique_lock<std::mutex> lock(c.watchMu);
    Clock::time_point due{};
    while (!c.stopWatch) {
        if (c.exchanges == 0 || c.severed) {
            c.watchCv.wait(lock);
            continue;
        }
        if (c.lost) {
            cutControlSocket(c);
            if (!c.severed) c.watchCv.wait_for(lock, kStall);
            continue;
        }
        due = std::max(due, c.exchangeSince + kStall);
        if (Clock::now() < due) {
            c.watchCv.wait_until(lock, due);
            continue;
        }
        bool overdue = Clock::now() - c.exchangeSince >= kExchangeCap;
        lock.unlock();
        if (overdue || !deviceAnswers(c.address, kStallTries, kStallTryMs)) markLost(c);
        lock.lock();
        due = Clock::now() + kReprobe;
    }
}

} // namespace

Exchange::Exchange(Camera &camera) : camera_(camera) {
    std::lock_guard<std::mutex> lock(camera_.watchMu);
    if (camera_.exchanges++ == 0) {
        camera_.exchangeSince = Clock::now();
        camera_.watchCv.notify_all();
    }
}

Exchange::~Exchange() {
    std::lock_guard<std::mutex> lock(camera_.watchMu);
    --camera_.exchanges;
}

void startWatch(Camera &c) {
    c.watcher = std::thread(watch, &c);
}

void stopWatch(Camera &c) {
    {
        std::lock_guard<std::mutex> lock(c.watchMu);
        c.stopWatch = true;
    }
    c.watchCv.notify_all();
    if (c.watcher.joinable()) c.watcher.join();
}

OpenWatch::OpenWatch(const SocketCensus &census, uint32_t device)
    : thread_([this, census, device] {
          std::unique_lock<std::mutex> lock(mu_);
          // Opening reads the whole description once more: twice an exchange's time.
          if (cv_.wait_for(lock, 2 * kExchangeCap, [this] { return done_; })) return;
          cut_ = cutNewControlSocket(census, device);
      }) {}

OpenWatch::~OpenWatch() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        done_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void markLost(Camera &c) {
    // Once: from the watch, the completion thread, a failed exchange or
    // Aravis's own loss signal, whichever comes first. Set under the
    // capture's lock, on which its waiters sleep, so that none misses it;
    // then the cut, under the watch's lock, which wakes the watch.
    bool first;
    {
        std::lock_guard<std::mutex> lock(c.mu);
        first = !c.lost.exchange(true);
        c.cv.notify_all();
    }
    std::lock_guard<std::mutex> lock(c.watchMu);
    if (first) cutControlSocket(c);
    c.watchCv.notify_all();
}

bool lostBy(Camera &c, const GError *error) {
    if (c.lost) return true;
    if (!error || error->domain != arv_device_error_quark() ||
        error->code != ARV_DEVICE_ERROR_TIMEOUT)
        return false;
    markLost(c);
    return true;
}

} // namespace pvaravis
