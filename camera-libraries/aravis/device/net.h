// Network helpers (net.cpp): the host's IPv4 interfaces and routes, and the
// few reads of the GigE Vision control protocol the library makes on its own
// socket. IPv4 addresses are in host byte order here.
#pragma once

#include "replies.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace pvaravis {

// The control protocol's UDP port on every device.
constexpr uint16_t kGvcpPort = 3956;

struct Interface {
    std::string name;
    uint32_t address = 0;
    uint32_t mask = 0;
    unsigned index = 0;
};

std::vector<Interface> localInterfaces();
// The local interface whose subnet holds the address, or null.
const Interface *interfaceFor(const std::vector<Interface> &interfaces, uint32_t address);
// The local address the kernel's routing would send from to reach `device`.
bool routeSource(uint32_t device, uint32_t *local);
// The MTU of the interface holding `local`; 0 when unknown.
unsigned interfaceMtu(uint32_t local);

// Reads of the control protocol, each bounded by a few short time-outs. A
// read takes only an acknowledgement of the length it asked for.
bool readBootstrap(uint32_t device, Bootstrap *out);
// `refused`: the device answered, but would not tell (as under another
// application's exclusive access).
bool readRegister(uint32_t device, uint32_t address, uint32_t *value, bool *refused = nullptr);
// Whether the device acknowledges a read at all, even with an error status,
// within `tries` sends `tryMs` apart.
bool deviceAnswers(uint32_t device, int tries = 3, int tryMs = 200);
// Reads `size` bytes of the device's memory from `address` into `out`, 512
// at a time, giving up at `deadline`; false when any read fails.
bool readDeviceMemory(uint32_t device, uint32_t address, uint32_t size, std::string *out,
                      std::chrono::steady_clock::time_point deadline);

} // namespace pvaravis
