// QORA_ACQUIRE: N frames from an open camera, written by the camera library
// straight into a W x H x N host array of 16-bit integers, with one frame
// information record per frame when a third argument is given.
#include "camera/pvapi.h"
#include "cameras/pool.h"
#include "host/report.h"
#include "module/module.h"
#include "module/platform.h"

#include <cstddef>
#include <cstdint>

static constexpr uint32_t kBatchFrames = 100; // frames queued at a time

// One record per frame, laid out as the host lays out the tag table below.
struct FrameRecord {
    IDL_LONG status;
    IDL_ULONG width;
    IDL_ULONG height;
    IDL_ULONG regionX;
    IDL_ULONG regionY;
    IDL_LONG format;
    IDL_ULONG bitDepth;
    IDL_LONG bayerPattern;
    IDL_ULONG frameCount;
    IDL_ULONG timestampLo;
    IDL_ULONG timestampHi;
};
static_assert(sizeof(FrameRecord) == 44, "frame information record");

#define TAG(name, type)                                                                            \
    { name, nullptr, reinterpret_cast<void *>(intptr_t(type)), 0 }
static IDL_STRUCT_TAG_DEF frameTags[] = {
    TAG("STATUS", IDL_TYP_LONG),       // descriptor's status
    TAG("WIDTH", IDL_TYP_ULONG),       // width
    TAG("HEIGHT", IDL_TYP_ULONG),      // height
    TAG("REGIONX", IDL_TYP_ULONG),     // region x
    TAG("REGIONY", IDL_TYP_ULONG),     // region y
    TAG("FORMAT", IDL_TYP_LONG),       // pixel format
    TAG("BITDEPTH", IDL_TYP_ULONG),    // bit depth
    TAG("BAYERPATTERN", IDL_TYP_LONG), // Bayer pattern
    TAG("FRAMECOUNT", IDL_TYP_ULONG),  // frame count
    TAG("TIMESTAMPLO", IDL_TYP_ULONG), // time stamp, low half
    TAG("TIMESTAMPHI", IDL_TYP_ULONG), // time stamp, high half
    {nullptr, nullptr, nullptr, 0},
};
#undef TAG

// Handed to the library with every frame; the routine waits instead.
static void PVDECL frameDone(tPvFrame *) {}

static void copyRecord(FrameRecord *record, const tPvFrame &frame) {
    record->status = frame.Status;
    record->width = frame.Width;
    record->height = frame.Height;
    record->regionX = frame.RegionX;
    record->regionY = frame.RegionY;
    record->format = IDL_LONG(frame.Format);
    record->bitDepth = frame.BitDepth;
    record->bayerPattern = IDL_LONG(frame.BayerPattern);
    record->frameCount = frame.FrameCount;
    record->timestampLo = frame.TimestampLo;
    record->timestampHi = frame.TimestampHi;
}

// Continuous acquisition at a fixed rate. Failures are reported and passed
// over. Returns whether frames may be queued: not when "AcquisitionStart"
// failed and the capture could not be ended either, as the camera then sends
// no frame and a wait for one would never return.
static bool startCapture(tPvHandle camera) {
    char msg[kLongMessage];
    tPvErr err = PvAttrEnumSet(camera, "AcquisitionMode", "Continuous");
    if (err != ePvErrSuccess)
        reportInfof(msg, sizeof msg, "AcquisitionMode->continuous error %d", err);
    reportInfo("AcquisitionMode set to continuous done");

    err = PvAttrEnumSet(camera, "FrameStartTriggerMode", "FixedRate");
    if (err != ePvErrSuccess)
        reportInfof(msg, sizeof msg, "FrameStartTriggerMode->fixedrate error %d", err);
    else
        reportInfo("TriggerMode set to fixedrate");

    err = PvCaptureStart(camera);
    if (err != ePvErrSuccess) reportInfof(msg, sizeof msg, "PvCaptureStart error %d", err);
    reportInfo("PvCaptureStart done");

    bool mayQueue = true;
    err = PvCommandRun(camera, "AcquisitionStart");
    if (err != ePvErrSuccess) {
        reportInfof(msg, sizeof msg, "AcquisitionStart error %d", err);
        mayQueue = PvCaptureEnd(camera) == ePvErrSuccess;
    }
    reportInfo("AcquisitionStart done");
    return mayQueue;
}

// Queues the frames in batches, waiting once per batch for its last frame.
// A batch follows only when the last queue call and the wait of the one
// before it succeeded, so at most one batch is queued at a time.
static void captureLoop(tPvHandle camera, tPvFrame *frames, uint32_t n) {
    uint32_t j = 0;
    bool more = true;
    while (j < n && more) {
        for (uint32_t batch = 0; batch < kBatchFrames && j < n; batch++, j++)
            more = PvCaptureQueueFrame(camera, &frames[j], frameDone) == ePvErrSuccess;
        // A frame whose queue call failed is not waited for: the loop ends anyway.
        if (more && PvCaptureWaitForFrameDone(camera, &frames[j - 1], PVINFINITE) != ePvErrSuccess)
            more = false;
    }
}

// Afterwards the library holds no frame and writes into no buffer.
static void stopCapture(tPvHandle camera) {
    char msg[kLongMessage];
    tPvErr err = PvCommandRun(camera, "AcquisitionStop");
    if (err != ePvErrSuccess) reportInfof(msg, sizeof msg, "AcquisitionStop error %d", err);
    reportInfo("AcquisitionStop done");

    err = PvCaptureEnd(camera);
    if (err != ePvErrSuccess) reportInfof(msg, sizeof msg, "PvCaptureEnd error %d", err);
    reportInfo("CaptureEnd done");

    err = PvCaptureQueueClear(camera);
    if (err != ePvErrSuccess) reportInfof(msg, sizeof msg, "PvCaptureQueueClear error %d", err);
    reportInfo("CaptureQueueClear done");
}

IDL_VPTR qoraAcquire(int argc, IDL_VPTR argv[], char *) {
    char msg[kLongMessage];
    const char *name = IDL_VarGetString(argv[0]);
    IDL_LONG count = IDL_LongScalar(argv[1]);
    tPvHandle camera = poolFind(name);
    if (!camera) return IDL_GettmpLong(-1);
    uint32_t n = uint32_t(count);

    uint32_t width = 0, height = 0;
    tPvErr err = PvAttrUint32Get(camera, "Width", &width);
    if (err == ePvErrSuccess) err = PvAttrUint32Get(camera, "Height", &height);
    if (err != ePvErrSuccess) // the number is 1, not the error: scripts may match the text
        reportInfof(msg, sizeof msg, "Get width/height error %d", 1);
    else
        reportInfof(msg, sizeof msg, "Get width/height done = [%d:%d]", int(width), int(height));

    IDL_MEMINT dims[3] = {IDL_MEMINT(width), IDL_MEMINT(height), IDL_MEMINT(count)};
    IDL_VPTR image = nullptr;
    UCHAR *pixels = reinterpret_cast<UCHAR *>(
        IDL_MakeTempArray(IDL_TYP_INT, 3, dims, IDL_ARR_INI_ZERO, &image));
    if (!pixels) blockError("Cannot allocate array");
    if (count < 1) return image; // no frame to capture

    uint32_t frameBytes = 0;
    err = PvAttrUint32Get(camera, "TotalBytesPerFrame", &frameBytes);
    bool haveFrameBytes = err == ePvErrSuccess;
    if (!haveFrameBytes)
        reportInfof(msg, sizeof msg, "Get totalbytesperframe error %d", err);
    else
        reportInfof(msg, sizeof msg, "Get totalbytesperframe done. %d", int(frameBytes));
    // Frames lie back to back from the array's start, TotalBytesPerFrame
    // apart; they are queued only when none is larger than a W x H slice of
    // 16-bit pixels, so that all of them lie inside the array.
    bool canQueue = haveFrameBytes && frameBytes > 0 &&
                    uint64_t(frameBytes) <= uint64_t(width) * uint64_t(height) * 2;

    // Every host value that can fail is made before the capture starts, so
    // that no abandoned call leaves frames queued or the table held.
    IDL_VPTR recordArray = nullptr;
    FrameRecord *records = nullptr;
    if (argc > 2) {
        IDL_StructDefPtr definition = IDL_MakeStruct(nullptr, frameTags);
        records = reinterpret_cast<FrameRecord *>(
            IDL_MakeTempStructVector(definition, IDL_MEMINT(count), &recordArray, /* zero */ 1));
    }

    size_t tableBytes = 0;
    tPvFrame *frames = nullptr;
    if (!__builtin_mul_overflow(size_t(n), sizeof(tPvFrame), &tableBytes))
        frames = static_cast<tPvFrame *>(heapCalloc(tableBytes));
    if (!frames) blockError("Cannot allocate array");
    for (uint32_t i = 0; i < n && canQueue; i++) {
        frames[i].ImageBuffer = pixels + size_t(i) * frameBytes;
        frames[i].ImageBufferSize = frameBytes;
        frames[i].Context[0] = reinterpret_cast<void *>(uintptr_t(i));
    }
    // The text ends in a newline of its own, which scripts may count on.
    reportInfof(msg, sizeof msg, "Allocated %u frames of %lu bytes each\n", n,
                static_cast<unsigned long>(frameBytes));

    bool mayQueue = startCapture(camera);
    if (canQueue && mayQueue) captureLoop(camera, frames, n);
    stopCapture(camera);

    // The queue is clear: the descriptors are ours to read.
    if (records)
        for (uint32_t i = 0; i < n; i++)
            copyRecord(&records[i], frames[i]);
    heapFree(frames);
    if (recordArray) IDL_VarCopy(recordArray, argv[2]);
    return image;
}
