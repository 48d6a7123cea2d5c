// Page preparation: the pages of queued frames' buffers made resident and
// writable ahead of the stream, on a thread of the capture, so that Aravis's
// receiving thread does not take the page faults of a host array that was
// never written (a zero-filled array is often made of pages mapped only when
// first written). MADV_POPULATE_WRITE faults the pages in without changing
// what they hold, so it may run while the stream writes the same frame.
//
// Only pages wholly inside the buffers of queued frames are prepared, a few
// frames and some megabytes ahead of the oldest frame not yet arrived, in
// pieces; a frame is handed back only while none of its pages is being
// prepared, so nothing touches a buffer after its frame was handed back.
#include "pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace pvaravis {

namespace {

constexpr uint64_t kAheadBytes = 32u << 20; // prepared ahead of the stream, at least
constexpr uint64_t kAheadFrames = 4;        // and at least this many frames
constexpr size_t kPiece = 2u << 20;         // one madvise call; a hand-back waits at most this
constexpr uint64_t kRunBytes = 16u << 20;   // frames taken at once

// Set once the system has refused the advice: then nothing is prepared.
std::atomic<bool> unsupported{false};

struct Run {
    uint64_t first = 0, end = 0; // frame numbers
    uintptr_t from = 0, to = 0;  // whole pages inside those frames' buffers
};

uintptr_t pageSize() {
    static const uintptr_t size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// The next frames to prepare: queued, not arrived, not yet prepared, within
// the distance ahead of the stream, and lying one after another in memory.
// Sets `wakeAt` when the distance holds it back.
bool nextRun(PagePrep &pp, Run *run) {
    uint64_t ahead = 0, aheadFrames = 0, oldest = 0;
    uintptr_t runEnd = 0;
    bool have = false;
    pp.wakeAt = 0;
    for (const Frame &p : *pp.queue) {
        if (settled(p)) continue;
        if (aheadFrames == 0 && !have) oldest = p.number;
        if (p.number < pp.next) {
            ahead += p.size;
            ++aheadFrames;
            continue;
        }
        if (have && (p.number != run->end || reinterpret_cast<uintptr_t>(p.data) != runEnd ||
                     runEnd - run->from >= kRunBytes))
            break;
        if (ahead >= kAheadBytes && aheadFrames >= kAheadFrames) {
            if (!have) pp.wakeAt = oldest + 1; // once the oldest has arrived
            break;
        }
        if (!have) {
            have = true;
            run->first = p.number;
            run->from = reinterpret_cast<uintptr_t>(p.data);
        }
        run->end = p.number + 1;
        runEnd = reinterpret_cast<uintptr_t>(p.data) + p.size;
        ahead += p.size;
        ++aheadFrames;
    }
    if (!have) return false;
    uintptr_t page = pageSize();
    run->to = runEnd & ~(page - 1);
    run->from = (run->from + page - 1) & ~(page - 1);
    return true;
}

// The frame whose pages hold `address`: the first of the run whose buffer
// ends beyond it.
uint64_t frameAt(const PagePrep &pp, const Run &run, uintptr_t address) {
    for (const Frame &p : *pp.queue) {
        uintptr_t end = reinterpret_cast<uintptr_t>(p.data) + p.size;
        if (p.number >= run.first && p.number < run.end && end > address) return p.number;
    }
    return run.end;
}

void prepare(PagePrep *pages) {
    PagePrep &pp = *pages;
    std::unique_lock<std::mutex> lock(*pp.mu);
    while (!pp.stop) {
        Run run;
        if (unsupported || !nextRun(pp, &run)) {
            pp.idle = true;
            pp.wake.wait(lock);
            pp.idle = false;
            continue;
        }
        pp.busyFirst = run.first;
        pp.busyEnd = run.end;
        pp.abandon = false;
        bool failed = false;
        for (uintptr_t at = run.from; at < run.to && !pp.abandon && !pp.stop;) {
            size_t length = static_cast<size_t>(std::min<uintptr_t>(kPiece, run.to - at));
            lock.unlock();
            int result = madvise(reinterpret_cast<void *>(at), length, MADV_POPULATE_WRITE);
            int error = errno;
            lock.lock();
            if (result != 0 && error == EINVAL) unsupported = true;
            failed = result != 0;
            if (failed) break;
            at += length;
            pp.busyFirst = frameAt(pp, run, at);
            pp.changed->notify_all(); // a hand-back may wait for a frame now done
        }
        // Frames the stream overtook are passed over: it is writing them.
        pp.next = std::max(pp.next, pp.abandon && !failed ? pp.busyFirst : run.end);
        pp.busyFirst = pp.busyEnd = 0;
        pp.changed->notify_all();
    }
}

} // namespace

void pagesStart(PagePrep &pp, std::mutex &mu, std::condition_variable &changed,
                const std::deque<Frame> &queue, uint64_t next) {
    pp.mu = &mu;
    pp.changed = &changed;
    pp.queue = &queue;
    pp.stop = pp.idle = pp.abandon = false;
    pp.wakeAt = 0;
    pp.next = next;
    pp.busyFirst = pp.busyEnd = 0;
    if (unsupported) return;
    try {
        pp.thread = std::thread(prepare, &pp);
    } catch (...) {
        // Without it, the stream takes the page faults itself.
    }
}

void pagesStop(PagePrep &pp, std::unique_lock<std::mutex> &lock) {
    pp.stop = true;
    pp.wake.notify_all();
    std::thread thread = std::move(pp.thread);
    lock.unlock();
    if (thread.joinable()) thread.join();
    lock.lock();
}

void pagesNotify(PagePrep &pp, uint64_t queued) {
    if (!pp.idle || queued <= pp.next) return;
    if (pp.wakeAt != 0) {
        uint64_t waiting = queued; // the oldest frame not yet arrived
        for (const Frame &p : *pp.queue)
            if (!settled(p)) {
                waiting = p.number;
                break;
            }
        if (waiting < pp.wakeAt) return;
    }
    pp.wake.notify_one();
}

void pagesHandBack(PagePrep &pp, uint64_t number, std::unique_lock<std::mutex> &lock) {
    while (number >= pp.busyFirst && number < pp.busyEnd) {
        pp.abandon = true;
        pp.changed->wait(lock);
    }
}

} // namespace pvaravis
