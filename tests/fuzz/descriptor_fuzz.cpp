// Drives the camera library's translation of a finished Aravis buffer into
// a frame descriptor (descriptor.h): what a leader, the packets and a
// trailer told Aravis is untrusted input. The input is the camera's geometry,
// then a run of buffers as Aravis would tell them, laid out as below so that
// seeds can be written by hand. Each record is checked against what its
// buffer says, and the frame counts of a run against one another.
#include "descriptor.h"

#include <arv.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace pvaravis;

namespace {

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "descriptor_fuzz: %s\n", what);
    std::abort();
}

struct Reader {
    const uint8_t *data;
    size_t size;
    bool take(void *out, size_t n) {
        if (size < n) return false;
        std::memcpy(out, data, n);
        data += n;
        size -= n;
        return true;
    }
};

// The camera: width, height, x, y, pixel format (4 bytes each, host order).
bool geometryOf(Reader &r, Geometry *g) {
    return r.take(&g->width, 4) && r.take(&g->height, 4) && r.take(&g->x, 4) && r.take(&g->y, 4) &&
           r.take(&g->pixelFormat, 4);
}

// A buffer: status (1 byte), payload type (2), whether Aravis hands out its
// image part (1), x, y, width, height (4 each), padding x and y (2 each),
// pixel format (4), bytes received (4), frame id (2), time stamp (8).
bool bufferOf(Reader &r, BufferFacts *b) {
    uint8_t status = 0, image = 0;
    uint16_t type = 0, id = 0;
    int16_t padX = 0, padY = 0;
    uint32_t received = 0;
    if (!(r.take(&status, 1) && r.take(&type, 2) && r.take(&image, 1) && r.take(&b->x, 4) &&
          r.take(&b->y, 4) && r.take(&b->width, 4) && r.take(&b->height, 4) && r.take(&padX, 2) &&
          r.take(&padY, 2) && r.take(&b->pixelFormat, 4) && r.take(&received, 4) &&
          r.take(&id, 2) && r.take(&b->timestamp, 8)))
        return false;
    b->status = status % 10; // Aravis's statuses, and a few it does not name
    b->payloadType = type;
    // Aravis hands out the image part of a complete frame only.
    b->image = (image & 1) && b->status == ARV_BUFFER_STATUS_SUCCESS;
    b->padX = padX;
    b->padY = padY;
    b->received = received;
    b->frameId = id;
    return true;
}

// Whether the bytes received hold the image the leader announced: its lines
// of whole bytes with their padding.
bool holdsLeadersImage(const BufferFacts &b) {
    uint64_t bits = (b.pixelFormat >> 16) & 0xFF; // GenICam's codes carry their bits there
    uint64_t line = uint64_t(uint32_t(b.width)) * bits / 8 + uint64_t(std::max(b.padX, 0));
    uint64_t image = uint64_t(uint32_t(b.height)) * line + uint64_t(std::max(b.padY, 0));
    return b.received >= image;
}

void check(const BufferFacts &b, const Geometry &camera, const Arrival &a) {
    if (a.imageSize != b.received) fail("an image size other than the bytes received");
    if (a.timestamp != b.timestamp) fail("a time stamp not the leader's");
    bool multipart = b.payloadType == ARV_BUFFER_PAYLOAD_TYPE_MULTIPART;
    bool cut = b.image && !multipart && !holdsLeadersImage(b);
    if (b.status == ARV_BUFFER_STATUS_CLEARED && a.status != ePvErrDataLost)
        fail("a buffer handed back untouched not told as a frame that failed");
    if (a.status == ePvErrCancelled && b.status != ARV_BUFFER_STATUS_ABORTED)
        fail("a frame told as cancelled that the stream did not abort");
    if (a.status == ePvErrSuccess) {
        if (b.status != ARV_BUFFER_STATUS_SUCCESS || cut) fail("a failed frame with status 0");
        if (b.image && (a.width != uint32_t(b.width) || a.height != uint32_t(b.height)))
            fail("a whole frame without its leader's geometry");
        if (!b.image && a.width != 0) fail("a geometry no leader gave");
    } else if (a.status == ePvErrDataMissing || a.status == ePvErrBufferTooSmall) {
        // A frame that arrived in part is the frame the camera was set to send.
        if (a.width != camera.width || a.height != camera.height || a.x != camera.x ||
            a.y != camera.y)
            fail("a frame in part without the camera's geometry");
    } else if (a.width != 0 || a.height != 0) {
        fail("a frame that never came with a geometry");
    }
    if (cut && a.status != ePvErrDataMissing) fail("a frame cut short not told as data missing");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader r{data, size};
    Geometry camera;
    if (!geometryOf(r, &camera)) return 0;
    FrameIds ids;
    uint32_t last = 0;
    BufferFacts b;
    while (bufferOf(r, &b)) {
        Arrival a = describe(b, camera);
        check(b, camera, a);
        // Counts other than 0 only rise: a count that would not is another
        // frame's.
        uint32_t count = ids.countOf(b.frameId);
        if (b.frameId == 0 && count != 0) fail("a frame count for a frame without an id");
        if (count != 0 && count <= last) fail("a frame count that steps back");
        if (count != 0) last = count;
        Arrival copy = a;
        copy.frameCount = count;
        tPvFrame frame;
        std::memset(&frame, 0xA5, sizeof frame);
        fillDescriptor(&frame, copy);
        if (frame.Status != a.status || frame.Width != a.width || frame.FrameCount != count ||
            (uint64_t(frame.TimestampHi) << 32 | frame.TimestampLo) != a.timestamp)
            fail("a descriptor not as described");
    }
    return 0;
}
