// A long session through the stand-in host: 1,000 cycles of open, set, get,
// acquire 10 frames with records, close and a listing. Afterwards the host
// holds no temporary but those it still has to hand out, the heap is where it
// was after the first cycle, and the camera library holds no queued frame, no
// open camera and no thread it did not start with.
#include "session.h"
#include "acquisition_lines.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SOAK_SANITIZED 1
#endif
#endif

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>
#endif
#ifdef SOAK_SANITIZED
// The sanitizer allocator's count of bytes allocated and not yet freed.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

#ifndef _WIN32
// The listing waits for a first camera with usleep, bound when the module is
// loaded; this definition in the executable comes first. A camera is listed
// from the start, so no cycle should wait at all: counted here.
namespace {
int gWaits = 0;
}
extern "C" int usleep(useconds_t) {
    gWaits++;
    return 0;
}
#endif

namespace {

using Lines = std::vector<std::string>;

constexpr int kCycles = 1000;
constexpr IDL_LONG kFrames = 10;
const char *const kAddress = "10.0.0.1";
// Heap growth allowed over the cycles after the first: far below one byte a
// cycle per allocation a cycle makes.
constexpr long kHeapSlack = 16 * 1024;

#if !defined(_WIN32) && !defined(SOAK_SANITIZED)
// One malloc arena for every thread, so that the main arena's figures
// include what the library's frame threads allocate and free.
[[maybe_unused]] const int gOneArena = mallopt(M_ARENA_MAX, 1);
#endif

// Bytes allocated and not yet freed, by the allocator in use.
long heapInUse() {
#if defined(SOAK_SANITIZED)
    return long(__sanitizer_get_current_allocated_bytes());
#elif defined(_WIN32)
    HANDLE heaps[64];
    DWORD n = GetProcessHeaps(64, heaps);
    long total = 0;
    for (DWORD h = 0; h < n && h < 64; h++) {
        if (!HeapLock(heaps[h])) continue;
        PROCESS_HEAP_ENTRY e{};
        while (HeapWalk(heaps[h], &e))
            if (e.wFlags & PROCESS_HEAP_ENTRY_BUSY) total += long(e.cbData);
        HeapUnlock(heaps[h]);
    }
    return total;
#else
    return long(mallinfo2().uordblks);
#endif
}

// Threads of this process.
int threads() {
#ifdef _WIN32
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    int n = 0;
    THREADENTRY32 t;
    t.dwSize = sizeof t;
    for (BOOL more = Thread32First(snap, &t); more; more = Thread32Next(snap, &t))
        if (t.th32OwnerProcessID == GetCurrentProcessId()) n++;
    CloseHandle(snap);
    return n;
#else
    DIR *dir = opendir("/proc/self/task");
    if (!dir) return -1;
    int n = 0;
    while (dirent *d = readdir(dir))
        if (d->d_name[0] != '.') n++;
    closedir(dir);
    return n;
#endif
}

std::string num(uint64_t v) {
    return std::to_string(v);
}

using Soak = Session;

TEST_F(Soak, ThousandCyclesLeaveNothingBehind) {
    int camera = pvstub::addCamera({});
    pvstub::Attribute exposure;
    exposure.name = "ExposureValue";
    pvstub::setAttribute(camera, exposure);
    pvstub::setReachable({pvstub::entry(7, "SN7", "Soak")});
    tPvIpSettings ip{};
    ip.CurrentIpAddress = 0x0100000A; // 10.0.0.1 in network byte order
    pvstub::setIpSettings(7, ip);

    // The arguments are made once and reused, as a session reuses its
    // variables; argument 2 of the acquisition receives each run's records.
    IDL_VPTR name = str(kAddress), attribute = str("ExposureValue"), value = idlhost::ulongVar(0),
             frames = lng(kFrames), records = idlhost::undefinedVar();
    const Lines opened{"Camera not in pool", "PacketSize is 8228", "PixelFormat set to Mono16"};
    const Lines acquired = acquisitionLines(64, 48, uint32_t(kFrames), 6144);
    const Lines listed{"QORA_LIST:  1 camera detected",
                       "QORA_LIST:  SN7 [ID 7] [Name Soak] [IP 10.0.0.1]"};

    const size_t startTemporaries = idlhost::liveTemporaries();
    // Taken after the first cycle: by then every cache has its size, and a
    // sanitizer runtime has started its own thread with the first thread made.
    long heapAfterFirst = 0;
    int threadsAfterFirst = 0;
    auto started = std::chrono::steady_clock::now();

    for (int cycle = 0; cycle < kCycles; cycle++) {
        SCOPED_TRACE("cycle " + num(cycle));
        auto out = call("QORA_OPEN", {name});
        ASSERT_FALSE(out.abandoned) << out.error;
        ASSERT_EQ(texts(), opened);
        idlhost::clearMessages();

        value->value.ul = IDL_ULONG(cycle);
        out = call("QORA_SET_ATTRIBUTE", {name, attribute, value});
        ASSERT_FALSE(out.abandoned) << out.error;
        out = call("QORA_GET_ATTRIBUTE", {name, attribute});
        ASSERT_FALSE(out.abandoned) << out.error;
        ASSERT_EQ(out.value->type, IDL_TYP_ULONG);
        ASSERT_EQ(out.value->value.ul, IDL_ULONG(cycle));
        idlhost::release(out.value);

        out = call("QORA_ACQUIRE", {name, frames, records});
        ASSERT_FALSE(out.abandoned) << out.error;
        ASSERT_EQ(texts(), acquired);
        ASSERT_EQ(out.value->value.arr->n_elts, 64 * 48 * kFrames);
        ASSERT_EQ(records->value.s.arr->n_elts, kFrames);
        for (IDL_LONG i = 0; i < kFrames; i++) {
            ASSERT_EQ(idlhost::field<IDL_LONG>(records, size_t(i), "STATUS"), 0);
            // The camera counts its frames across sessions.
            ASSERT_EQ(idlhost::field<IDL_ULONG>(records, size_t(i), "FRAMECOUNT"),
                      IDL_ULONG(cycle * kFrames + i + 1));
        }
        idlhost::release(out.value);
        idlhost::clearMessages();

        out = call("QORA_CLOSE", {name});
        ASSERT_FALSE(out.abandoned) << out.error;
        ASSERT_EQ(texts(), Lines{"Camera close done"});
        idlhost::clearMessages();

        out = call("QORA_LIST");
        ASSERT_FALSE(out.abandoned) << out.error;
        ASSERT_EQ(texts(), listed);
        ASSERT_EQ(idlhost::fieldText(out.value, 0, "IPADDRESS"), kAddress);
        idlhost::release(out.value);

        // The logs of both stand-ins grow with every call; they are emptied.
        idlhost::clearMessages();
        pvstub::clearCalls();
        ASSERT_EQ(idlhost::liveTemporaries(), startTemporaries);
        if (cycle == 0) {
            heapAfterFirst = heapInUse();
            threadsAfterFirst = threads();
        }
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%d cycles in %.2f s\n", kCycles, seconds);

    EXPECT_EQ(idlhost::liveTemporaries(), startTemporaries);
    long growth = heapInUse() - heapAfterFirst;
    EXPECT_LE(growth, kHeapSlack) << "bytes still allocated after the first cycle";
    EXPECT_EQ(pvstub::queuedFrames(), 0);
    EXPECT_EQ(pvstub::openCameras(), 0);
    EXPECT_EQ(pvstub::liveThreads(), 0);
    EXPECT_EQ(threads(), threadsAfterFirst);
#ifndef _WIN32
    EXPECT_EQ(gWaits, 0) << "a listing waited although a camera was listed";
#endif
    RecordProperty("heap_growth_bytes", std::to_string(growth));
}

} // namespace
