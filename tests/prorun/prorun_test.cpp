// The script runner: the scripts beside this file run in-process against the
// module with one stand-in camera at 10.0.0.1, and their transcripts (as
// prorun prints them, the runner's errors in place) match the .out files; the
// examples run without an error; the command's exit statuses.
//
// PRORUN_WRITE_EXPECTED=1 writes the transcripts into the .out files instead,
// for review.
#include "output.h"
#include "pvstub.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What f writes to stdout, caught at the file descriptor, so that the host's
// own printing is caught with the runner's.
template <typename F> std::string captureStdout(F f) {
    std::cout.flush();
    std::fflush(stdout);
    FILE *file = std::tmpfile();
    int saved = dup(1);
    dup2(fileno(file), 1);
    f();
    std::cout.flush();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string text;
    std::rewind(file);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;)
        text.append(buf, n);
    std::fclose(file);
    return text;
}

class Script : public ::testing::Test {
  protected:
    void SetUp() override {
        pvstub::reset();
        pvstub::addCamera(pvstub::Camera{});
        pvstub::setReachable({pvstub::entry(7, "S7", "cam7")});
        tPvIpSettings ip{};
        ip.ConfigMode = 2;
        ip.CurrentIpAddress = inet_addr("10.0.0.1");
        ip.CurrentIpSubnet = inet_addr("255.255.255.0");
        ip.CurrentIpGateway = inet_addr("10.0.0.254");
        pvstub::setIpSettings(7, ip);
        idlhost::reset();
        ASSERT_EQ(idlhost::load(QORA_MODULE_PATH), 1);
        idlhost::setEcho(true);
    }
    void TearDown() override {
        idlhost::setEcho(false);
        idlhost::reset();
        pvstub::reset();
    }

    // Runs a script file; returns its transcript and sets the number of
    // statements that could not be run.
    static std::string run(const std::string &path, int &failures) {
        std::ifstream in(path);
        EXPECT_TRUE(in.good()) << path;
        prorun::Runner runner(std::cout, std::cout);
        return captureStdout([&] { failures = runner.runScript(in); });
    }

    static void expectTranscript(const std::string &name, int expectedFailures) {
        int failures = -1;
        std::string transcript = run(std::string(SCRIPTS_DIR) + "/" + name + ".pro", failures);
        std::string expected = std::string(SCRIPTS_DIR) + "/" + name + ".out";
        if (std::getenv("PRORUN_WRITE_EXPECTED")) std::ofstream(expected) << transcript;
        EXPECT_EQ(transcript, slurp(expected));
        EXPECT_EQ(failures, expectedFailures);
    }
};

TEST_F(Script, RunsEveryStatementForm) {
    expectTranscript("forms", 0);
}

TEST_F(Script, ReportsEachStatementItCannotRunWithItsLineAndGoesOn) {
    expectTranscript("errors", 18);
}

// Lines that must fail cleanly, reported as errors of line 1, never crash.
TEST_F(Script, RejectsHostileLines) {
    const std::string lines[] = {
        "print, " + std::string(5000, '('),
        "print, " + std::string(5000, '-') + "1",
        "print, 1" +
            [] {
                std::string s;
                for (int i = 0; i < 5000; ++i)
                    s += " + 1";
                return s;
            }(),
        "x = 5" +
            [] {
                std::string s;
                for (int i = 0; i < 5000; ++i)
                    s += "[0]";
                return s;
            }(),
        "print, 99999999999999999999",
        "print, 256B",
        "print, 5Q",
        "print, 1.5L",
        "print, [1, 2]",
        "print, x[",
        "print, 'a'.TAG",
        "print, (",
        "QORA_OPEN, , '10.0.0.1'",
        "y = ",
        "= 5",
        "print, !PI",
        "print, 1 eq",
    };
    for (const std::string &line : lines) {
        std::ostringstream out, err;
        prorun::Runner runner(out, err);
        EXPECT_FALSE(runner.run(line, 1)) << line.substr(0, 40);
        EXPECT_EQ(err.str().rfind("prorun: line 1: ", 0), 0u) << err.str();
    }
}

// How print lays out what the scripts above cannot make: an array of three
// dimensions after a scalar, and a string vector that wraps at 80 columns.
TEST(Printer, LaysOutArraysAsTheHostDoes) {
    idlhost::reset();
    IDL_VPTR cube = nullptr, names = nullptr;
    IDL_MEMINT dims[] = {2, 2, 2};
    auto *data = reinterpret_cast<IDL_INT *>(
        IDL_MakeTempArray(IDL_TYP_INT, 3, dims, IDL_ARR_INI_ZERO, &cube));
    for (int k = 0; k < 8; ++k)
        data[k] = IDL_INT(k);
    auto *slots = reinterpret_cast<IDL_STRING *>(
        IDL_MakeTempVector(IDL_TYP_STRING, 4, IDL_ARR_INI_ZERO, &names));
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    for (int k = 0; k < 4; ++k)
        IDL_StrStore(&slots[k], k == 3 ? "x" : letters.c_str());
    IDL_VPTR q = IDL_StrToSTRING("q");

    auto print = [](std::vector<IDL_VPTR> values) {
        std::ostringstream out;
        prorun::Printer p(out);
        for (IDL_VPTR v : values)
            p.value(v);
        p.end();
        return out.str();
    };
    // An array goes on from the line as it stands and ends it after each row,
    // with an empty line between planes.
    EXPECT_EQ(print({q, cube, q}), "q       0       1\n"
                                   "       2       3\n"
                                   "\n"
                                   "       4       5\n"
                                   "       6       7\n"
                                   "q\n");
    // The elements of a string vector are a blank apart, the blank kept at
    // the end of a line that it fills.
    EXPECT_EQ(print({q, names, q}), "q" + letters + " " + letters + " \n" + letters + " x\nq\n");
    idlhost::reset();
}

// The examples run unchanged against the stand-in camera: every statement
// understood, no routine abandoned.
class Example : public Script, public ::testing::WithParamInterface<const char *> {};

TEST_P(Example, RunsWithoutAnError) {
    int failures = -1;
    std::string transcript = run(std::string(EXAMPLES_DIR) + "/" + GetParam(), failures);
    EXPECT_EQ(failures, 0) << transcript;
    EXPECT_EQ(transcript.find("prorun:"), std::string::npos) << transcript;
    for (const idlhost::Message &m : idlhost::messages())
        EXPECT_NE(m.action, IDL_MSG_LONGJMP) << m.routine << ": " << m.text;
    EXPECT_EQ(pvstub::openCameras(), 0) << "the example leaves a camera open";
}

INSTANTIATE_TEST_SUITE_P(Examples, Example,
                         ::testing::Values("list_cameras.pro", "attributes.pro", "acquire.pro",
                                           "demo.pro"),
                         [](const auto &info) {
                             std::string name = info.param;
                             return name.substr(0, name.find('.'));
                         });

// ---------------------------------------------------------------- the command

struct Result {
    int status;
    std::string output; // stdout and stderr
};

Result command(const std::string &args) {
    Result r{-1, {}};
    FILE *p = popen((std::string(PRORUN_PATH) + " " + args + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        r.output.append(buf, n);
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST(Command, ExitStatus) {
    const std::string dir = std::string(SCRIPTS_DIR) + "/";
    struct Case {
        std::string args;
        int status;
        std::string output; // a part of what it prints
    } cases[] = {
        {dir + "version.pro", 0, "% Version is 1 4\ndone\n"},
        {"--camera-library " PVSTUB_PATH " " + dir + "version.pro", 0, "Version is 1 4"},
        {"--module " QORA_MODULE_PATH " " + dir + "version.pro", 0, "Version is 1 4"},
        // With no camera here: the open fails in the module, which is not an
        // error of the runner's; the unknown statements are.
        {dir + "errors.pro", 1,
         "% PvCameraOpenByAddr error 6\n"
         "prorun: line 5: unknown statement: for i = 0, 2 do print, i\n"},
        {dir + "missing.pro", 2, "prorun: cannot read"},
        {"--module " + dir + "version.pro " + dir + "version.pro", 2,
         "prorun: cannot load the module"},
        {"--camera-library /nonexistent/libPvAPI.so " + dir + "version.pro", 2,
         "prorun: cannot load the camera library"},
        {"", 2, "usage: prorun"},
    };
    for (const Case &c : cases) {
        Result r = command(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.output), std::string::npos) << c.args << "\n" << r.output;
    }
}

} // namespace
