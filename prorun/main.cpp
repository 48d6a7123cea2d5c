// prorun: runs an IDL script through the module loaded into the stand-in host,
// so that the module can be tried without the host.
//
//   prorun [--module path/qora_dlm.so] [--camera-library path/libPvAPI.so] script.pro
//
// Without --camera-library the module binds the libPvAPI.so beside it, as in
// the host, when there is one (an installed module); otherwise the stand-in
// camera library is loaded for it.
//
// Every message prints as the host prints it ("% text"); print and
// help write to stdout, the runner's own errors go to stderr. Exit status: 0
// when every statement could be run, 1 when some could not (each is skipped),
// 2 when the script, the camera library or the module cannot be loaded.
#include "runner.h"
#include "session.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace {

int usage() {
    std::cerr << "usage: prorun [--module path/qora_dlm.so] [--camera-library path/libPvAPI.so] "
                 "script.pro\n";
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    std::string module = PRORUN_MODULE_PATH;
    std::string cameraLibrary;
    bool libraryNamed = false;
    std::string script;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if ((arg == "--module" || arg == "--camera-library") && i + 1 < argc) {
            (arg == "--module" ? module : cameraLibrary) = argv[++i];
            libraryNamed |= arg == "--camera-library";
        } else if (arg.rfind("--", 0) == 0 || !script.empty())
            return usage();
        else
            script = arg;
    }
    if (script.empty()) return usage();
    if (!libraryNamed) cameraLibrary = prorun::cameraLibraryFor(module, PRORUN_CAMERA_LIBRARY);

    std::ifstream in(script);
    if (!in) {
        std::cerr << "prorun: cannot read " << script << ": " << std::strerror(errno) << '\n';
        return 2;
    }
    if (!prorun::startSession("prorun", module, cameraLibrary, std::cerr)) return 2;

    prorun::Runner runner(std::cout, std::cerr);
    int failures = runner.runScript(in);
    prorun::endSession();
    return failures ? 1 : 0;
}
