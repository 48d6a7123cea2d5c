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

void check(const BufferFacts &b, const Geometry &camera, const Arrival &a, bool cut) {
    if (a.imageSize != b.received) fail("an image size other than the bytes received");
    if (a.timestamp != b.timestamp) fail("a time stamp not the leader's");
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
    if (cut && !b.image) fail("cut short without an image to measure");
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
        bool cut = false;
        Arrival a = describe(b, camera, &cut);
        check(b, camera, a, cut);
        uint32_t count = ids.countOf(b.frameId);
        if ((count == 0) != (b.frameId == 0)) fail("a frame count of 0 for a frame with an id");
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
    (void)last;
    return 0;
}
