// aravis_direct: the work of one QORA_ACQUIRE done straight on Aravis, the
// baseline of the loopback benchmark. One zero-filled array of N frames, each
// frame's slice wrapped as an Aravis buffer, and then either
//   batches  (the default) queued 100 at a time, the last frame of each batch
//            waited for, as QORA_ACQUIRE does; or
//   a ring   (--ring R) of R slices queued at the start, each frame's
//            successor slice pushed as soon as it is popped: the stream never
//            runs short of buffers, the best a program of its own does;
// then the acquisition stopped. The
// camera is set up as the Aravis camera library sets it up for QORA_OPEN and
// QORA_ACQUIRE: pixel format Mono16, the size, packet size and frame rate
// asked, continuous acquisition without trigger, the packet socket off on
// loopback and a socket receive buffer of four frames. The array is made as
// the stand-in host makes it (fresh pages, or written ones with
// QORA_HOST_ARRAYS=written), and its pages are made resident ahead of the
// stream on a thread of their own, as the camera library does.
//
//   aravis_direct [--ring R] ADDRESS WIDTH HEIGHT RATE PACKET FRAMES
//
// Prints the same summary lines as qora_demo: frames, statuses, the frame
// rate from the time stamps and the frames missing from the frame counts;
// then the packet size and the stream packets received.
// Exit status 0 when every frame came back, 1 otherwise.
#include "frames.h"

#include <arv.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned kBatchFrames = 100;
constexpr guint64 kBatchTimeoutUs = 10'000'000; // a batch that takes longer ends the run
constexpr int kMinSocketBuffer = 1 << 20, kMaxSocketBuffer = 64 << 20;

bool failed(const char *what, GError *&error) {
    if (!error) return false;
    std::fprintf(stderr, "aravis_direct: %s: %s\n", what, error->message);
    g_clear_error(&error);
    return true;
}

// The local address the kernel would send from to reach `device`.
bool routeSource(const char *device, in_addr *local) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(3956);
    bool ok = inet_pton(AF_INET, device, &sa.sin_addr) == 1 &&
              connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    socklen_t len = sizeof sa;
    ok = ok && getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0;
    close(fd);
    if (ok) *local = sa.sin_addr;
    return ok;
}

// Makes the receive buffer of this process's UDP socket bound to `port` at
// least `bytes` large, beyond the system's limit where the privilege allows.
void growReceiveBuffer(uint16_t port, int bytes) {
    DIR *dir = opendir("/proc/self/fd");
    if (!dir) return;
    while (dirent *entry = readdir(dir)) {
        char *end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || fd < 0 || fd == dirfd(dir)) continue;
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        int type = 0;
        socklen_t typeLen = sizeof type;
        if (getsockopt(int(fd), SOL_SOCKET, SO_TYPE, &type, &typeLen) != 0 || type != SOCK_DGRAM ||
            getsockname(int(fd), reinterpret_cast<sockaddr *>(&sa), &len) != 0 ||
            sa.sin_family != AF_INET || ntohs(sa.sin_port) != port)
            continue;
        if (setsockopt(int(fd), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
            setsockopt(int(fd), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    closedir(dir);
}

// The pages of the frames pushed and not yet back made resident, on a thread
// of their own, up to 32 MiB or 4 frames ahead of the oldest frame not yet
// back, 2 MiB an madvise call: what the camera library does.
class PagePrep {
  public:
    PagePrep(uint8_t *pixels, size_t frameBytes)
        : pixels_(pixels), frameBytes_(frameBytes), thread_([this] { run(); }) {}
    ~PagePrep() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    // Frames up to `end` are pushed; frames below `back` are back.
    void pushed(unsigned end) { update(end, back_); }
    void back(unsigned back) { update(pushed_, back); }

  private:
    static constexpr size_t kAheadBytes = 32u << 20, kAheadFrames = 4, kPiece = 2u << 20;
    void update(unsigned pushed, unsigned back) {
        std::lock_guard<std::mutex> lock(mu_);
        pushed_ = pushed;
        back_ = back;
        if (idle_ && limit() > next_) wake_.notify_one();
    }
    unsigned limit() const {
        size_t ahead = std::max(kAheadFrames, (kAheadBytes + frameBytes_ - 1) / frameBytes_);
        return unsigned(std::min<size_t>(pushed_, size_t(back_) + ahead));
    }
    void run() {
        const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
        std::unique_lock<std::mutex> lock(mu_);
        while (!stop_) {
            unsigned first = std::max(next_, back_), end = limit();
            if (first >= end) {
                idle_ = true;
                wake_.wait(lock);
                idle_ = false;
                continue;
            }
            lock.unlock();
            uintptr_t from = (uintptr_t(pixels_ + first * frameBytes_) + page - 1) & ~(page - 1);
            uintptr_t to = uintptr_t(pixels_ + end * frameBytes_) & ~(page - 1);
            for (; from < to; from += kPiece)
                if (madvise(reinterpret_cast<void *>(from), std::min<size_t>(kPiece, to - from),
                            MADV_POPULATE_WRITE) != 0)
                    break;
            lock.lock();
            next_ = end;
        }
    }
    uint8_t *pixels_;
    size_t frameBytes_;
    std::mutex mu_;
    std::condition_variable wake_;
    bool stop_ = false, idle_ = false;
    unsigned pushed_ = 0, back_ = 0, next_ = 0;
    std::thread thread_;
};

struct Settings {
    const char *address;
    int width, height;
    double rate;
    int packet;
    unsigned frames;
    unsigned ring; // 0: batches
};

bool parse(int argc, char **argv, Settings *s) {
    char *end = nullptr;
    unsigned ring = 0;
    if (argc == 9 && std::strcmp(argv[1], "--ring") == 0) {
        unsigned long r = std::strtoul(argv[2], &end, 10);
        if (*end || r == 0 || r > 100000) return false;
        ring = unsigned(r);
        argc -= 2;
        argv += 2;
    }
    if (argc != 7) return false;
    auto number = [&](const char *text, double low, double high) {
        double v = std::strtod(text, &end);
        return *end || !(v >= low && v <= high) ? -1.0 : v;
    };
    double w = number(argv[2], 1, 65535), h = number(argv[3], 1, 65535),
           r = number(argv[4], 0.001, 1e6), p = number(argv[5], 1, 65535),
           n = number(argv[6], 1, 1e9);
    if (w < 0 || h < 0 || r < 0 || p < 0 || n < 0) return false;
    *s = Settings{argv[1], int(w), int(h), r, int(p), unsigned(n), ring};
    return true;
}

// GigE Vision frame ids of 16 bits run from 1 to 65535 and start again at 1.
struct FrameIds {
    uint64_t base = 0, last = 0;
    uint32_t count(uint64_t id) {
        if (id == 0) return 0;
        if (id <= 0xFFFF && last != 0 && id < last && last - id > 0x8000) base += 0xFFFF;
        if (id <= 0xFFFF) last = id;
        return uint32_t(base + id);
    }
};

} // namespace

int main(int argc, char **argv) {
    Settings s{};
    if (!parse(argc, argv, &s)) {
        std::fprintf(stderr,
                     "usage: aravis_direct [--ring R] ADDRESS WIDTH HEIGHT RATE PACKET FRAMES\n");
        return 2;
    }
    in_addr local{}, remote{};
    if (!routeSource(s.address, &local) || inet_pton(AF_INET, s.address, &remote) != 1) {
        std::fprintf(stderr, "aravis_direct: no route to %s\n", s.address);
        return 2;
    }
    GError *error = nullptr;
    GInetAddress *localAddress =
        g_inet_address_new_from_bytes(reinterpret_cast<guint8 *>(&local), G_SOCKET_FAMILY_IPV4);
    GInetAddress *remoteAddress =
        g_inet_address_new_from_bytes(reinterpret_cast<guint8 *>(&remote), G_SOCKET_FAMILY_IPV4);
    ArvDevice *device = arv_gv_device_new(localAddress, remoteAddress, &error);
    g_object_unref(localAddress);
    g_object_unref(remoteAddress);
    if (!device || failed("open", error)) return 2;
    ArvCamera *camera = arv_camera_new_with_device(device, &error);
    if (!camera || failed("camera", error)) return 2;
    ArvGvDevice *gv = ARV_GV_DEVICE(device);
    bool loopback = (ntohl(local.s_addr) >> 24) == 127;

    // Set-up: what QORA_OPEN, the script's settings and QORA_ACQUIRE ask.
    arv_camera_gv_set_packet_size(camera, s.packet, &error);
    failed("packet size", error);
    arv_camera_gv_set_packet_size_adjustment(camera, ARV_GV_PACKET_SIZE_ADJUSTMENT_NEVER);
    arv_camera_set_pixel_format_from_string(camera, "Mono16", &error);
    failed("pixel format", error);
    arv_camera_set_region(camera, 0, 0, s.width, s.height, &error);
    failed("region", error);
    arv_camera_set_frame_rate(camera, s.rate, &error);
    failed("frame rate", error);
    arv_camera_set_acquisition_mode(camera, ARV_ACQUISITION_MODE_CONTINUOUS, &error);
    failed("acquisition mode", error);
    arv_camera_clear_triggers(camera, &error);
    failed("triggers", error);
    guint payload = arv_camera_get_payload(camera, &error);
    if (failed("payload", error) || payload == 0) return 2;

    // The array, zero-filled as the host makes it.
    const unsigned n = s.frames;
    const char *kind = std::getenv("QORA_HOST_ARRAYS");
    bool written = kind && std::strcmp(kind, "written") == 0;
    auto *pixels = static_cast<uint8_t *>(written ? std::malloc(size_t(n) * payload)
                                                  : std::calloc(n, payload));
    if (!pixels) {
        std::fprintf(stderr, "aravis_direct: cannot allocate %u frames\n", n);
        return 2;
    }
    if (written) std::memset(pixels, 0, size_t(n) * payload);

    // Capture start: the stream, then the acquisition.
    if (loopback) arv_gv_device_set_stream_options(gv, ARV_GV_STREAM_OPTION_PACKET_SOCKET_DISABLED);
    ArvStream *stream = arv_camera_create_stream(camera, nullptr, nullptr, &error);
    if (!stream || failed("stream", error)) return 2;
    growReceiveBuffer(
        arv_gv_stream_get_port(ARV_GV_STREAM(stream)),
        int(std::clamp<gint64>(4 * gint64(payload), kMinSocketBuffer, kMaxSocketBuffer)));
    arv_camera_start_acquisition(camera, &error);
    failed("acquisition start", error);

    std::vector<demo::Record> records(n, demo::Record{-1, 0, 0, 0}); // -1, no width: not back
    FrameIds ids;
    bool more = true;
    auto pages = std::make_unique<PagePrep>(pixels, payload);
    unsigned pushed = 0;
    auto push = [&](unsigned count) {
        for (unsigned end = std::min(n, pushed + count); pushed < end; pushed++)
            arv_stream_push_buffer(
                stream,
                arv_buffer_new_full(payload, pixels + size_t(pushed) * payload,
                                    reinterpret_cast<gpointer>(uintptr_t(pushed)), nullptr));
        pages->pushed(pushed);
    };
    // Takes the next frame back; false when none came in time.
    auto pop = [&](unsigned k) {
        ArvBuffer *b = arv_stream_timeout_pop_buffer(stream, kBatchTimeoutUs);
        if (!b) {
            std::fprintf(stderr, "aravis_direct: no frame for %llu s\n",
                         static_cast<unsigned long long>(kBatchTimeoutUs / 1'000'000));
            return false;
        }
        auto i = unsigned(reinterpret_cast<uintptr_t>(arv_buffer_get_user_data(b)));
        demo::Record &r = records[i];
        r.status = arv_buffer_get_status(b) == ARV_BUFFER_STATUS_SUCCESS ? 0 : 1;
        r.width = static_cast<uint32_t>(s.width);
        r.frameCount = ids.count(arv_buffer_get_frame_id(b));
        r.timestamp = arv_buffer_get_timestamp(b);
        g_object_unref(b);
        pages->back(k + 1);
        return true;
    };
    if (s.ring) {
        push(s.ring);
        for (unsigned k = 0; k < n && more; k++) {
            more = pop(k);
            push(1);
        }
    } else {
        // The batch is done when all of its frames are back: the camera library
        // hands frames back in queue order, so its wait for the last one ends then.
        while (pushed < n && more) {
            unsigned first = pushed;
            push(kBatchFrames);
            for (unsigned k = first; k < pushed && more; k++)
                more = pop(k);
        }
    }
    pages.reset();

    guint packet = arv_camera_gv_get_packet_size(camera, nullptr);
    guint64 received = arv_stream_get_info_uint64_by_name(stream, "n_received_packets");
    // Stop: the acquisition, then the stream; no buffer is left with Aravis.
    arv_camera_stop_acquisition(camera, &error);
    failed("acquisition stop", error);
    g_object_unref(stream);
    g_object_unref(camera);
    g_object_unref(device);
    std::free(pixels);

    demo::Summary sum = demo::summarize(records, 1e9);
    std::printf("Frames asked for: %zu (%d x %d pixels, 16 bits)\n", sum.frames, s.width, s.height);
    std::printf("Frames whole: %zu (STATUS 0, WIDTH not 0), arrived incomplete: %zu (STATUS not "
                "0, WIDTH not 0), never captured: %zu (WIDTH 0)\n",
                sum.whole, sum.incomplete, sum.neverCaptured);
    std::printf("Frame rate from the time stamps: %.2f frames per second\n", sum.rate);
    std::printf("Frames missing from the frame counts: %llu\n",
                static_cast<unsigned long long>(sum.missing));
    std::printf("Frames missing where a batch of 100 begins: %llu\n",
                static_cast<unsigned long long>(demo::missingAtBatchStarts(records)));
    std::printf("Frame counts that do not rise: %zu\n", sum.countsNotRising);
    std::printf("PacketSize: %u\n", packet);
    std::printf("Packets received: %llu\n", static_cast<unsigned long long>(received));
    arv_shutdown();
    return more ? 0 : 1;
}
