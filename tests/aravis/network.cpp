// The test network: namespaces and links made with iproute2's ip, cameras
// started straight into their namespace. What a signal handler must undo is
// kept in fixed tables that it can read without allocating.
#include "network.h"

#include "fake_camera.h"
#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

extern char **environ;

namespace testnet {

namespace {

constexpr size_t kMaxCameras = 64;
constexpr size_t kPathSize = 96;
constexpr auto kCameraStart = std::chrono::seconds(5);

// What the signal handler undoes: camera processes and namespace names.
struct Registry {
    char module[kPathSize] = {};
    char cameras[kMaxCameras][kPathSize] = {};
    std::atomic<pid_t> pids[kMaxCameras] = {};
    std::atomic<size_t> count{0}; // cameras whose entries are set
    std::atomic<bool> entered{false};
};
Registry registry;

std::string moduleName;
struct Camera {
    std::string ns;
    CameraSpec spec;
    pid_t pid = 0;
};
std::vector<Camera> cameras;

// A namespace name's mount point goes: the namespace itself ends with the
// last process in it.
void dropName(const char *path) {
    if (!path[0]) return;
    umount2(path, MNT_DETACH);
    unlink(path);
}

// Async-signal-safe: kills the cameras and drops every name.
void undoAll() {
    size_t n = registry.count.load();
    for (size_t k = 0; k < n && k < kMaxCameras; ++k) {
        pid_t pid = registry.pids[k].exchange(0);
        if (pid > 0) kill(pid, SIGKILL);
        dropName(registry.cameras[k]);
    }
    dropName(registry.module);
}

void onSignal(int signal) {
    undoAll();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(signal, &dfl, nullptr);
    raise(signal);
}

void setPath(char (&field)[kPathSize], const std::string &name) {
    snprintf(field, kPathSize, "/run/netns/%s", name.c_str());
}

// Runs ip with the arguments; true when it succeeds. Its output goes to
// `out`.
bool ip(const std::vector<std::string> &args, std::string *out = nullptr) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("ip"));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, "ip", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buffer, size_t(n));
    }
    close(fds[0]);
    int status = 0;
    if (spawned == 0)
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    if (out) {
        std::string line = "ip";
        for (const std::string &a : args)
            line += " " + a;
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        *out = line + ": " + (spawned ? std::string(strerror(spawned)) : text);
    }
    return spawned == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A namespace of that name, made afresh: one left by an earlier run under the
// same process id goes first.
bool makeNamespace(const std::string &name, std::string *why) {
    std::string path = "/run/netns/" + name;
    dropName(path.c_str());
    return ip({"netns", "add", name}, why);
}

// Whether the camera process has entered its namespace and something there
// listens on the camera's control port. Until the child has moved, its
// /proc/<pid>/net is the module's, where a socket connected to that port
// (a previous test's, say) would look like the camera; so the namespace is
// compared first, and only a socket bound to the port counts.
bool listening(pid_t pid, const std::string &nsPath, const std::string &address) {
    const std::string proc = "/proc/" + std::to_string(pid);
    struct stat ours, theirs;
    if (stat(nsPath.c_str(), &ours) != 0 || stat((proc + "/ns/net").c_str(), &theirs) != 0 ||
        ours.st_ino != theirs.st_ino || ours.st_dev != theirs.st_dev)
        return false;
    return fakegv::controlPortBound(address.c_str(), proc + "/net/udp");
}

// Whether the camera answers a control-port register read from the module's
// side within `wait`. A link just set up may drop what is sent on it for a
// while (until the kernel has activated it, which can take a second under
// load), and a camera's first reply also waits for address resolution: a
// test that opens the camera before that sees a camera that is not there.
bool answers(const std::string &address, std::chrono::milliseconds wait) {
    in_addr a{};
    inet_pton(AF_INET, address.c_str(), &a);
    for (auto deadline = std::chrono::steady_clock::now() + wait;
         std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(10)))
        if (pvaravis::deviceAnswers(ntohl(a.s_addr), 1, 100)) return true;
    return false;
}

pid_t startCamera(const std::string &nsPath, const CameraSpec &spec) {
    std::vector<std::string> args{"arv-fake-gv-camera-0.8", "-i", spec.address, "-s", spec.serial};
    if (spec.lostPerThousand) args.insert(args.end(), {"-r", std::to_string(spec.lostPerThousand)});
    if (!spec.genicam.empty()) args.insert(args.end(), {"-g", spec.genicam});
    if (!spec.program.empty()) {
        args = spec.program;
        args.insert(args.begin() + 1, {"-i", spec.address});
    }
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;
    // The camera dies with this process, however it ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int ns = open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(126);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
}

void stopCamera(Camera &c, size_t k) {
    registry.pids[k].store(0);
    if (c.pid <= 0) return;
    kill(c.pid, SIGKILL);
    while (waitpid(c.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    c.pid = 0;
}

// Starts camera k's process; true once it listens on its control port and
// answers there.
bool run(size_t k, std::string *why) {
    Camera &c = cameras[k];
    const std::string nsPath = "/run/netns/" + c.ns;
    pid_t pid = startCamera(nsPath, c.spec);
    if (pid < 0) {
        *why = "fork failed";
        return false;
    }
    c.pid = pid;
    registry.pids[k] = pid;
    for (auto start = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - start < kCameraStart;) {
        if (listening(pid, nsPath, c.spec.address)) {
            if (answers(c.spec.address, kCameraStart)) return true;
            *why = "the camera at " + c.spec.address + " listens but does not answer";
            return false;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            c.pid = 0;
            registry.pids[k] = 0;
            *why = (c.spec.program.empty() ? std::string("arv-fake-gv-camera-0.8")
                                           : c.spec.program[0]) +
                   " exited (status " + std::to_string(status) + "); is it installed?";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    *why = "the camera at " + c.spec.address + " did not come up";
    return false;
}

} // namespace

std::string enter() {
    if (geteuid() != 0) return "not root, so no network namespaces can be made";
    std::string why;
    if (!ip({"-V"}, &why)) return "iproute2's ip cannot be run (" + why + ")";
    moduleName = "qora-net-" + std::to_string(getpid()) + "-module";
    setPath(registry.module, moduleName);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT})
        sigaction(s, &action, nullptr);
    if (!makeNamespace(moduleName, &why)) {
        registry.module[0] = '\0';
        return "network namespaces cannot be made (" + why + ")";
    }
    int fd = open(registry.module, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        why = strerror(errno);
        if (fd >= 0) close(fd);
        leave();
        return "cannot enter a network namespace (" + why + ")";
    }
    close(fd);
    registry.entered = true;
    ip({"-n", moduleName, "link", "set", "lo", "up"});
    return "";
}

void leave() {
    removeCameras();
    dropName(registry.module);
    registry.module[0] = '\0';
}

bool addCamera(const CameraSpec &spec, std::string *why) {
    size_t k = cameras.size();
    if (!registry.entered || k >= kMaxCameras) {
        *why = "no room for another camera";
        return false;
    }
    Camera c;
    c.ns = moduleName.substr(0, moduleName.size() - 6) + "cam" + std::to_string(k + 1);
    c.spec = spec;
    setPath(registry.cameras[k], c.ns);
    registry.count = k + 1;
    cameras.push_back(c);
    if (!makeNamespace(c.ns, why)) return false;
    const std::string here = moduleInterface(k), there = "eth0";
    const std::string prefix = "/" + std::to_string(spec.prefix);
    const std::vector<std::vector<std::string>> steps = {
        {"-n", c.ns, "link", "set", "lo", "up"},
        {"-n", moduleName, "link", "add", here, "type", "veth", "peer", "name", there, "netns",
         c.ns},
        {"-n", moduleName, "link", "set", here, "mtu", std::to_string(spec.moduleMtu)},
        {"-n", c.ns, "link", "set", there, "mtu", std::to_string(spec.cameraMtu)},
        {"-n", moduleName, "addr", "add", spec.moduleAddress + prefix, "dev", here},
        {"-n", c.ns, "addr", "add", spec.address + prefix, "dev", there},
        {"-n", moduleName, "link", "set", here, "up"},
        {"-n", c.ns, "link", "set", there, "up"},
    };
    for (const auto &step : steps)
        if (!ip(step, why)) return false;
    if (spec.splitSegments && !ip({"-n", c.ns, "link", "set", there, "gso_max_segs", "1"}, why))
        return false;
    if (spec.routeOnly &&
        (!ip({"-n", moduleName, "route", "add", spec.address + "/32", "dev", here}, why) ||
         !ip({"-n", c.ns, "route", "add", spec.moduleAddress + "/32", "dev", there}, why)))
        return false;

    return run(k, why);
}

size_t cameraCount() {
    return cameras.size();
}

std::string moduleInterface(size_t k) {
    return "cam" + std::to_string(k + 1);
}

void powerOff(size_t k) {
    if (k >= cameras.size()) return;
    stopCamera(cameras[k], k);
    ip({"-n", cameras[k].ns, "link", "set", "eth0", "down"});
}

bool powerOn(size_t k, std::string *why) {
    if (k >= cameras.size()) {
        *why = "no such camera";
        return false;
    }
    return ip({"-n", cameras[k].ns, "link", "set", "eth0", "up"}, why) && run(k, why);
}

void removeCameras() {
    for (size_t k = 0; k < cameras.size(); ++k) {
        stopCamera(cameras[k], k);
        // Gone at once, so that the next test can use the interface's name.
        ip({"-n", moduleName, "link", "del", moduleInterface(k)});
        dropName(registry.cameras[k]);
        registry.cameras[k][0] = '\0';
    }
    registry.count = 0;
    cameras.clear();
}

} // namespace testnet
