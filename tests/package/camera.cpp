// The side of the stand-in camera library that the package session drives.
// It is a DLL of its own, loaded by the session only after the module, so that
// the module's import is what brings PvAPI.dll into the process (and the
// session program itself imports nothing from it).
#include "pvstub.h"

#include <cstddef>
#include <cstdint>

#define SESSION_CAMERA_API extern "C" __declspec(dllexport)

// A camera with the default attributes at that address; its index.
SESSION_CAMERA_API int sessionAddCamera(const char *address) {
    pvstub::Camera camera;
    camera.address = address;
    return pvstub::addCamera(camera);
}

SESSION_CAMERA_API int sessionOpenCameras() {
    return pvstub::openCameras();
}

// Byte `offset` of the frame with that frame count, as the library writes it.
SESSION_CAMERA_API uint8_t sessionPatternByte(uint32_t frameCount, size_t offset) {
    return pvstub::patternByte(frameCount, offset);
}
