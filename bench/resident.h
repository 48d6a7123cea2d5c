// The process's resident memory as the kernel reports it, for the
// benchmarks that compare their peak with the array they fill.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

// kB of a /proc/self/status line ("VmRSS", "VmHWM"), -1 when not there.
inline long statusKb(const char *key) {
    std::ifstream status("/proc/self/status");
    std::string line, wanted = std::string(key) + ":";
    while (std::getline(status, line))
        if (line.rfind(wanted, 0) == 0)
            return std::strtol(line.c_str() + wanted.size(), nullptr, 10);
    return -1;
}
