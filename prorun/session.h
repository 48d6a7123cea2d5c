// A session of the stand-in host as a program starts and ends it: the camera
// library and the module loaded, every message echoed, the exit handlers run
// at the end.
#pragma once

#include <iosfwd>
#include <string>

namespace prorun {

// The camera library to load before the module: none ("") when the module
// has a libPvAPI.so beside it, which the module then binds itself, as in the
// host (an installed module); otherwise `otherwise`.
std::string cameraLibraryFor(const std::string &module, const std::string &otherwise);

// Loads the camera library (unless it is ""), then the module, which binds
// the camera library by its name (libPvAPI.so): a library of that name
// already loaded is the one it gets, else the one beside the module. A
// failure is told on err, after the program's name; false then.
bool startSession(const std::string &program, const std::string &module,
                  const std::string &cameraLibrary, std::ostream &err);

// As the host does when it exits: the module's exit handler shuts the camera
// library down, then the host forgets everything.
void endSession();

} // namespace prorun
