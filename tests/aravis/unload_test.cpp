// A host that unloads the module when it exits, without running the module's
// exit handler, as GDL does. The camera library on Aravis is then never shut
// down: its threads (discovery, the open camera's heartbeat, Aravis's and
// GLib's own) go on running, so the library and what it runs on must stay
// loaded under them until the process ends.
//
// The module and the library are loaded from one directory, as installed, and
// this program links neither them nor Aravis: the module is what holds them.
#include "fake_camera.h"
#include "idlhost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace fakegv;

// Whether a file whose name begins with `name` is mapped into this process.
bool mapped(const std::string &name) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        size_t slash = line.rfind('/');
        if (slash != std::string::npos && line.compare(slash + 1, name.size(), name) == 0)
            return true;
    }
    return false;
}

TEST(Unload, CameraLibraryOutlivesTheModuleThatLoadedIt) {
    ASSERT_FALSE(mapped("libPvAPI.so")) << "this program must not hold the camera library itself";
    ASSERT_FALSE(mapped("libaravis-0.8.so")) << "this program must not hold Aravis itself";
    PortLock lock;
    ASSERT_TRUE(lock.take());
    FakeCamera fake;
    ASSERT_TRUE(fake.start());

    // A session that opens the camera, acquires, and ends without QORA_CLOSE
    // or QORA_UNINITIALIZE.
    idlhost::reset();
    ASSERT_EQ(idlhost::load(QORA_UNLOAD_MODULE_PATH), 1);
    auto cameras = idlhost::call("QORA_LIST", {});
    ASSERT_FALSE(cameras.abandoned) << cameras.error;
    auto opened = idlhost::call("QORA_OPEN", {idlhost::stringVar(kAddress)});
    ASSERT_FALSE(opened.abandoned) << opened.error;
    IDL_VPTR records = idlhost::undefinedVar();
    auto image =
        idlhost::call("QORA_ACQUIRE", {idlhost::stringVar(kAddress), idlhost::longVar(5), records});
    ASSERT_FALSE(image.abandoned) << image.error;
    ASSERT_EQ(records->type, IDL_TYP_STRUCT);
    EXPECT_EQ(idlhost::field<IDL_LONG>(records, 4, "STATUS"), 0);
    EXPECT_EQ(idlhost::exitHandlerCount(), 1);

    idlhost::reset(); // forgets the exit handler without running it
    ASSERT_TRUE(idlhost::unloadModule(QORA_UNLOAD_MODULE_PATH));
    EXPECT_FALSE(mapped("qora_dlm.so")) << "the module stayed loaded: the test shows nothing";
    EXPECT_TRUE(mapped("libPvAPI.so")) << "the camera library was unloaded under its threads";
    EXPECT_TRUE(mapped("libaravis-0.8.so")) << "Aravis was unloaded under its threads";

    // Several heartbeat and discovery periods; the camera keeps answering.
    std::this_thread::sleep_for(std::chrono::seconds(3));
}

} // namespace
