// The test camera (qora-testcam) for a live test in a network namespace of
// its own: started with the options of a case on 127.0.0.1, stopped when the
// case ends. QORA_TESTCAM names the program.
#pragma once

#include "fake_camera.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

class TestCamera {
  public:
    // Started once it listens on its control port.
    ::testing::AssertionResult start(const std::vector<std::string> &options) {
        std::vector<std::string> args = {QORA_TESTCAM, "-i", fakegv::kAddress};
        args.insert(args.end(), options.begin(), options.end());
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        for (auto begin = fakegv::Clock::now(); fakegv::secondsSince(begin) < 10;) {
            if (fakegv::controlPortBound(fakegv::kAddress)) return ::testing::AssertionSuccess();
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return ::testing::AssertionFailure() << "the test camera ended at once";
            }
            usleep(10000);
        }
        return ::testing::AssertionFailure() << "the test camera did not come up";
    }
    ::testing::AssertionResult start(const std::string &genicam,
                                     const std::vector<std::string> &options = {}) {
        std::vector<std::string> all = {"-g", genicam};
        all.insert(all.end(), options.begin(), options.end());
        return start(all);
    }
    ~TestCamera() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

  private:
    pid_t pid_ = -1;
};
