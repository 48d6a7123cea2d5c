// Aravis's fake GigE Vision camera for the tests: the process
// arv-fake-gv-camera-0.8, speaking the real control and stream protocols on
// 127.0.0.1, the lock that keeps one such camera at a time on its control
// port, and the images it sends, made by Aravis's own fake camera model.
#pragma once

#include <arv.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace fakegv {

using Clock = std::chrono::steady_clock;

inline constexpr const char *kAddress = "127.0.0.1";
inline constexpr const char *kSerial = "GV01";
inline constexpr uint32_t kWidth = 512, kHeight = 512;
inline constexpr uint32_t kFrameBytes = kWidth * kHeight * 2; // Mono16

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Whether something listens on UDP port 3956, the control port, at the
// address: a socket whose local address it is (/proc/net/udp shows it as the
// address's bytes read as a host word, after the entry's number). `table` is
// the UDP table of the network namespace to look in.
inline bool controlPortBound(const char *address = kAddress,
                             const std::string &table = "/proc/net/udp") {
    char local[32];
    snprintf(local, sizeof local, "%08X:0F74", static_cast<unsigned>(inet_addr(address)));
    std::ifstream udp(table);
    std::string line;
    while (std::getline(udp, line)) {
        std::istringstream fields(line);
        std::string number, bound;
        if (fields >> number >> bound && bound == local) return true;
    }
    return false;
}

// The fake cameras of all test processes share one control port: a test
// holds this lock while it runs one.
class PortLock {
  public:
    ::testing::AssertionResult take() {
        fd_ = open("/tmp/qora-fake-gv-camera.lock", O_CREAT | O_RDONLY | O_CLOEXEC, 0666);
        if (fd_ < 0) return ::testing::AssertionFailure() << "cannot open the lock file";
        for (Clock::time_point start = Clock::now(); secondsSince(start) < 240;) {
            if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return ::testing::AssertionSuccess();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return ::testing::AssertionFailure() << "another test kept the fake camera's port";
    }
    void release() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    ~PortLock() { release(); }

  private:
    int fd_ = -1;
};

// The fake camera process, on 127.0.0.1 unless told otherwise. It dies with
// the test process, also when a test crashes.
class FakeCamera {
  public:
    explicit FakeCamera(const char *address = kAddress) : address_(address) {}
    ~FakeCamera() { kill(); }

    ::testing::AssertionResult start() {
        for (Clock::time_point start = Clock::now();
             controlPortBound(address_) && secondsSince(start) < 30;)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (controlPortBound(address_))
            return ::testing::AssertionFailure()
                   << "something already listens on " << address_ << ":3956";
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            execlp("arv-fake-gv-camera-0.8", "arv-fake-gv-camera-0.8", "-i", address_, "-s",
                   kSerial, static_cast<char *>(nullptr));
            _exit(127);
        }
        if (pid_ < 0) return ::testing::AssertionFailure() << "fork failed";
        for (Clock::time_point start = Clock::now(); secondsSince(start) < 5;) {
            if (controlPortBound(address_)) return ::testing::AssertionSuccess();
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                return ::testing::AssertionFailure() << "arv-fake-gv-camera-0.8 exited (" << status
                                                     << "); is aravis-tools installed?";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return ::testing::AssertionFailure() << "the fake camera did not come up";
    }

    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

  private:
    const char *address_;
    pid_t pid_ = 0;
};

// The image the fake camera sends for a frame id, made by Aravis's own fake
// camera model with the same settings: 16-bit pixels of the given size, the
// default exposure and gain. Ids only rise, so the model is run
// forward to the id asked for.
class Reference {
  public:
    explicit Reference(uint32_t width = kWidth, uint32_t height = kHeight)
        : bytes_(size_t(width) * height * 2) {
        camera_ = arv_fake_camera_new(kSerial);
        arv_fake_camera_write_register(camera_, ARV_FAKE_CAMERA_REGISTER_WIDTH, width);
        arv_fake_camera_write_register(camera_, ARV_FAKE_CAMERA_REGISTER_HEIGHT, height);
        arv_fake_camera_write_register(camera_, ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT,
                                       ARV_PIXEL_FORMAT_MONO_16);
        buffer_ = arv_buffer_new_allocate(arv_fake_camera_get_payload(camera_));
    }
    ~Reference() {
        g_object_unref(buffer_);
        g_object_unref(camera_);
    }
    Reference(const Reference &) = delete;
    Reference &operator=(const Reference &) = delete;

    // The frame count keeps rising where the 16-bit frame id starts again at 1.
    const uint8_t *image(uint32_t frameCount) {
        uint64_t id = (frameCount - 1) % 0xFFFF + 1;
        for (int guard = 0; guard <= 0xFFFF; ++guard) {
            if (filled_ && arv_buffer_get_frame_id(buffer_) == id) break;
            guint32 packetSize = 0;
            arv_fake_camera_fill_buffer(camera_, buffer_, &packetSize);
            filled_ = true;
        }
        size_t size = 0;
        const void *data = arv_buffer_get_data(buffer_, &size);
        return size == bytes_ && arv_buffer_get_frame_id(buffer_) == id
                   ? static_cast<const uint8_t *>(data)
                   : nullptr;
    }

  private:
    size_t bytes_;
    ArvFakeCamera *camera_ = nullptr;
    ArvBuffer *buffer_ = nullptr;
    bool filled_ = false;
};

} // namespace fakegv
