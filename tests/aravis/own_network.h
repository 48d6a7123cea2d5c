// What the live tests that run in a network namespace of their own share:
// making that namespace, and counting what GLib complains of meanwhile.
#pragma once

#include <glib.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

// Makes this process's own network namespace with loopback up and, when
// given, a second address on it. Done first thing, before any thread starts.
inline bool makeOwnNetwork(std::string *why, const char *secondAddress = nullptr) {
    if (unshare(CLONE_NEWNET) != 0) {
        *why = std::string("unshare: ") + strerror(errno);
        return false;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq up{};
    strcpy(up.ifr_name, "lo");
    bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &up) == 0;
    up.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &up) == 0;
    if (ok && secondAddress) {
        ifreq second{};
        strcpy(second.ifr_name, "lo:1");
        auto *sin = reinterpret_cast<sockaddr_in *>(&second.ifr_addr);
        sin->sin_family = AF_INET;
        inet_pton(AF_INET, secondAddress, &sin->sin_addr);
        ok = ioctl(fd, SIOCSIFADDR, &second) == 0;
    }
    if (fd >= 0) close(fd);
    if (!ok) *why = std::string("loopback set-up: ") + strerror(errno);
    return ok;
}

// GLib criticals, warnings and errors (Aravis's failed assertions among them),
// counted by the default log handler that a test's main sets to countComplaint.
inline std::atomic<int> glibComplaints{0};

inline void countComplaint(const gchar *domain, GLogLevelFlags level, const gchar *message,
                           gpointer) {
    if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_ERROR)) {
        ++glibComplaints;
        fprintf(stderr, "GLib %s: %s\n", domain ? domain : "", message);
    }
}

// What a live test's main does before its tests: its own network, or one line
// that says why every test skips, and GLib's complaints counted.
inline bool setUpOwnNetworkTest(std::string *why) {
    bool own = makeOwnNetwork(why);
    if (!own)
        printf("Skipping every test: no network namespace of our own (%s; needs root)\n",
               why->c_str());
    g_log_set_default_handler(countComplaint, nullptr);
    return own;
}
