// What the process prints on its console while a test runs: standard output
// and standard error go through a pipe, are passed on to the real standard
// output as they come, and are kept, so that a test can tell whether a
// library printed anything there (GLib's criticals and warnings go to
// standard error).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

class ConsoleWatch {
  public:
    ConsoleWatch() = default;
    ~ConsoleWatch() { stop(); }
    ConsoleWatch(const ConsoleWatch &) = delete;
    ConsoleWatch &operator=(const ConsoleWatch &) = delete;

    bool start() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        std::fflush(stdout);
        std::fflush(stderr);
        out_ = dup(STDOUT_FILENO);
        err_ = dup(STDERR_FILENO);
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
        read_ = fds[0];
        reader_ = std::thread([this] {
            char buffer[4096];
            for (ssize_t n; (n = read(read_, buffer, sizeof buffer)) != 0;) {
                if (n < 0) {
                    if (errno == EINTR) continue;
                    break;
                }
                for (ssize_t done = 0; done < n;) {
                    ssize_t w = write(out_, buffer + done, size_t(n - done));
                    if (w <= 0) break;
                    done += w;
                }
                std::lock_guard<std::mutex> lock(mu_);
                text_.append(buffer, size_t(n));
            }
        });
        return true;
    }

    // Puts the console back and returns everything printed meanwhile.
    std::string stop() {
        if (out_ < 0) return text();
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(out_, STDOUT_FILENO);
        dup2(err_, STDERR_FILENO);
        reader_.join(); // the pipe's last writer is gone
        close(read_);
        close(out_);
        close(err_);
        out_ = err_ = read_ = -1;
        return text();
    }

    std::string text() {
        std::lock_guard<std::mutex> lock(mu_);
        return text_;
    }

  private:
    int out_ = -1, err_ = -1, read_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::string text_;
};
