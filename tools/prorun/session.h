// A session of the stand-in host as a program starts and ends it: the camera
// library and the module loaded, every message echoed, the exit handlers run
// at the end.
#pragma once

#include <iosfwd>
#include <string>

namespace prorun {

// Loads the camera library, then the module, which binds the camera library
// by its name (libPvAPI.so): a library of that name already loaded is the one
// it gets. A failure is told on err, after the program's name; false then.
bool startSession(const std::string &program, const std::string &module,
                  const std::string &cameraLibrary, std::ostream &err);

// As the host does when it exits: the module's exit handler shuts the camera
// library down, then the host forgets everything.
void endSession();

} // namespace prorun
