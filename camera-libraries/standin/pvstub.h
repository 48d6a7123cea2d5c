// The stand-in camera library: a scriptable library of our own with every
// operation of the camera library interface (interfaces/camera/pvapi.h), built as a
// shared object in place of the vendor's. This header is the side that tests
// drive: what the library reports, what it fails, and the log of every call.
#pragma once

#include "camera/pvapi.h"

#include <cstdint>
#include <string>
#include <vector>

#ifdef _WIN32
#ifdef PVSTUB_BUILD
#define PVSTUB_API __declspec(dllexport)
#else
#define PVSTUB_API __declspec(dllimport)
#endif
#else
#define PVSTUB_API __attribute__((visibility("default")))
#endif

namespace pvstub {

struct Attribute {
    std::string name;
    uint32_t datatype = ePvDatatypeUint32;
    std::string category = "/Controls";
    bool nullCategory = false; // a library breaking its promise: Category is null
    std::string text;          // value of a string or enumeration attribute
    uint32_t uint = 0;         // value of an unsigned 32-bit attribute
    float real = 0;            // value of a 32-bit float attribute
    int64_t wide = 0;          // value of a signed 64-bit attribute
    // The range of a signed 64-bit attribute: a write outside it gives ePvErrOutOfRange.
    int64_t wideMin = INT64_MIN, wideMax = INT64_MAX;
};

// The attributes every camera starts with: Width 64, Height 48, PixelFormat
// "Mono16", TotalBytesPerFrame (kept at Width x Height x bytes per pixel when
// those are written), PacketSize, AcquisitionMode, FrameStartTriggerMode, the
// commands AcquisitionStart and AcquisitionStop, and StatFramesCompleted in "/Stats".
PVSTUB_API std::vector<Attribute> defaultAttributes();

struct Camera {
    std::string address = "10.0.0.1"; // what PvCameraOpenByAddr matches
    std::vector<Attribute> attributes = defaultAttributes();
};

// Forget everything: cameras, scripts, listings, the log; wait for and end
// every thread of the library. The library starts initialised-able, version 1.4.
PVSTUB_API void reset();

// Cameras that can be opened; returns the camera's index.
PVSTUB_API int addCamera(const Camera &camera);
// Change or add an attribute of camera `index` (matched by name). Setting
// Width, Height or PixelFormat recomputes TotalBytesPerFrame, as a write
// through the library does; set TotalBytesPerFrame afterwards to break that.
PVSTUB_API void setAttribute(int index, const Attribute &attribute);
PVSTUB_API Attribute attribute(int index, const std::string &name); // current value
// The names PvAttrList hands back; by default the names of the attributes in table order.
PVSTUB_API void setAttributeNames(int index, const std::vector<std::string> &names);

// Results. `op` is the operation's name ("PvAttrInfo", "PvCaptureQueueFrame", ...).
// nth == 0: every call of op returns code; nth == k: only the k-th call since
// reset (1-based). A scripted failure does nothing but log and return the code.
// A code of 0 lifts the script for that nth (nth 0: every script of op).
PVSTUB_API void failOp(const std::string &op, tPvErr code, int nth = 0);
// Queue or wait ("PvCaptureQueueFrame", "PvCaptureWaitForFrameDone") of the frame
// whose first context word is `index` returns code; code 0 lifts it. A frame
// whose queue call failed, scripted or not, counts as never queued.
PVSTUB_API void failFrame(const std::string &op, uint32_t index, tPvErr code);

PVSTUB_API void setVersion(uint32_t major, uint32_t minor);

// Discovery. The k-th camera-count query returns counts[k-1], later ones the
// last value; with no counts set, the number of listed cameras.
PVSTUB_API void setCameraCounts(const std::vector<uint32_t> &counts);
PVSTUB_API void setReachable(const std::vector<tPvCameraInfoEx> &entries);
PVSTUB_API void setUnreachable(const std::vector<tPvCameraInfoEx> &entries);
// A library breaking its promise: each list operation reports `extra` more
// entries than it filled (it never writes past the capacity it was given).
PVSTUB_API void setListOverreport(uint32_t extra);
PVSTUB_API void setIpSettings(uint32_t uniqueId, const tPvIpSettings &settings,
                              tPvErr result = ePvErrSuccess);
// A convenient entry: the texts are cut to 31 characters.
PVSTUB_API tPvCameraInfoEx entry(uint32_t uniqueId, const std::string &serial,
                                 const std::string &name);

// Frames. Queued frames complete in queue order on a thread of the library's
// own while the capture is started and the camera streams (from its command
// "AcquisitionStart" to "AcquisitionStop"): the library writes patternByte(count, k)
// into byte k of the buffer for k below min(ImageBufferSize, TotalBytesPerFrame),
// fills Status, ImageSize, Width, Height, RegionX/Y, Format, BitDepth,
// BayerPattern, FrameCount (1, 2, ... per camera) and the time stamp halves,
// then calls the callback.
PVSTUB_API uint8_t patternByte(uint32_t frameCount, size_t offset); // never 0
// For benchmarks: frames written as fast as memory takes them, as a network
// card's DMA writes a frame: every byte of it patternByte(count, 0), in one
// pass of stores that bypass the caches, so that what a run costs beyond the
// memory traffic is the caller's. Off (the pattern) until set, and again
// after reset().
PVSTUB_API void fastFrames(bool on);
// While held, queued frames do not complete.
PVSTUB_API void holdFrames(bool hold);
// Unplug camera `index` now, or once `frames` more frames have completed: every
// queued frame completes with Status ePvErrUnplugged, waits return ePvErrUnplugged,
// and every later operation on its handle returns ePvErrUnplugged.
PVSTUB_API void unplug(int index);
PVSTUB_API void unplugAfterFrames(int index, uint32_t frames);

// The log: one line per call, "Op(arg,arg,...)", handles as "#n" (the n-th
// successful open since reset), addresses dotted, frames by their first
// context word, floats with %.9g, texts as given. The arguments per operation:
//   PvVersion()  PvInitialize()  PvUnInitialize()  PvCameraCount()
//   PvCameraListEx(capacity,size)  PvCameraListUnreachableEx(+offset,capacity,size)
//     (offset: entries from the start of the last PvCameraListEx buffer)
//   PvCameraIpSettingsGet(uniqueId)  PvCameraOpenByAddr(address,access)
//   PvCameraClose(#n)  PvCaptureAdjustPacketSize(#n,max)  PvAttrInfo(#n,name)
//   PvAttrList(#n)  PvAttrStringGet(#n,name,size)  PvAttrEnumGet(#n,name,size)
//   PvAttrStringSet(#n,name,value)  PvAttrEnumSet(#n,name,value)
//   PvAttrUint32Get(#n,name)  PvAttrUint32Set(#n,name,value)
//   PvAttrFloat32Get(#n,name)  PvAttrFloat32Set(#n,name,value)
//   PvAttrInt64Get(#n,name)  PvAttrInt64Set(#n,name,value)  PvCommandRun(#n,name)
//   PvCaptureStart(#n)  PvCaptureEnd(#n)  PvCaptureQueueClear(#n)
//   PvCaptureQueueFrame(#n,index)  PvCaptureWaitForFrameDone(#n,index,timeout)
PVSTUB_API std::vector<std::string> calls();
PVSTUB_API std::vector<std::string> calls(const std::string &op); // only that op's lines
PVSTUB_API int count(const std::string &op);
PVSTUB_API void clearCalls();

// State, for checks that nothing is left behind.
PVSTUB_API int openCameras();
PVSTUB_API int queuedFrames(); // frames queued and neither completed nor cleared
PVSTUB_API int liveThreads();  // frame threads of the library now running
PVSTUB_API bool initialized();

} // namespace pvstub
