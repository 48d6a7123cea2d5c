// Camera discovery (discovery.cpp): a thread of the library that runs
// discovery rounds on its own sockets and keeps the latest list of cameras.
#pragma once

#include "camera/pvapi.h"

#include <cstdint>

namespace pvaravis {

void discoveryStart();
// Tells the discovery thread to stop after its round, and then to shut Aravis
// down when asked (at once when no thread runs).
void discoveryStop(bool shutdownAravis);
// While held, no new discovery round starts (so that the sockets
// an open adds are the device's own).
void discoveryHold();
void discoveryRelease();
uint32_t discoveredCount();
uint32_t listCameras(bool reachable, tPvCameraInfoEx *list, uint32_t length, uint32_t *connected,
                     uint32_t size);
tPvErr ipSettings(uint32_t uniqueId, tPvIpSettings *settings);

} // namespace pvaravis
