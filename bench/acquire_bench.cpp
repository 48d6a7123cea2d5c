// QORA_ACQUIRE through the stand-in host against a direct loop over the same
// stand-in camera library with the same buffers and batching, against the
// floor of two passes over the array by memset, and its peak memory against
// the image array. The stand-in camera writes each frame in one pass at memory
// speed, as a network card's DMA would.
// Prints the ratios after the benchmark table.
#include "idlhost.h"
#include "pvstub.h"
#include "resident.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

// ---- heap accounting --------------------------------------------------------
// Every allocation of the process (host, module, camera library, benchmark)
// passes through these and is counted by its usable size; a peak is kept.
// Left out under sanitizers, which bring allocators of their own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kHeapCounted = false;
#else
constexpr bool kHeapCounted = true;

namespace {
std::atomic<int64_t> gHeap{0}, gPeak{0};

void grew(void *p) {
    if (!p) return;
    int64_t now = gHeap.fetch_add(int64_t(malloc_usable_size(p)), std::memory_order_relaxed) +
                  int64_t(malloc_usable_size(p));
    int64_t peak = gPeak.load(std::memory_order_relaxed);
    while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}
void shrinking(void *p) {
    if (p) gHeap.fetch_sub(int64_t(malloc_usable_size(p)), std::memory_order_relaxed);
}
} // namespace

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

void *malloc(size_t size) noexcept {
    void *p = __libc_malloc(size);
    grew(p);
    return p;
}
void *calloc(size_t n, size_t size) noexcept {
    void *p = __libc_calloc(n, size);
    grew(p);
    return p;
}
void *realloc(void *old, size_t size) noexcept {
    size_t before = old ? malloc_usable_size(old) : 0;
    void *p = __libc_realloc(old, size);
    if (p || size == 0) gHeap.fetch_sub(int64_t(before), std::memory_order_relaxed);
    grew(p);
    return p;
}
void free(void *p) noexcept {
    shrinking(p);
    __libc_free(p);
}
void *memalign(size_t alignment, size_t size) noexcept {
    void *p = __libc_memalign(alignment, size);
    grew(p);
    return p;
}
void *aligned_alloc(size_t alignment, size_t size) noexcept {
    return memalign(alignment, size);
}
int posix_memalign(void **out, size_t alignment, size_t size) noexcept {
    void *p = memalign(alignment, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}
#endif

namespace {

int64_t heapNow() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return 0;
#else
    return gHeap.load();
#endif
}
// Starts a peak from what is in use now.
void resetPeak() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    gPeak.store(gHeap.load());
#endif
}
int64_t heapPeak() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return 0;
#else
    return gPeak.load();
#endif
}

// ---- resident memory ----------------------------------------------------------

// Starts the resident high-water mark from what is resident now.
bool resetResidentPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return bool(clear);
}

// ---- the two sides --------------------------------------------------------------

const char *const kAddress = "10.0.0.1";       // the module's camera
const char *const kDirectAddress = "10.0.0.2"; // the direct loop's
constexpr uint32_t kBatchFrames = 100;

struct Shape {
    uint32_t w, h, n;
    size_t arrayBytes() const { return size_t(w) * h * n * 2; }
};

// Fresh stand-in cameras of that image size, one per address, writing their
// frames at memory speed, in a fresh host with the module loaded.
void freshCamera(const Shape &s, const std::vector<const char *> &addresses) {
    pvstub::reset();
    pvstub::fastFrames(true);
    idlhost::reset();
    if (idlhost::load(QORA_MODULE_PATH) != 1) {
        std::fprintf(stderr, "cannot load %s\n", QORA_MODULE_PATH);
        std::exit(1);
    }
    for (const char *address : addresses) {
        pvstub::Camera c;
        c.address = address;
        int camera = pvstub::addCamera(c);
        pvstub::Attribute a = pvstub::attribute(camera, "Width");
        a.uint = s.w;
        pvstub::setAttribute(camera, a);
        a = pvstub::attribute(camera, "Height");
        a.uint = s.h;
        pvstub::setAttribute(camera, a); // TotalBytesPerFrame follows: W x H x 2
    }
}

void openThroughModule() {
    idlhost::Outcome out = idlhost::call("QORA_OPEN", {idlhost::stringVar(kAddress)});
    if (out.abandoned) {
        std::fprintf(stderr, "QORA_OPEN: %s\n", out.error.c_str());
        std::exit(1);
    }
    idlhost::clearMessages();
}

tPvHandle openDirect() {
    tPvHandle camera = nullptr;
    if (PvCameraOpenByAddr(inet_addr(kDirectAddress), ePvAccessMaster, &camera) != ePvErrSuccess) {
        std::fprintf(stderr, "PvCameraOpenByAddr failed\n");
        std::exit(1);
    }
    return camera;
}

// The module's side: one QORA_ACQUIRE, the result handed back to the host.
void moduleRun(uint32_t n, bool records) {
    std::vector<IDL_VPTR> args{idlhost::stringVar(kAddress), idlhost::longVar(IDL_LONG(n))};
    if (records) args.push_back(idlhost::undefinedVar());
    idlhost::Outcome out = idlhost::call("QORA_ACQUIRE", args);
    if (out.abandoned || !out.value || !(out.value->flags & IDL_V_ARR)) {
        std::fprintf(stderr, "QORA_ACQUIRE: %s\n", out.error.c_str());
        std::exit(1);
    }
    benchmark::DoNotOptimize(out.value->value.arr->data[0]);
    idlhost::release(out.value);
}

void PVDECL frameDone(tPvFrame *) {}

// The same work without the module: a zero-filled array as the host makes it,
// a zero-filled descriptor table, the same set-up, batches and stop.
void directRun(tPvHandle camera, uint32_t n) {
    uint32_t w = 0, h = 0, t = 0;
    PvAttrUint32Get(camera, "Width", &w);
    PvAttrUint32Get(camera, "Height", &h);
    PvAttrUint32Get(camera, "TotalBytesPerFrame", &t);
    auto *pixels = static_cast<uint8_t *>(std::calloc(1, size_t(w) * h * n * 2));
    auto *frames = static_cast<tPvFrame *>(std::calloc(n, sizeof(tPvFrame)));
    if (!pixels || !frames) std::abort();
    for (uint32_t i = 0; i < n; i++) {
        frames[i].ImageBuffer = pixels + size_t(i) * t;
        frames[i].ImageBufferSize = t;
        frames[i].Context[0] = reinterpret_cast<void *>(uintptr_t(i));
    }
    PvAttrEnumSet(camera, "AcquisitionMode", "Continuous");
    PvAttrEnumSet(camera, "FrameStartTriggerMode", "FixedRate");
    PvCaptureStart(camera);
    PvCommandRun(camera, "AcquisitionStart");
    bool more = true;
    for (uint32_t j = 0; j < n && more;) {
        for (uint32_t batch = 0; batch < kBatchFrames && j < n; batch++, j++)
            more = PvCaptureQueueFrame(camera, &frames[j], frameDone) == ePvErrSuccess;
        if (more && PvCaptureWaitForFrameDone(camera, &frames[j - 1], PVINFINITE) != ePvErrSuccess)
            more = false;
    }
    PvCommandRun(camera, "AcquisitionStop");
    PvCaptureEnd(camera);
    PvCaptureQueueClear(camera);
    std::free(frames);
    benchmark::DoNotOptimize(pixels[0]);
    std::free(pixels);
}

Shape shapeOf(const benchmark::State &state) {
    return Shape{uint32_t(state.range(0)), uint32_t(state.range(1)), uint32_t(state.range(2))};
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Wall-clock and calling-thread CPU seconds of one run.
struct Timing {
    double wall = 0, cpu = 0;
};
template <typename Work> Timing timed(Work work) {
    double cpu0 = threadSeconds();
    auto t0 = std::chrono::steady_clock::now();
    work();
    Timing t;
    t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    t.cpu = threadSeconds() - cpu0;
    return t;
}

// The floor of a run: the two passes over the array that no acquisition
// avoids, the host's zero-fill and the frames' write, as two memsets into a
// block that is taken and given back as the host takes and gives back its
// array.
void floorRun(size_t bytes) {
    auto *p = static_cast<uint8_t *>(std::malloc(bytes));
    if (!p) std::abort();
    benchmark::DoNotOptimize(p);
    std::memset(p, 0, bytes);
    benchmark::ClobberMemory();
    std::memset(p, 0x5A, bytes);
    benchmark::ClobberMemory();
    std::free(p);
}

// The module, the direct loop and the floor in rounds, their order
// alternating, the module and the direct loop each on a camera of its own,
// after a round that is not counted. Each ratio is the median of the rounds'
// ratios, so that the load of a shared machine weighs on all sides of a round
// alike: "overhead" module / direct, "overhead_cpu" the same for the calling
// thread's CPU time, where the module's own work is (the frames are written
// on the library's thread), "to_floor" module / floor. Between runs, outside
// the timing, the cameras are closed and opened again, so that the library's
// log and per-frame bookkeeping start empty every run.
void BM_Overhead(benchmark::State &state) {
    Shape s = shapeOf(state);
    freshCamera(s, {kAddress, kDirectAddress});
    openThroughModule();
    tPvHandle camera = openDirect();
    auto reopen = [&] {
        idlhost::call("QORA_CLOSE", {idlhost::stringVar(kAddress)});
        PvCameraClose(camera);
        pvstub::clearCalls();
        openThroughModule();
        camera = openDirect();
    };
    moduleRun(s.n, false);
    directRun(camera, s.n);
    floorRun(s.arrayBytes());
    reopen();
    std::vector<double> module, direct, floor, ratio, cpuRatio, floorRatio;
    for (auto _ : state) {
        Timing tm, td, tf;
        auto runModule = [&] { tm = timed([&] { moduleRun(s.n, false); }); };
        auto runDirect = [&] { td = timed([&] { directRun(camera, s.n); }); };
        auto runFloor = [&] { tf = timed([&] { floorRun(s.arrayBytes()); }); };
        if (module.size() % 2 == 0) {
            runModule();
            runDirect();
            runFloor();
        } else {
            runFloor();
            runDirect();
            runModule();
        }
        state.SetIterationTime(tm.wall + td.wall + tf.wall);
        module.push_back(tm.wall);
        direct.push_back(td.wall);
        floor.push_back(tf.wall);
        ratio.push_back(tm.wall / td.wall);
        cpuRatio.push_back(tm.cpu / td.cpu);
        floorRatio.push_back(tm.wall / tf.wall);
        reopen();
    }
    PvCameraClose(camera);
    state.counters["module_ms"] = median(module) * 1e3;
    state.counters["direct_ms"] = median(direct) * 1e3;
    state.counters["floor_ms"] = median(floor) * 1e3;
    state.counters["overhead"] = median(ratio);
    state.counters["overhead_cpu"] = median(cpuRatio);
    state.counters["to_floor"] = median(floorRatio);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.arrayBytes()));
}

const std::vector<Shape> kShapes = {{640, 480, 1000}, {2048, 2048, 100}};

void shapes(benchmark::internal::Benchmark *b) {
    b->ArgNames({"w", "h", "n"});
    for (const Shape &s : kShapes)
        b->Args({int64_t(s.w), int64_t(s.h), int64_t(s.n)});
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Overhead)->Apply(shapes)->UseManualTime()->Iterations(21);

// ---- the summary -------------------------------------------------------------------

// The console table as usual, with every run's counters kept.
class Collector : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
                Key key{r.run_name.function_name, r.run_name.args};
                for (const auto &[name, counter] : r.counters)
                    counters[key][name] = counter.value;
            }
        ConsoleReporter::ReportRuns(runs);
    }
    using Key = std::pair<std::string, std::string>;
    std::map<Key, std::map<std::string, double>> counters;
};

std::string argsOf(const Shape &s) {
    return "w:" + std::to_string(s.w) + "/h:" + std::to_string(s.h) + "/n:" + std::to_string(s.n);
}

void printTimes(Collector &c) {
    std::printf("\nTime of one run, medians of 21 rounds (ms)\n");
    std::printf("%-18s %9s %9s %9s %9s %9s %12s\n", "frames", "module", "direct", "floor",
                "overhead", "cpu", "module/floor");
    for (const Shape &s : kShapes) {
        std::map<std::string, double> &k = c.counters[{"BM_Overhead", argsOf(s)}];
        char label[32];
        std::snprintf(label, sizeof label, "%u x %ux%u", s.n, s.w, s.h);
        std::printf("%-18s %9.2f %9.2f %9.2f %9.4f %9.4f %12.4f\n", label, k["module_ms"],
                    k["direct_ms"], k["floor_ms"], k["overhead"], k["overhead_cpu"], k["to_floor"]);
    }
    std::printf("overhead: median of module / direct over the rounds (goal <= 1.02); cpu: the "
                "same for the calling thread's CPU time;\n"
                "floor: the array's bytes written twice by memset, as the host's zero-fill and "
                "the frames write them;\n"
                "module/floor: median of module / floor over the rounds (goal <= 1.10). The "
                "stand-in camera writes each frame\n"
                "in one pass at memory speed.\n");
}

struct Memory {
    int64_t peak = 0;     // heap peak over the run, above what was in use before
    long residentKb = -1; // resident high-water mark over the run, above resident before
};

template <typename Run> Memory measure(Run run) {
    Memory m;
    long before = statusKb("VmRSS");
    bool resident = resetResidentPeak();
    int64_t base = heapNow();
    resetPeak();
    run();
    m.peak = heapPeak() - base;
    long hwm = statusKb("VmHWM");
    if (resident && before >= 0 && hwm >= 0) m.residentKb = hwm - before;
    return m;
}

// Each side measured after a run of the same size, with its camera opened
// again: the library's log has its room already and its per-frame
// bookkeeping starts empty, as on the other side.
struct MemoryRow {
    Shape shape;
    Memory module, direct;
};

std::vector<MemoryRow> measureMemory() {
    std::vector<MemoryRow> rows;
    for (const Shape &s : kShapes) {
        MemoryRow row{s, {}, {}};
        freshCamera(s, {kAddress, kDirectAddress});
        openThroughModule();
        moduleRun(s.n, true);
        idlhost::call("QORA_CLOSE", {idlhost::stringVar(kAddress)});
        openThroughModule();
        pvstub::clearCalls();
        row.module = measure([&] { moduleRun(s.n, true); });

        tPvHandle camera = openDirect();
        directRun(camera, s.n);
        PvCameraClose(camera);
        camera = openDirect();
        pvstub::clearCalls();
        row.direct = measure([&] { directRun(camera, s.n); });
        PvCameraClose(camera);
        rows.push_back(row);
    }
    return rows;
}

void printMemory(const std::vector<MemoryRow> &rows) {
    const double mib = 1024.0 * 1024.0;
    std::printf("\nPeak memory of one run, with records; descriptor %zu bytes here "
                "(244 on the 32-bit platform), record 44\n",
                sizeof(tPvFrame));
    if (!kHeapCounted) std::printf("(heap not counted under a sanitizer)\n");
    std::printf("%-18s %11s %11s %11s %11s %11s %13s %11s\n", "frames", "array MiB", "module MiB",
                "direct MiB", "library B", "constant B", "(module-lib)", "RSS MiB");
    std::printf("%-18s %11s %11s %11s %11s %11s %13s %11s\n", "", "", "", "", "", "", "/ array",
                "");
    for (const MemoryRow &r : rows) {
        const Shape &s = r.shape;
        const int64_t array = int64_t(s.arrayBytes());
        const int64_t table = int64_t(s.n) * int64_t(sizeof(tPvFrame));
        const int64_t records = int64_t(s.n) * 44;
        // What the library itself takes in a run (its log lines, its per-frame
        // bookkeeping): the direct run's peak beyond its array and table.
        const int64_t library = r.direct.peak - array - table;
        const int64_t constant = r.module.peak - library - array - table - records;
        char label[32];
        std::snprintf(label, sizeof label, "%u x %ux%u", s.n, s.w, s.h);
        std::printf("%-18s %11.2f %11.2f %11.2f %11lld %11lld %13.6f %11.2f\n", label,
                    double(array) / mib, double(r.module.peak) / mib, double(r.direct.peak) / mib,
                    static_cast<long long>(library), static_cast<long long>(constant),
                    array ? double(r.module.peak - library) / double(array) : 0,
                    r.module.residentKb >= 0 ? double(r.module.residentKb) / 1024.0 : -1.0);
    }
    std::printf("constant = module peak - library - array - N x (%zu + 44); goal: the array, "
                "N x (descriptor + record) and a constant\n",
                sizeof(tPvFrame));
}

// From here on freed blocks stay in the process and are reused: the runs
// then write into resident memory, and the kernel's page faults, which
// weigh on every side alike and vary widely, are out of the timings.
void keepFreedBlocks() {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::vector<MemoryRow> memory = measureMemory(); // fresh pages: the resident peak shows
    keepFreedBlocks();
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    printTimes(collector);
    printMemory(memory);
    pvstub::reset();
    idlhost::reset();
    benchmark::Shutdown();
    return 0;
}
