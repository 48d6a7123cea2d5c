/*
 * Picks a camera library, brings the host up with it and the module, and later shuts the host
 * down. The steps run in that order, and a failed start has already printed its reason.
 */
#include "session.h"

#include "idlhost.h"

#include <dlfcn.h>

#include <filesystem>
#include <ostream>
#include <system_error>

namespace prorun {

std::string cameraLibraryFor(const std::string &module, const std::string &otherwise) {
    std::error_code ec;
    bool beside =
        std::filesystem::exists(std::filesystem::path(module).replace_filename("libPvAPI.so"), ec);
    return beside ? std::string() : otherwise;
}

bool startSession(const std::string &program, const std::string &module,
                  const std::string &cameraLibrary, std::ostream &err) {
    if (!cameraLibrary.empty() && !dlopen(cameraLibrary.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
        err << program << ": cannot load the camera library: " << dlerror() << '\n';
        return false;
    }
    idlhost::setEcho(true);
    if (idlhost::load(module) != 1) {
        // dlerror() hands a message out once and then clears it, so the result is kept. Null is
        // possible here, and the line then ends at the module's path.
        const char *why = dlerror();
        err << program << ": cannot load the module " << module << (why ? ": " : "")
            << (why ? why : "") << '\n';
        return false;
    }
    return true;
}

void endSession() {
    idlhost::exitHost();
    idlhost::reset();
}

} // namespace prorun
