// A hostile or broken camera at the open and the attribute calls: the test
// camera (qora-testcam) names a description it should not (a local file, a
// size past any real file, a lying zip, a zip bomb, malformed or too deep
// XML) or answers "pending" without end. Each case goes through the camera
// library's interface and through the module in the stand-in host: its
// result code and message, within its time bound, and nothing opened or
// read that the case forbids.
//
// The program runs in a network namespace of its own (made first thing, with
// loopback up), so its cameras on 127.0.0.1 meet no other test's; it needs
// root, and skips otherwise.
#include "camera/pvapi.h"
#include "idlhost.h"
#include "own_network.h"
#include "test_camera.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using fakegv::kAddress;
bool ownNetwork = false;
std::string whyNot;
std::string scratch; // the case's files

std::string defaultXml() {
    std::ifstream in(QORA_TESTCAM_DEFAULT_XML);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Our own description with `inside` before its end.
std::string writeDescription(const char *name, const std::string &inside) {
    std::string xml = defaultXml();
    xml.insert(xml.rfind("</RegisterDescription>"), inside);
    std::string path = scratch + "/" + name;
    std::ofstream(path) << xml;
    return path;
}

std::string repeated(const char *text, int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += text;
    return s;
}

// Whether some process holds the FIFO open for reading.
bool fifoRead(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
    return fd >= 0 || errno != ENXIO;
}

// Where the case reads an attribute after a successful open: our
// description's DeviceTemperature, a float at 0x10038.
constexpr const char *kAttribute = "DeviceTemperature";

struct Case {
    const char *what;
    std::vector<std::string> options; // of the test camera
    tPvErr open;                      // of PvCameraOpenByAddr
    tPvErr attribute;                 // of reading kAttribute after an open
    double seconds;                   // the bound of open and read together
    bool library = true;              // through the library's interface (else the module only)
    // Nothing on the console: Aravis never sees what the device sent. A
    // device that answers Aravis's read of its URL with another one than
    // ours is refused, but only after Aravis has read it.
    bool quiet = true;
};

class HostileOpen : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!ownNetwork) GTEST_SKIP() << "needs root: " << whyNot;
    }
};

TEST_F(HostileOpen, EveryCaseEndsInTimeWithItsErrorAndOpensNothingItShouldNot) {
    std::string fifo = scratch + "/stdin";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string local = writeDescription("local.xml", "");
    std::string malformed = writeDescription("malformed.xml", "<Integer Name=\"X\"></Int>");
    std::string deep = writeDescription("deep.xml", repeated("<a>", 256) + repeated("</a>", 256));
    std::string shallow = writeDescription("shallow.xml", repeated("<a>", 8) + repeated("</a>", 8));

    const Case kCases[] = {
        // What a camera's description may be: plain, zipped, in any of the
        // URL's forms.
        {"plain", {}, ePvErrSuccess, ePvErrSuccess, 5},
        {"zipped", {"--zip"}, ePvErrSuccess, ePvErrSuccess, 5},
        {"nested a little",
         {"-g", shallow, "--poke", "0x10038=415"},
         ePvErrSuccess,
         ePvErrSuccess,
         5},
        {"URL with 0x, ///, a schema version",
         {"--url", "local:///Q.xml;0x{address};0x{size}?SchemaVersion=1.0.0"},
         ePvErrSuccess,
         ePvErrSuccess,
         5},
        // What Aravis would take unchecked.
        {"a 64-bit size",
         {"--url", "Local:x.xml;{address};7fffffffffffffff"},
         ePvErrCameraFault,
         ePvErrSuccess,
         5},
        {"no NUL in the URL",
         {"--url", "Local:x.xml;{address};{size}f*"},
         ePvErrCameraFault,
         ePvErrSuccess,
         5},
        {"size 0xFFFFFE00",
         {"--url", "Local:x.xml;{address};fffffe00"},
         ePvErrCameraFault,
         ePvErrSuccess,
         5},
        {"size 0", {"--url", "Local:x.xml;{address};0"}, ePvErrCameraFault, ePvErrSuccess, 5},
        {"past the address space",
         {"--url", "Local:x.xml;ffffff00;{size}"},
         ePvErrCameraFault,
         ePvErrSuccess,
         5},
        {"text after the size",
         {"--url", "Local:x.xml;{address};{size};x"},
         ePvErrCameraFault,
         ePvErrSuccess,
         5},
        {"zip sizes past the file", {"--zip-lie", "sizes"}, ePvErrCameraFault, ePvErrSuccess, 5},
        {"zip data past its end", {"--zip-lie", "offset"}, ePvErrCameraFault, ePvErrSuccess, 5},
        {"zip bomb", {"--zip-bomb", "64"}, ePvErrCameraFault, ePvErrSuccess, 5},
        {"a local description file",
         {"--url", "file://" + local},
         ePvErrCameraFault,
         ePvErrSuccess,
         5},
        {"/etc/shadow", {"--url", "File:///etc/shadow"}, ePvErrCameraFault, ePvErrSuccess, 5},
        {"/dev/zero", {"--url", "file:///dev/zero"}, ePvErrCameraFault, ePvErrSuccess, 5},
        {"a FIFO, as /dev/stdin", {"--url", "file://" + fifo}, ePvErrCameraFault, ePvErrSuccess, 5},
        {"the web", {"--url", "http://192.0.2.1/x.xml"}, ePvErrCameraFault, ePvErrSuccess, 5},
        {"another description for Aravis's read",
         {"--url-later", "Local:x.xml;{address};100"},
         ePvErrCameraFault,
         ePvErrSuccess,
         5,
         true,
         false},
        {"malformed XML", {"-g", malformed}, ePvErrCameraFault, ePvErrSuccess, 5},
        {"256-deep XML", {"-g", deep}, ePvErrCameraFault, ePvErrSuccess, 5},
        // "Pending" without end: an exchange ends after 10 s, an open after 20 s.
        {"pending while opening",
         {"--ack-pending", "0x934"},
         ePvErrTimeout,
         ePvErrSuccess,
         25,
         false},
        {"pending on an attribute",
         {"--ack-pending", "0x10038"},
         ePvErrSuccess,
         ePvErrUnplugged,
         15,
         false},
    };
    for (const Case &row : kCases) {
        SCOPED_TRACE(row.what);
        TestCamera camera;
        ASSERT_TRUE(camera.start(row.options));
        glibComplaints = 0;

        if (row.library) {
            ASSERT_EQ(PvInitialize(), ePvErrSuccess);
            auto begin = fakegv::Clock::now();
            tPvHandle h = nullptr;
            EXPECT_EQ(PvCameraOpenByAddr(inet_addr(kAddress), ePvAccessMaster, &h), row.open);
            if (h) {
                float value = 0;
                EXPECT_EQ(PvAttrFloat32Get(h, kAttribute, &value), row.attribute);
                if (row.attribute == ePvErrSuccess) {
                    EXPECT_FLOAT_EQ(value, 41.5f);
                }
                EXPECT_EQ(PvCameraClose(h), ePvErrSuccess);
            }
            EXPECT_LT(fakegv::secondsSince(begin), row.seconds);
            PvUnInitialize();
        }

        ASSERT_EQ(idlhost::load(QORA_MODULE_PATH), 1);
        auto begin = fakegv::Clock::now();
        auto open = idlhost::call("QORA_OPEN", {idlhost::stringVar(kAddress)});
        EXPECT_EQ(open.abandoned, row.open != ePvErrSuccess);
        if (row.open != ePvErrSuccess) {
            EXPECT_EQ(open.error, "PvCameraOpenByAddr error " + std::to_string(row.open));
        }
        if (!open.abandoned) {
            auto got = idlhost::call("QORA_GET_ATTRIBUTE", {idlhost::stringVar(kAddress),
                                                            idlhost::stringVar(kAttribute)});
            EXPECT_EQ(got.abandoned, row.attribute != ePvErrSuccess) << got.error;
            if (got.abandoned) {
                EXPECT_EQ(got.error, "PvAttrFloat32Get error");
            }
            idlhost::call("QORA_CLOSE", {idlhost::stringVar(kAddress)});
        }
        EXPECT_LT(fakegv::secondsSince(begin), row.seconds);
        idlhost::exitHost(); // the module's exit handler shuts the library down
        idlhost::reset();
        if (row.quiet) {
            EXPECT_EQ(glibComplaints.load(), 0);
        }
    }
    // No local file is ever opened: the FIFO never had a reader.
    EXPECT_FALSE(fifoRead(fifo));
}

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ownNetwork = setUpOwnNetworkTest(&whyNot);
    char directory[] = "/tmp/qora-hostile-open-XXXXXX";
    if (mkdtemp(directory)) scratch = directory;
    int failed = RUN_ALL_TESTS();
    if (!scratch.empty()) {
        for (const char *f : {"stdin", "local.xml", "malformed.xml", "deep.xml", "shallow.xml"})
            unlink((scratch + "/" + f).c_str());
        rmdir(scratch.c_str());
    }
    return !ownNetwork && !failed ? 77 : failed;
}
