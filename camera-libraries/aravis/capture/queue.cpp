// The callers' side of a capture: frames queued, the queue cleared, and
// waits for a frame's hand-back.
#include "capture_state.h"

namespace pvaravis {

tPvErr queueFrame(Camera &c, tPvFrame *frame, tPvFrameCallback callback) {
    if (!frame || !frame->ImageBuffer || frame->ImageBufferSize == 0) return ePvErrBadParameter;
    Capture &k = *c.capture;
    std::unique_lock<std::mutex> lock(c.mu);
    if (k.closing) return ePvErrBadHandle;
    if (c.lost) return ePvErrUnplugged;
    // No capture, or one being cleared or ended.
    if (!framesFlow(k)) return ePvErrBadSequence;
    auto known = k.frames.find(frame);
    if (known != k.frames.end() && known->second == Outcome::Queued) return ePvErrBadParameter;
    Frame f;
    f.number = k.queued++;
    f.frame = frame;
    f.callback = callback;
    f.data = static_cast<uint8_t *>(frame->ImageBuffer);
    f.size = frame->ImageBufferSize;
    // The frame of a spare in line, if there is one; else its own buffer.
    int spare = sparesClaim(k.spares, f.number, f.size, k.stream);
    if (spare >= 0) {
        moveFrame(f, Life::Spare);
        f.spare = spare;
    } else {
        moveFrame(f, Life::Active);
        f.buffer = arv_buffer_new_full(frame->ImageBufferSize, frame->ImageBuffer,
                                       frameTag(f.number), nullptr);
        ++k.buffers;
        g_object_weak_ref(G_OBJECT(f.buffer), bufferFreed, &k);
    }
    if (k.queue.empty()) k.activity = Clock::now();
    k.queue.push_back(f);
    k.frames[frame] = Outcome::Queued;
    if (f.buffer) arv_stream_push_buffer(k.stream, f.buffer);
    pagesNotify(k.pages, k.queued);
    return ePvErrSuccess;
}

tPvErr queueClear(Camera &c) {
    Capture &k = *c.capture;
    std::unique_lock<std::mutex> lock(c.mu);
    ++k.clearing;
    settleAll(k, lock, Outcome::Cancelled);
    // Every frame queued so far is handed back by the completion thread.
    uint64_t cleared = k.queued;
    if (!inCallback()) c.cv.wait(lock, [&] { return k.handedBack >= cleared; });
    // Handed back frames are forgotten: a wait on one now fails at once.
    for (auto it = k.frames.begin(); it != k.frames.end();)
        it = it->second == Outcome::Queued ? std::next(it) : k.frames.erase(it);
    // The last clear starts the receiving thread again, where the capture
    // goes on.
    if (--k.clearing == 0) receiverRestart(k, lock);
    return ePvErrSuccess;
}

tPvErr waitForFrame(Camera &c, tPvFrame *frame, uint32_t timeout) {
    if (!frame) return ePvErrBadParameter;
    Capture &k = *c.capture;
    std::unique_lock<std::mutex> lock(c.mu);
    struct Awaiting {
        Capture &k;
        const tPvFrame *frame;
        ~Awaiting() {
            if (--k.awaited[frame] == 0) k.awaited.erase(frame);
        }
    } awaiting{k, frame};
    ++k.awaited[frame];
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
        auto it = k.frames.find(frame);
        if (it == k.frames.end()) return ePvErrBadParameter; // not queued
        switch (it->second) {
        case Outcome::Done:
            return ePvErrSuccess;
        case Outcome::Lost:
            return ePvErrUnplugged;
        case Outcome::Cancelled:
            return ePvErrCancelled;
        case Outcome::Stopped:
            return ePvErrTimeout;
        case Outcome::Queued:
            break;
        }
        // A callback holds up the handing back of frames: it cannot wait.
        if (inCallback()) return ePvErrBadSequence;
        if (timeout != PVINFINITE && Clock::now() >= deadline) return ePvErrTimeout;
        // Every change it waits for is a handing back of this frame
        // (deliver), which wakes it: a loss too comes as one.
        if (timeout == PVINFINITE)
            k.frameDone.wait(lock);
        else
            k.frameDone.wait_until(lock, deadline);
    }
}

} // namespace pvaravis
