// What the files of a capture share: its life (lifecycle.cpp), its frames and
// completion thread (capture.cpp) and its stream (stream.cpp).
#pragma once

#include "library.h"

#include <chrono>
#include <mutex>

namespace pvaravis {

using Clock = std::chrono::steady_clock;

// The completion thread's end of the capture it ends: Ending to Idle. The
// caller holds `mu`.
void captureEnded(Camera &c);
// Joins the completion thread left by the capture before, when there is one
// and this is not it. Lets go of the lock while it waits.
void joinCompletion(Camera &c, std::unique_lock<std::mutex> &lock);

// The completion thread of a capture (capture.cpp).
void completion(Camera *camera);

// Makes the stream of a capture, and reads what the camera is set to send.
// The caller holds the camera's feature lock (stream.cpp).
tPvErr openStream(Camera &c, ArvStream **out, Geometry *geometry);
void readStats(ArvStream *stream, StreamStats *s);
// Says on standard error what the stream's socket dropped, if anything.
void sayDropped(const StreamStats &s);

} // namespace pvaravis
