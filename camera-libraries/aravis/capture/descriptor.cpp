// A finished Aravis buffer translated into the frame descriptor's fields.
#include "descriptor.h"

#include <arv.h>

#include <algorithm>

namespace pvaravis {

namespace {

// What chunk data may add to a payload beyond twice its image.
constexpr uint64_t kChunkSlack = 1u << 20;

// Frame formats of the descriptor, and Bayer patterns (RGGB 0, GBRG 1,
// GRBG 2, BGGR 3).
enum : uint32_t {
    kMono8 = 0,
    kMono16 = 1,
    kBayer8 = 2,
    kBayer16 = 3,
    kRgb24 = 4,
    kRgb48 = 5,
    kYuv411 = 6,
    kYuv422 = 7,
    kYuv444 = 8,
    kBgr24 = 9,
    kRgba32 = 10,
    kBgra32 = 11,
    kMono12Packed = 12,
    kBayer12Packed = 13,
};

struct FormatRow {
    ArvPixelFormat pixelFormat;
    uint32_t format;
    uint32_t bitDepth; // significant bits per pixel or channel
    uint32_t bayer;
};

const FormatRow kFormats[] = {
    {ARV_PIXEL_FORMAT_MONO_8, kMono8, 8, 0},
    {ARV_PIXEL_FORMAT_MONO_10, kMono16, 10, 0},
    {ARV_PIXEL_FORMAT_MONO_12, kMono16, 12, 0},
    {ARV_PIXEL_FORMAT_MONO_14, kMono16, 14, 0},
    {ARV_PIXEL_FORMAT_MONO_16, kMono16, 16, 0},
    {ARV_PIXEL_FORMAT_BAYER_RG_8, kBayer8, 8, 0},
    {ARV_PIXEL_FORMAT_BAYER_GB_8, kBayer8, 8, 1},
    {ARV_PIXEL_FORMAT_BAYER_GR_8, kBayer8, 8, 2},
    {ARV_PIXEL_FORMAT_BAYER_BG_8, kBayer8, 8, 3},
    {ARV_PIXEL_FORMAT_BAYER_RG_10, kBayer16, 10, 0},
    {ARV_PIXEL_FORMAT_BAYER_GB_10, kBayer16, 10, 1},
    {ARV_PIXEL_FORMAT_BAYER_GR_10, kBayer16, 10, 2},
    {ARV_PIXEL_FORMAT_BAYER_BG_10, kBayer16, 10, 3},
    {ARV_PIXEL_FORMAT_BAYER_RG_12, kBayer16, 12, 0},
    {ARV_PIXEL_FORMAT_BAYER_GB_12, kBayer16, 12, 1},
    {ARV_PIXEL_FORMAT_BAYER_GR_12, kBayer16, 12, 2},
    {ARV_PIXEL_FORMAT_BAYER_BG_12, kBayer16, 12, 3},
    {ARV_PIXEL_FORMAT_BAYER_RG_16, kBayer16, 16, 0},
    {ARV_PIXEL_FORMAT_BAYER_GB_16, kBayer16, 16, 1},
    {ARV_PIXEL_FORMAT_BAYER_GR_16, kBayer16, 16, 2},
    {ARV_PIXEL_FORMAT_BAYER_BG_16, kBayer16, 16, 3},
    {ARV_PIXEL_FORMAT_RGB_8_PACKED, kRgb24, 8, 0},
    {static_cast<ArvPixelFormat>(0x02300033u), kRgb48, 16, 0}, // RGB16
    {ARV_PIXEL_FORMAT_YUV_411_PACKED, kYuv411, 8, 0},
    {ARV_PIXEL_FORMAT_YUV_422_PACKED, kYuv422, 8, 0},
    {ARV_PIXEL_FORMAT_YUV_444_PACKED, kYuv444, 8, 0},
    {ARV_PIXEL_FORMAT_BGR_8_PACKED, kBgr24, 8, 0},
    {ARV_PIXEL_FORMAT_RGBA_8_PACKED, kRgba32, 8, 0},
    {ARV_PIXEL_FORMAT_BGRA_8_PACKED, kBgra32, 8, 0},
    {ARV_PIXEL_FORMAT_MONO_12_PACKED, kMono12Packed, 12, 0},
    {ARV_PIXEL_FORMAT_BAYER_RG_12_PACKED, kBayer12Packed, 12, 0},
    {ARV_PIXEL_FORMAT_BAYER_GB_12_PACKED, kBayer12Packed, 12, 1},
    {ARV_PIXEL_FORMAT_BAYER_GR_12_PACKED, kBayer12Packed, 12, 2},
    {ARV_PIXEL_FORMAT_BAYER_BG_12_PACKED, kBayer12Packed, 12, 3},
};

tPvErr statusOf(uint32_t status) {
    switch (status) {
    case ARV_BUFFER_STATUS_SUCCESS:
        return ePvErrSuccess;
    case ARV_BUFFER_STATUS_ABORTED: // only as the library stops the stream
        return ePvErrCancelled;
    case ARV_BUFFER_STATUS_TIMEOUT:
    case ARV_BUFFER_STATUS_MISSING_PACKETS:
    case ARV_BUFFER_STATUS_WRONG_PACKET_ID:
        return ePvErrDataMissing;
    case ARV_BUFFER_STATUS_SIZE_MISMATCH:
        return ePvErrBufferTooSmall;
    default:
        return ePvErrDataLost;
    }
}

// Whether Aravis hands out the geometry and format of the buffer's first
// part: only for a complete frame whose payload holds an image there. It
// asserts (a GLib critical on the console) on any other, incomplete frames
// included, whose leader still told the part's type.
bool holdsImage(ArvBuffer *buffer) {
    if (arv_buffer_get_status(buffer) != ARV_BUFFER_STATUS_SUCCESS) return false;
    ArvBufferPayloadType type = arv_buffer_get_payload_type(buffer);
    if (type != ARV_BUFFER_PAYLOAD_TYPE_IMAGE &&
        type != ARV_BUFFER_PAYLOAD_TYPE_EXTENDED_CHUNK_DATA &&
        type != ARV_BUFFER_PAYLOAD_TYPE_MULTIPART)
        return false;
    return arv_buffer_get_n_parts(buffer) > 0 &&
           arv_buffer_get_part_data_type(buffer, 0) == ARV_BUFFER_PART_DATA_TYPE_2D_IMAGE;
}

void setFormat(Arrival *a, uint32_t f) {
    a->format = f; // a format without a code of its own keeps its number
    a->bitDepth = ARV_PIXEL_FORMAT_BIT_PER_PIXEL(f);
    for (const FormatRow &row : kFormats)
        if (row.pixelFormat == f) {
            a->format = row.format;
            a->bitDepth = row.bitDepth;
            a->bayer = row.bayer;
        }
}

// Aravis counts a frame complete once each of its packets came, whatever
// their lengths: a packet cut short leaves stale bytes in the caller's image.
// The bytes it received (the sum of the packets' data) must hold at least
// the image the leader announced: its lines of whole bytes with their
// padding. Multipart frames are left to Aravis.
bool cutShort(const BufferFacts &b, uint32_t width, uint32_t height) {
    if (b.payloadType == ARV_BUFFER_PAYLOAD_TYPE_MULTIPART) return false;
    uint64_t bits = ARV_PIXEL_FORMAT_BIT_PER_PIXEL(b.pixelFormat);
    uint64_t line = uint64_t(width) * bits / 8 + uint64_t(std::max(b.padX, 0));
    return b.received < uint64_t(height) * line + uint64_t(std::max(b.padY, 0));
}

} // namespace

uint64_t imageBytes(const Geometry &g) {
    uint64_t bits = ARV_PIXEL_FORMAT_BIT_PER_PIXEL(g.pixelFormat);
    return uint64_t(g.height) * ((uint64_t(g.width) * bits + 7) / 8);
}

bool payloadAgrees(const Geometry &g, bool chunks) {
    uint64_t bits = ARV_PIXEL_FORMAT_BIT_PER_PIXEL(g.pixelFormat);
    uint64_t image = imageBytes(g);
    if (image == 0 || g.payload == 0) return true;
    if (g.payload * 8 < uint64_t(g.width) * g.height * bits) return false;
    // Chunk data rarely outweighs the image: a payload far beyond it is not
    // taken for chunks.
    return g.payload <= (chunks ? 2 * image + kChunkSlack : image);
}

BufferFacts factsOf(ArvBuffer *buffer) {
    BufferFacts b;
    b.status = static_cast<uint32_t>(arv_buffer_get_status(buffer));
    b.payloadType = static_cast<uint32_t>(arv_buffer_get_payload_type(buffer));
    b.frameId = arv_buffer_get_frame_id(buffer);
    b.timestamp = arv_buffer_get_timestamp(buffer);
    arv_buffer_get_data(buffer, &b.received);
    b.image = holdsImage(buffer);
    if (!b.image) return b;
    gint x = 0, y = 0, w = 0, h = 0, padX = 0, padY = 0;
    arv_buffer_get_part_region(buffer, 0, &x, &y, &w, &h);
    arv_buffer_get_part_padding(buffer, 0, &padX, &padY);
    b.x = x;
    b.y = y;
    b.width = w;
    b.height = h;
    b.padX = padX;
    b.padY = padY;
    b.pixelFormat = static_cast<uint32_t>(arv_buffer_get_part_pixel_format(buffer, 0));
    return b;
}

uint32_t FrameIds::countOf(uint64_t id) {
    if (id == 0) return 0;
    if (id <= 0xFFFF && last != 0 && id < last && last - id > 0x8000) base += 0xFFFF;
    if (id <= 0xFFFF) last = id;
    auto count = static_cast<uint32_t>(base + id);
    if (count <= lastCount) return 0;
    lastCount = count;
    return count;
}

Arrival describe(const BufferFacts &b, const Geometry &camera) {
    Arrival a;
    a.status = statusOf(b.status);
    a.imageSize = static_cast<uint32_t>(std::min<size_t>(b.received, 0xFFFFFFFFu));
    a.timestamp = b.timestamp;
    if (b.image && a.status == ePvErrSuccess) {
        a.x = static_cast<uint32_t>(b.x);
        a.y = static_cast<uint32_t>(b.y);
        a.width = static_cast<uint32_t>(b.width);
        a.height = static_cast<uint32_t>(b.height);
        setFormat(&a, b.pixelFormat);
        // Aravis reads the leader whatever its length, so the geometry of a
        // frame cut short may be stale bytes: it gets the camera's own, as
        // any frame that arrived in part.
        if (!cutShort(b, a.width, a.height)) return a;
        a = Arrival{ePvErrDataMissing, a.imageSize};
        a.timestamp = b.timestamp;
    }
    // A frame that arrived in part is the frame the camera was set to send:
    // it keeps that geometry, so that it is told apart from a frame that
    // never came (width 0).
    if (a.status == ePvErrDataMissing || a.status == ePvErrBufferTooSmall) {
        a.width = camera.width;
        a.height = camera.height;
        a.x = camera.x;
        a.y = camera.y;
        if (camera.pixelFormat != 0) setFormat(&a, camera.pixelFormat);
    }
    return a;
}

void fillDescriptor(tPvFrame *f, const Arrival &a) {
    f->Status = a.status;
    f->ImageSize = a.imageSize;
    f->AncillarySize = 0;
    f->Width = a.width;
    f->Height = a.height;
    f->RegionX = a.x;
    f->RegionY = a.y;
    f->Format = a.format;
    f->BitDepth = a.bitDepth;
    f->BayerPattern = a.bayer;
    f->FrameCount = a.frameCount;
    f->TimestampLo = static_cast<uint32_t>(a.timestamp);
    f->TimestampHi = static_cast<uint32_t>(a.timestamp >> 32);
}

} // namespace pvaravis
