// A small camera network that a live test builds as root: this process in a
// network namespace of its own, the module's side, and each fake GigE Vision
// camera (arv-fake-gv-camera-0.8) in a namespace of its own, joined to the
// module's side by a veth pair (or another program speaking the protocols,
// such as qora-testcam). Addresses come only from the documentation
// blocks 192.0.2.0/24, 198.51.100.0/24 and 203.0.113.0/24; nothing leaves
// these namespaces.
//
// Namespace names carry the prefix "qora-net-" and this process's id, so that runs
// side by side never meet; one left over by a crashed run under the same id
// is removed first. Everything is taken down again when the test ends, fails,
// or the process is interrupted or aborts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testnet {

// One camera and the link that joins it to the module's side.
struct CameraSpec {
    std::string address;       // the camera's
    std::string moduleAddress; // the module side of its link
    int prefix = 24;           // of both addresses
    // The camera's address lies outside the module side's subnet: each side
    // reaches the other only through an on-link host route.
    bool routeOnly = false;
    unsigned moduleMtu = 1500, cameraMtu = 1500;
    std::string serial;
    unsigned lostPerThousand = 0; // stream packets the camera drops
    std::string genicam;          // a GenICam file for the camera, or none
    // The camera's program and its options (it is given "-i address" too);
    // Aravis's fake camera when empty.
    std::vector<std::string> program;
    // The camera's side splits segmented sends into packets before the link
    // (gso_max_segs 1), as a host's packet socket sees each packet then.
    bool splitSegments = false;
};

// Makes the module's namespace and moves this process into it. Call it first
// in main, before any thread is started (a thread keeps the namespace it
// started in). Returns "" on success, else why no network can be made.
std::string enter();
// Takes everything down; also run on interruption.
void leave();

// Builds the camera's namespace and link and starts the camera; true once it
// listens on its control port. `why` tells what failed.
bool addCamera(const CameraSpec &spec, std::string *why);
size_t cameraCount();
// The module-side interface of camera k's link.
std::string moduleInterface(size_t k);
// Camera k loses power: its process dies and its link goes dark, so that
// nothing answers at its address any more.
void powerOff(size_t k);
// Camera k's power comes back: its link and a fresh camera process.
bool powerOn(size_t k, std::string *why);
// Stops every camera and removes its link and namespace.
void removeCameras();

} // namespace testnet
