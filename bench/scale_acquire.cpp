// scale_acquire: one QORA_ACQUIRE of many frames from a GigE Vision camera,
// through the module with the Aravis camera library in the stand-in host, for
// tools/scale-bench.sh. Prints what the call took: the array and records it
// returned, the frames that arrived, the frames missing, the frame rate, the
// time, and the process's peak resident memory against the array plus the
// records.
//
//   scale_acquire ADDRESS WIDTH HEIGHT RATE PACKET FRAMES
//
// Exit status 0 when the call returned its array and records, 1 when not,
// 2 when the session could not start.
#include "frames.h"
#include "idlhost.h"
#include "resident.h"
#include "session.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr size_t kRecordBytes = 44; // one frame information record

bool run(const char *routine, const std::vector<IDL_VPTR> &args, IDL_VPTR *value = nullptr) {
    idlhost::Outcome out = idlhost::call(routine, args);
    if (out.abandoned || !out.found) {
        std::fprintf(stderr, "scale_acquire: %s: %s\n", routine, out.error.c_str());
        return false;
    }
    if (value)
        *value = out.value;
    else if (out.value)
        idlhost::release(out.value);
    return true;
}

bool setUint(IDL_VPTR cam, const char *name, unsigned long v) {
    return run("QORA_SET_ATTRIBUTE",
               {cam, idlhost::stringVar(name), idlhost::ulongVar(IDL_ULONG(v))});
}

// The system's count of UDP datagrams dropped because a socket's receive
// buffer was full (/proc/net/snmp, per network namespace), -1 when unknown.
long long udpBufferDrops() {
    std::ifstream snmp("/proc/net/snmp");
    std::string names, values;
    while (std::getline(snmp, names))
        if (names.rfind("Udp:", 0) == 0 && std::getline(snmp, values)) {
            std::istringstream n(names), v(values);
            std::string name, value;
            while (n >> name && v >> value)
                if (name == "RcvbufErrors") return std::strtoll(value.c_str(), nullptr, 10);
        }
    return -1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: scale_acquire ADDRESS WIDTH HEIGHT RATE PACKET FRAMES\n");
        return 2;
    }
    const char *address = argv[1];
    unsigned long width = std::strtoul(argv[2], nullptr, 10);
    unsigned long height = std::strtoul(argv[3], nullptr, 10);
    double rate = std::strtod(argv[4], nullptr);
    unsigned long packet = std::strtoul(argv[5], nullptr, 10);
    long frames = std::strtol(argv[6], nullptr, 10);
    if (width == 0 || height == 0 || !(rate > 0) || packet == 0 || frames < 1) {
        std::fprintf(stderr, "scale_acquire: sizes, rate, packet and frames must be positive\n");
        return 2;
    }

    if (!prorun::startSession("scale_acquire", SCALE_MODULE_PATH, SCALE_CAMERA_LIBRARY, std::cerr))
        return 2;
    idlhost::setEcho(false);
    IDL_VPTR cam = idlhost::stringVar(address);
    if (!run("QORA_OPEN", {cam}) || !setUint(cam, "Width", width) ||
        !setUint(cam, "Height", height) || !setUint(cam, "PacketSize", packet) ||
        !run("QORA_SET_ATTRIBUTE",
             {cam, idlhost::stringVar("AcquisitionFrameRate"), idlhost::floatVar(float(rate))}))
        return 1;

    const double array = double(width) * double(height) * 2 * double(frames);
    const double records = double(kRecordBytes) * double(frames);
    long before = statusKb("VmRSS");
    long long drops = udpBufferDrops();
    IDL_VPTR info = idlhost::undefinedVar();
    IDL_VPTR image = nullptr;
    auto t0 = std::chrono::steady_clock::now();
    bool ok = run("QORA_ACQUIRE", {cam, idlhost::longVar(IDL_LONG(frames)), info}, &image);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long peak = statusKb("VmHWM");
    if (drops >= 0) drops = udpBufferDrops() - drops;
    if (!ok || !image || !(image->flags & IDL_V_ARR) || info->type != IDL_TYP_STRUCT) {
        std::fprintf(stderr, "scale_acquire: QORA_ACQUIRE gave no array and records\n");
        return 1;
    }

    std::vector<demo::Record> list;
    for (long i = 0; i < frames; i++)
        list.push_back(
            demo::Record{idlhost::field<IDL_LONG>(info, size_t(i), "STATUS"),
                         idlhost::field<IDL_ULONG>(info, size_t(i), "WIDTH"),
                         idlhost::field<IDL_ULONG>(info, size_t(i), "FRAMECOUNT"),
                         uint64_t(idlhost::field<IDL_ULONG>(info, size_t(i), "TIMESTAMPHI")) << 32 |
                             idlhost::field<IDL_ULONG>(info, size_t(i), "TIMESTAMPLO")});
    demo::Summary s = demo::summarize(list, 1e9);
    // The last frame's slice holds something: the frames reached the end of the array.
    const UCHAR *last =
        image->value.arr->data + size_t(image->value.arr->arr_len) - size_t(width) * height * 2;
    bool lastWritten = false;
    for (size_t k = 0; k < size_t(width) * height * 2 && !lastWritten; k++)
        lastWritten = last[k] != 0;

    const double gib = 1024.0 * 1024.0 * 1024.0;
    std::printf("Frames asked: %ld of %lu x %lu pixels, 16 bits\n", frames, width, height);
    std::printf("Array: %.0f bytes (%.3f GiB); records: %.0f bytes\n", array, array / gib, records);
    std::printf("Frames whole: %zu (STATUS 0, WIDTH not 0), arrived incomplete: %zu (STATUS not "
                "0, WIDTH not 0), never captured: %zu (WIDTH 0)\n",
                s.whole, s.incomplete, s.neverCaptured);
    std::printf("Frames missing from the frame counts: %llu\n",
                static_cast<unsigned long long>(s.missing));
    std::printf("Frames missing where a batch of 100 begins: %llu\n",
                static_cast<unsigned long long>(demo::missingAtBatchStarts(list)));
    std::printf("Frame rate from the time stamps: %.2f frames per second\n", s.rate);
    std::printf("Last frame written: %s\n", lastWritten ? "yes" : "no");
    std::printf("UDP datagrams dropped for a full receive buffer meanwhile: %lld\n", drops);
    std::printf("Time of the call: %.2f s\n", seconds);
    std::printf("Resident before the call: %.1f MiB\n", double(before) / 1024.0);
    std::printf("Peak resident: %.3f GiB (%ld kB)\n", double(peak) * 1024.0 / gib, peak);
    std::printf("Peak resident / (array + records): %.4f (goal <= 1.01)\n",
                double(peak) * 1024.0 / (array + records));

    idlhost::release(image);
    run("QORA_CLOSE", {cam});
    prorun::endSession();
    return 0;
}
