// What the live tests of qora-testcam share: one camera on a veth link of
// MTU 9000 (tests/aravis/network.h), a raw control-protocol client, and a
// direct Aravis receiver that checks each frame's pattern.
#pragma once

#include "network.h"
#include "pattern.h"

#include <arv.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace live {

inline constexpr const char *kCamera = "192.0.2.10";
inline constexpr const char *kHost = "192.0.2.1";

// Starts qora-testcam with the options on a link of its own; false (with a
// test failure) when it does not come up.
inline ::testing::AssertionResult startCamera(const std::vector<std::string> &options) {
    testnet::removeCameras();
    testnet::CameraSpec spec;
    spec.address = kCamera;
    spec.moduleAddress = kHost;
    spec.moduleMtu = spec.cameraMtu = 9000;
    spec.splitSegments = true;
    spec.program = {QORA_TESTCAM_PATH};
    spec.program.insert(spec.program.end(), options.begin(), options.end());
    std::string why;
    if (!testnet::addCamera(spec, &why)) return ::testing::AssertionFailure() << why;
    return ::testing::AssertionSuccess();
}

// A command's standard output and error, and whether it exited with 0.
inline bool run(const std::string &command, std::string *out) {
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return false;
    char buffer[4096];
    out->clear();
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out->append(buffer, n);
    return pclose(pipe) == 0;
}

// The description files of real cameras beside the clone, or "" (the test
// then skips).
inline std::string realDescription(const char *name) {
    std::string path = std::string(QORA_CAMERA_DESCRIPTIONS) + "/" + name;
    return access(path.c_str(), R_OK) == 0 ? path : "";
}

// One command and its acknowledgement on a socket of its own.
struct Answer {
    bool came = false;
    uint16_t status = 0, answer = 0, length = 0, id = 0;
    std::vector<uint8_t> payload;
};

class Gvcp {
  public:
    Gvcp() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(3956);
        inet_pton(AF_INET, kCamera, &to.sin_addr);
        connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
    ~Gvcp() { close(fd_); }
    Gvcp(const Gvcp &) = delete;
    Gvcp &operator=(const Gvcp &) = delete;

    Answer ask(uint16_t command, const std::vector<uint32_t> &words, uint16_t id,
               int waitMs = 500) {
        std::vector<uint8_t> p{0x42,
                               0x01,
                               uint8_t(command >> 8),
                               uint8_t(command),
                               uint8_t((words.size() * 4) >> 8),
                               uint8_t(words.size() * 4),
                               uint8_t(id >> 8),
                               uint8_t(id)};
        for (uint32_t w : words)
            p.insert(p.end(), {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)});
        send(fd_, p.data(), p.size(), 0);
        Answer a;
        pollfd f{fd_, POLLIN, 0};
        if (poll(&f, 1, waitMs) != 1) return a;
        uint8_t in[2048];
        ssize_t n = recv(fd_, in, sizeof in, 0);
        if (n < 8) return a;
        a.came = true;
        a.status = uint16_t(in[0] << 8 | in[1]);
        a.answer = uint16_t(in[2] << 8 | in[3]);
        a.length = uint16_t(in[4] << 8 | in[5]);
        a.id = uint16_t(in[6] << 8 | in[7]);
        a.payload.assign(in + 8, in + n);
        return a;
    }

  private:
    int fd_ = -1;
};

// Aravis used directly: the camera opened, set up, and frames taken into
// buffers of its payload.
class Receiver {
  public:
    Receiver() {
        GInetAddress *local = g_inet_address_new_from_string(kHost);
        GInetAddress *remote = g_inet_address_new_from_string(kCamera);
        GError *error = nullptr;
        device_ = arv_gv_device_new(local, remote, &error);
        g_clear_error(&error);
        g_object_unref(local);
        g_object_unref(remote);
        if (device_) camera_ = arv_camera_new_with_device(device_, &error);
        g_clear_error(&error);
    }
    ~Receiver() {
        if (stream_) g_object_unref(stream_);
        if (camera_) g_object_unref(camera_);
        if (device_) g_object_unref(device_);
    }
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;

    bool open() const { return camera_ != nullptr; }
    ArvCamera *camera() { return camera_; }
    ArvDevice *device() { return device_; }

    // Pixel format Mono16, the size, packet size and frame rate; false with
    // the error's text.
    bool setUp(int width, int height, double rate, int packet, std::string *why) {
        GError *error = nullptr;
        arv_camera_gv_set_packet_size(camera_, packet, &error);
        if (!error) arv_camera_set_pixel_format_from_string(camera_, "Mono16", &error);
        if (!error) arv_camera_set_region(camera_, 0, 0, width, height, &error);
        if (!error) arv_camera_set_frame_rate(camera_, rate, &error);
        if (!error)
            arv_camera_set_acquisition_mode(camera_, ARV_ACQUISITION_MODE_CONTINUOUS, &error);
        if (error) *why = error->message;
        bool ok = !error;
        g_clear_error(&error);
        return ok;
    }

    // Starts the stream with `buffers` buffers queued, its socket buffer
    // 4 MiB (Aravis's default loses frames at 1 GB/s).
    bool start(unsigned buffers) {
        GError *error = nullptr;
        stream_ = arv_camera_create_stream(camera_, nullptr, nullptr, &error);
        if (!stream_) {
            g_clear_error(&error);
            return false;
        }
        g_object_set(stream_, "socket-buffer", ARV_GV_STREAM_SOCKET_BUFFER_FIXED,
                     "socket-buffer-size", 4 << 20, nullptr);
        payload_ = arv_camera_get_payload(camera_, &error);
        for (unsigned i = 0; i < buffers; ++i)
            arv_stream_push_buffer(stream_, arv_buffer_new_allocate(payload_));
        arv_camera_start_acquisition(camera_, &error);
        bool ok = !error;
        g_clear_error(&error);
        return ok;
    }
    void stop() {
        GError *error = nullptr;
        arv_camera_stop_acquisition(camera_, &error);
        g_clear_error(&error);
    }

    // Frames taken, with whether each arrived whole with its block's pattern.
    struct Frame {
        uint64_t id = 0;
        bool whole = false;
    };
    std::vector<Frame> take(unsigned count, unsigned patterns, uint64_t waitUs = 2'000'000) {
        std::vector<Frame> frames;
        for (unsigned k = 0; k < count; ++k) {
            ArvBuffer *b = arv_stream_timeout_pop_buffer(stream_, waitUs);
            if (!b) break;
            Frame f;
            f.id = arv_buffer_get_frame_id(b);
            size_t size = 0;
            auto *data = static_cast<const uint8_t *>(arv_buffer_get_data(b, &size));
            f.whole = arv_buffer_get_status(b) == ARV_BUFFER_STATUS_SUCCESS && size == payload_ &&
                      memcmp(data, expected(f.id % patterns).data(), size) == 0;
            frames.push_back(f);
            arv_stream_push_buffer(stream_, b);
        }
        return frames;
    }
    uint64_t info(const char *name) { return arv_stream_get_info_uint64_by_name(stream_, name); }

  private:
    // The pattern of each kind, made once: comparing keeps pace with 1 GB/s.
    const std::vector<uint8_t> &expected(uint64_t kind) {
        if (expected_.size() <= kind) expected_.resize(kind + 1);
        std::vector<uint8_t> &e = expected_[kind];
        if (e.size() != payload_) {
            e.resize(payload_);
            testcam::fillPattern(e.data(), e.size(), kind);
        }
        return e;
    }

    std::vector<std::vector<uint8_t>> expected_;
    ArvDevice *device_ = nullptr;
    ArvCamera *camera_ = nullptr;
    ArvStream *stream_ = nullptr;
    size_t payload_ = 0;
};

} // namespace live
