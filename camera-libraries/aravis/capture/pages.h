// Page preparation (pages.cpp). A thread of the capture makes the pages of
// queued frames' buffers resident and writable a little ahead of the stream,
// so that Aravis's receiving thread does not take the page faults of a fresh
// array while packets arrive. It never touches a frame handed back: a frame's
// hand-back waits while its pages are being prepared. The callers hold the
// capture's lock, which guards the queue it reads.
#pragma once

#include "frames.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace pvaravis {

struct PagePrep {
    std::thread thread;
    std::condition_variable wake; // with the capture's lock
    bool stop = false;
    bool idle = false;                   // waiting for frames, or for the stream to move on
    uint64_t wakeAt = 0;                 // when idle: wake once frames before this one have arrived
    uint64_t next = 0;                   // frames numbered below were prepared or passed over
    uint64_t busyFirst = 0, busyEnd = 0; // frames whose pages are being prepared
    bool abandon = false;                // a hand-back waits: stop after the current piece
    // The capture's lock, its change signal and its queue of frames.
    std::mutex *mu = nullptr;
    std::condition_variable *changed = nullptr;
    const std::deque<Frame> *queue = nullptr;
};

// Starts the thread for the frames numbered from `next` on.
void pagesStart(PagePrep &pages, std::mutex &mu, std::condition_variable &changed,
                const std::deque<Frame> &queue, uint64_t next);
void pagesStop(PagePrep &pages, std::unique_lock<std::mutex> &lock);
// Frames were queued (`queued` so far) or arrived: the thread may have more
// to do.
void pagesNotify(PagePrep &pages, uint64_t queued);
// Before frame `number` is handed back: waits while its pages are prepared.
void pagesHandBack(PagePrep &pages, uint64_t number, std::unique_lock<std::mutex> &lock);

} // namespace pvaravis
