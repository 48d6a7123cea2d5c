// The operations of the camera library interface on Aravis: set-up and
// shut-down, the table of open cameras, opening by address and closing, and
// the exported entry points, which let no exception out and hand each call
// on an open camera to attributes.cpp or capture.cpp.
//
// A camera handle is the library's camera record. A call on a handle counts
// as a use of it while it runs; closing takes the camera out of the table,
// ends its capture (which ends every wait on it) and frees it once the calls
// still under way have returned. The library-wide lock guards the table and
// the counts only: no thread waits for anything while holding it.
#include "library.h"
#include "attributes.h"
#include "capture.h"
#include "discovery.h"
#include "net.h"
#include "sockets.h"

#include "guard.h"

#include <arpa/inet.h>

#include <unordered_set>

namespace pvaravis {

tPvErr errorOf(const GError *error) {
    if (!error) return ePvErrSuccess;
    if (error->domain == arv_gc_error_quark()) {
        switch (error->code) {
        case ARV_GC_ERROR_OUT_OF_RANGE:
        case ARV_GC_ERROR_ENUM_ENTRY_NOT_FOUND:
            return ePvErrOutOfRange;
        case ARV_GC_ERROR_READ_ONLY:
            return ePvErrForbidden;
        case ARV_GC_ERROR_NODE_NOT_FOUND:
            return ePvErrNotFound;
        case ARV_GC_ERROR_NO_EVENT_IMPLEMENTATION: // event data, outside its event
            return ePvErrUnavailable;
        default:
            return ePvErrCameraFault;
        }
    }
    if (error->domain == arv_device_error_quark()) {
        switch (error->code) {
        case ARV_DEVICE_ERROR_TIMEOUT:
            return ePvErrTimeout;
        case ARV_DEVICE_ERROR_NOT_CONNECTED:
        case ARV_DEVICE_ERROR_TRANSFER_ERROR:
            return ePvErrUnplugged;
        case ARV_DEVICE_ERROR_FEATURE_NOT_FOUND:
        case ARV_DEVICE_ERROR_NOT_FOUND:
            return ePvErrNotFound;
        case ARV_DEVICE_ERROR_WRONG_FEATURE:
            return ePvErrWrongType;
        case ARV_DEVICE_ERROR_NOT_CONTROLLER:
        case ARV_DEVICE_ERROR_PROTOCOL_ERROR_ACCESS_DENIED:
        case ARV_DEVICE_ERROR_PROTOCOL_ERROR_WRITE_PROTECT:
            return ePvErrAccessDenied;
        case ARV_DEVICE_ERROR_PROTOCOL_ERROR_BUSY:
            return ePvErrUnavailable;
        case ARV_DEVICE_ERROR_INVALID_PARAMETER:
        case ARV_DEVICE_ERROR_PROTOCOL_ERROR_INVALID_PARAMETER:
        case ARV_DEVICE_ERROR_PROTOCOL_ERROR_INVALID_ADDRESS:
            return ePvErrBadParameter;
        default:
            return ePvErrCameraFault;
        }
    }
    if (error->domain == arv_chunk_parser_error_quark())
        return ePvErrUnavailable; // outside its frame
    return ePvErrInternalFault;
}

namespace {

constexpr uint32_t kVersionMajor = 1, kVersionMinor = 0;

struct Library {
    std::mutex mu;
    std::condition_variable cv;
    bool initialized = false;
    int shuttingDown = 0;
    std::unordered_set<Camera *> open;
    std::unordered_map<Camera *, int> uses; // calls under way, per camera
    int releasing = 0;                      // cameras out of the table, not yet freed
    int opening = 0;                        // opens under way, which a shut-down waits for
    // The cameras Aravis's "control-lost" may name, by the id its handler
    // holds: a camera leaves before it is freed, so a signal already under
    // way when its handler is disconnected finds it gone, never freed.
    std::unordered_map<uint64_t, Camera *> signalled;
    uint64_t lastSignalId = 0;
};

// Never destroyed: a process may exit without shutting the library down.
Library &library() {
    static Library *l = new Library;
    return *l;
}

// A call's use of a camera handle; empty when the handle is not open.
class Use {
  public:
    explicit Use(tPvHandle handle) {
        Library &l = library();
        std::lock_guard<std::mutex> lock(l.mu);
        auto *c = static_cast<Camera *>(handle);
        if (!l.initialized || !l.open.count(c)) return;
        ++l.uses[c];
        camera_ = c;
    }
    ~Use() {
        if (!camera_) return;
        Library &l = library();
        std::lock_guard<std::mutex> lock(l.mu);
        --l.uses[camera_];
        l.cv.notify_all();
    }
    Use(const Use &) = delete;
    Use &operator=(const Use &) = delete;
    Camera *get() const { return camera_; }

  private:
    Camera *camera_ = nullptr;
};

bool initialized() {
    Library &l = library();
    std::lock_guard<std::mutex> lock(l.mu);
    return l.initialized;
}

template <class F> tPvErr guarded(F &&f) noexcept {
    try {
        return f();
    } catch (...) {
        return ePvErrInternalFault;
    }
}

// Runs f on the open camera behind the handle.
template <class F> tPvErr onCamera(tPvHandle handle, F &&f) noexcept {
    return guarded([&]() -> tPvErr {
        if (!initialized()) return ePvErrBadSequence;
        Use use(handle);
        if (!use.get()) return ePvErrBadHandle;
        return f(*use.get());
    });
}

// The same, one feature access at a time, watched as an exchange with the
// device.
template <class F> tPvErr onFeatures(tPvHandle handle, F &&f) noexcept {
    return onCamera(handle, [&](Camera &c) {
        std::lock_guard<std::mutex> lock(c.control);
        Exchange exchange(c);
        return f(c);
    });
}

// Marks the camera of that loss-signal id lost, if it is not freed yet: held
// as a use meanwhile, so that it is not freed under the mark. The device's
// reference the caller took is dropped while the use holds the camera, so
// that it is not the device's last; for a camera already freed, see below.
void markLostBySignal(uint64_t id, ArvDevice *device) {
    Library &l = library();
    Camera *c = nullptr;
    {
        std::lock_guard<std::mutex> lock(l.mu);
        auto it = l.signalled.find(id);
        if (it != l.signalled.end()) {
            c = it->second;
            ++l.uses[c];
        }
    }
    if (!c) {
        // The camera was freed: the device's other references may be gone
        // but the emission's own, which it drops on the heartbeat thread once
        // this handler's emission ends. Ours goes last, after it, so that the
        // device is finalized here (bounded: 1 s).
        for (int k = 0; k < 1000 && g_atomic_int_get(&G_OBJECT(device)->ref_count) > 1; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        g_object_unref(device);
        return;
    }
    markLost(*c);
    g_object_unref(device);
    std::lock_guard<std::mutex> lock(l.mu);
    --l.uses[c];
    l.cv.notify_all();
}

// Aravis's heartbeat thread emits "control-lost", and may still be emitting
// while the camera is freed. The mark is made on a thread of its own that
// holds the device, so that the device's last reference is never dropped on
// the heartbeat thread, whose joining the device's finalization does.
void onControlLost(ArvDevice *device, gpointer data) {
    uint64_t id = reinterpret_cast<uintptr_t>(data);
    g_object_ref(device);
    try {
        std::thread(markLostBySignal, id, device).detach();
    } catch (...) {
        markLostBySignal(id, device);
    }
}

GInetAddress *inetAddress(uint32_t address) {
    uint32_t network = htonl(address);
    return g_inet_address_new_from_bytes(reinterpret_cast<const guint8 *>(&network),
                                         G_SOCKET_FAMILY_IPV4);
}

// Frees a camera record whose capture has ended, once no call uses it.
void freeCamera(Camera *c) {
    Library &l = library();
    // No loss signal reaches the record once it is out of `signalled` and
    // no use holds it.
    if (c->lostHandler) g_signal_handler_disconnect(c->device, c->lostHandler);
    {
        std::unique_lock<std::mutex> lock(l.mu);
        l.signalled.erase(c->signalId);
        l.cv.wait(lock, [&] { return l.uses[c] == 0; });
        l.uses.erase(c);
    }
    {
        Exchange exchange(*c); // giving back control talks to the device
        g_object_unref(c->device);
    }
    stopWatch(*c);
    closeControlSockets(c->controlSockets);
    delete c;
}

void released() {
    Library &l = library();
    std::lock_guard<std::mutex> lock(l.mu);
    --l.releasing;
    l.cv.notify_all();
}

// Ends the capture of a camera taken out of the table (whose end was asked
// for by beginClose) and frees it.
void destroy(Camera *c) {
    finishCapture(*c, true);
    freeCamera(c);
    released();
}

// Lets go of a camera taken out of the table: at once, or on a thread of its
// own from a callback, which cannot wait for the end of a capture, and for a
// lost camera whose control socket could not be cut, whose letting go waits
// out Aravis's control time-outs.
void release(Camera *c) {
    beginClose(*c);
    bool callback = inCallback();
    if (!callback && !(c->lost && !c->severed)) {
        destroy(c);
        return;
    }
    if (!callback) finishCapture(*c, false); // frames handed back before the call returns
    try {
        std::thread([c] { destroy(c); }).detach();
    } catch (...) {
        if (!callback) {
            destroy(c);
        } else {
            released(); // kept: freeing it here would wait for this very callback
        }
    }
}

// An open under way: counted from its start, so that a shut-down waits for
// it before it shuts Aravis down; empty when the library is not set up.
class Opening {
  public:
    Opening() {
        Library &l = library();
        std::lock_guard<std::mutex> lock(l.mu);
        if (!l.initialized) return;
        ++l.opening;
        counted_ = true;
    }
    ~Opening() {
        if (!counted_) return;
        Library &l = library();
        std::lock_guard<std::mutex> lock(l.mu);
        --l.opening;
        l.cv.notify_all();
    }
    Opening(const Opening &) = delete;
    Opening &operator=(const Opening &) = delete;
    explicit operator bool() const { return counted_; }

  private:
    bool counted_ = false;
};

tPvErr openByAddress(uint32_t ipAddr, uint32_t access, tPvHandle *handle) {
    if (!handle) return ePvErrBadParameter;
    *handle = nullptr;
    Opening opening;
    if (!opening) return ePvErrBadSequence;
    if (access != ePvAccessMaster && access != ePvAccessMonitor) return ePvErrBadParameter;
    uint32_t address = ntohl(ipAddr);
    if (address == 0 || address == 0xFFFFFFFFu || IN_MULTICAST(address)) return ePvErrBadParameter;
    // Ask the device itself first, so that an empty address, or a camera
    // another application controls, fails at once.
    uint32_t local = 0, privilege = 0;
    bool refused = false;
    if (!routeSource(address, &local)) return ePvErrNotFound;
    if (!readRegister(address, kPrivilegeRegister, &privilege, &refused))
        return refused ? ePvErrAccessDenied : ePvErrNotFound;
    if (access == ePvAccessMaster && (privilege & 3)) return ePvErrAccessDenied;
    // Its description, before Aravis reads it.
    std::string description;
    if (tPvErr unusable = checkDescription(address, &description)) return unusable;

    GInetAddress *interfaceAddress = inetAddress(local);
    GInetAddress *deviceAddress = inetAddress(address);
    GError *error = nullptr;
    SocketCensus census = controlSocketCensus(local);
    ArvDevice *device;
    bool overdue;
    {
        OpenWatch watch(census, address);
        device = arv_gv_device_new(interfaceAddress, deviceAddress, &error);
        overdue = watch.cut();
    }
    std::vector<int> sockets = newControlSockets(census, device != nullptr);
    g_object_unref(interfaceAddress);
    g_object_unref(deviceAddress);
    if (!device) {
        tPvErr code = overdue ? ePvErrTimeout : error ? errorOf(error) : ePvErrNotFound;
        g_clear_error(&error);
        return code ? code : ePvErrNotFound;
    }
    if (overdue || !sameDescription(device, description)) {
        g_object_unref(device); // the device handed Aravis another one, or stalled
        closeControlSockets(sockets);
        return overdue ? ePvErrTimeout : ePvErrCameraFault;
    }
    ArvGvDevice *gv = ARV_GV_DEVICE(device);
    bool controller = arv_gv_device_is_controller(gv);
    if (access == ePvAccessMaster && !controller) {
        g_object_unref(device); // another application has control
        closeControlSockets(sockets);
        return ePvErrAccessDenied;
    }
    if (access == ePvAccessMonitor && controller) arv_gv_device_leave_control(gv, nullptr);
    arv_device_set_range_check_policy(device, ARV_RANGE_CHECK_POLICY_ENABLE);
    arv_device_set_access_check_policy(device, ARV_ACCESS_CHECK_POLICY_ENABLE);

    auto *c = new Camera;
    c->device = device;
    c->address = address;
    c->controlSockets = std::move(sockets);
    try {
        startWatch(*c);
    } catch (...) {
        freeCamera(c);
        return ePvErrResources;
    }
    {
        // Reading the features talks to the device: watched, so that one
        // that never finishes an answer ends the open.
        Exchange exchange(*c);
        buildAttributes(*c);
    }
    if (c->lost) {
        freeCamera(c);
        return ePvErrTimeout;
    }
    // A monitor has no control to lose.
    Library &l = library();
    if (access == ePvAccessMaster) {
        {
            std::lock_guard<std::mutex> lock(l.mu);
            c->signalId = ++l.lastSignalId;
            l.signalled[c->signalId] = c;
        }
        c->lostHandler =
            g_signal_connect(device, "control-lost", G_CALLBACK(onControlLost),
                             reinterpret_cast<gpointer>(static_cast<uintptr_t>(c->signalId)));
    }

    // Into the table only of a library still set up: a shut-down that began
    // meanwhile has taken the table already.
    {
        std::lock_guard<std::mutex> lock(l.mu);
        if (l.initialized) {
            l.open.insert(c);
            l.uses.try_emplace(c, 0); // a loss signal may already hold a use
            *handle = c;
            return ePvErrSuccess;
        }
    }
    freeCamera(c);
    return ePvErrBadSequence;
}

tPvErr closeCamera(tPvHandle handle) {
    auto *c = static_cast<Camera *>(handle);
    {
        Library &l = library();
        std::lock_guard<std::mutex> lock(l.mu);
        if (!l.initialized) return ePvErrBadSequence;
        if (!l.open.count(c)) return ePvErrBadHandle;
        l.open.erase(c);
        ++l.releasing;
    }
    release(c);
    return ePvErrSuccess;
}

} // namespace

} // namespace pvaravis

using namespace pvaravis;

// The exported operations: everything else in this library is hidden.
#pragma GCC visibility push(default)
extern "C" {

void PVDECL PvVersion(uint32_t *major, uint32_t *minor) {
    if (major) *major = kVersionMajor;
    if (minor) *minor = kVersionMinor;
}

tPvErr PVDECL PvInitialize(void) {
    return guarded([] {
        Library &l = library();
        std::unique_lock<std::mutex> lock(l.mu);
        // After a shut-down under way, and the cameras it let go (which a
        // callback cannot wait for).
        if (!inCallback())
            l.cv.wait(lock,
                      [&l] { return l.shuttingDown == 0 && (l.initialized || l.releasing == 0); });
        if (l.initialized) return ePvErrSuccess;
        discoveryStart();
        l.initialized = true;
        return ePvErrSuccess;
    });
}

void PVDECL PvUnInitialize(void) {
    guarded([] {
        Library &l = library();
        std::vector<Camera *> cameras;
        {
            std::lock_guard<std::mutex> lock(l.mu);
            if (!l.initialized) return ePvErrSuccess;
            l.initialized = false;
            ++l.shuttingDown;
            cameras.assign(l.open.begin(), l.open.end());
            l.open.clear();
            l.releasing += static_cast<int>(cameras.size());
        }
        // Every capture winds down at once, then each camera is let go.
        for (Camera *c : cameras)
            beginClose(*c);
        for (Camera *c : cameras)
            release(c);
        // From a callback, what is let go in the background may wait for
        // this very callback: Aravis then stays set up. Opens under way
        // find the library shut down and let go of their cameras.
        bool callback = inCallback();
        if (!callback) {
            std::unique_lock<std::mutex> lock(l.mu);
            l.cv.wait(lock, [&l] { return l.releasing == 0 && l.opening == 0; });
        }
        discoveryStop(!callback);
        std::lock_guard<std::mutex> lock(l.mu);
        --l.shuttingDown;
        l.cv.notify_all();
        return ePvErrSuccess;
    });
}

uint32_t PVDECL PvCameraCount(void) {
    try {
        return initialized() ? discoveredCount() : 0;
    } catch (...) {
        return 0;
    }
}

uint32_t PVDECL PvCameraListEx(tPvCameraInfoEx *list, uint32_t length, uint32_t *connected,
                               uint32_t size) {
    try {
        if (connected) *connected = 0;
        return initialized() ? listCameras(true, list, length, connected, size) : 0;
    } catch (...) {
        return 0;
    }
}

uint32_t PVDECL PvCameraListUnreachableEx(tPvCameraInfoEx *list, uint32_t length,
                                          uint32_t *connected, uint32_t size) {
    try {
        if (connected) *connected = 0;
        return initialized() ? listCameras(false, list, length, connected, size) : 0;
    } catch (...) {
        return 0;
    }
}

tPvErr PVDECL PvCameraIpSettingsGet(uint32_t uniqueId, tPvIpSettings *settings) {
    return guarded(
        [&] { return initialized() ? ipSettings(uniqueId, settings) : ePvErrBadSequence; });
}

tPvErr PVDECL PvCameraOpenByAddr(uint32_t ipAddr, uint32_t access, tPvHandle *camera) {
    return guarded([&] { return openByAddress(ipAddr, access, camera); });
}

tPvErr PVDECL PvCameraClose(tPvHandle camera) {
    return guarded([&] { return closeCamera(camera); });
}

tPvErr PVDECL PvCaptureAdjustPacketSize(tPvHandle camera, uint32_t maximum) {
    return onFeatures(camera, [&](Camera &c) { return adjustPacketSize(c, maximum); });
}

tPvErr PVDECL PvAttrInfo(tPvHandle camera, const char *name, tPvAttributeInfo *info) {
    return onFeatures(camera, [&](Camera &c) { return attrInfo(c, name, info); });
}

tPvErr PVDECL PvAttrList(tPvHandle camera, tPvAttrListPtr *list, uint32_t *length) {
    return onFeatures(camera, [&](Camera &c) { return attrList(c, list, length); });
}

tPvErr PVDECL PvAttrStringGet(tPvHandle camera, const char *name, char *buffer, uint32_t size,
                              uint32_t *length) {
    return onFeatures(
        camera, [&](Camera &c) { return attrStringGet(c, name, buffer, size, length, false); });
}

tPvErr PVDECL PvAttrStringSet(tPvHandle camera, const char *name, const char *value) {
    return onFeatures(camera, [&](Camera &c) { return attrStringSet(c, name, value, false); });
}

tPvErr PVDECL PvAttrEnumGet(tPvHandle camera, const char *name, char *buffer, uint32_t size,
                            uint32_t *length) {
    return onFeatures(
        camera, [&](Camera &c) { return attrStringGet(c, name, buffer, size, length, true); });
}

tPvErr PVDECL PvAttrEnumSet(tPvHandle camera, const char *name, const char *value) {
    return onFeatures(camera, [&](Camera &c) { return attrStringSet(c, name, value, true); });
}

tPvErr PVDECL PvAttrUint32Get(tPvHandle camera, const char *name, uint32_t *value) {
    return onFeatures(camera, [&](Camera &c) { return attrUint32Get(c, name, value); });
}

tPvErr PVDECL PvAttrUint32Set(tPvHandle camera, const char *name, uint32_t value) {
    return onFeatures(camera, [&](Camera &c) { return attrUint32Set(c, name, value); });
}

tPvErr PVDECL PvAttrInt64Get(tPvHandle camera, const char *name, int64_t *value) {
    return onFeatures(camera, [&](Camera &c) { return attrInt64Get(c, name, value); });
}

tPvErr PVDECL PvAttrInt64Set(tPvHandle camera, const char *name, int64_t value) {
    return onFeatures(camera, [&](Camera &c) { return attrInt64Set(c, name, value); });
}

tPvErr PVDECL PvAttrFloat32Get(tPvHandle camera, const char *name, float *value) {
    return onFeatures(camera, [&](Camera &c) { return attrFloat32Get(c, name, value); });
}

tPvErr PVDECL PvAttrFloat32Set(tPvHandle camera, const char *name, float value) {
    return onFeatures(camera, [&](Camera &c) { return attrFloat32Set(c, name, value); });
}

tPvErr PVDECL PvCommandRun(tPvHandle camera, const char *name) {
    return onFeatures(camera, [&](Camera &c) { return commandRun(c, name); });
}

tPvErr PVDECL PvCaptureStart(tPvHandle camera) {
    return onCamera(camera, [](Camera &c) { return captureStart(c); });
}

tPvErr PVDECL PvCaptureEnd(tPvHandle camera) {
    return onCamera(camera, [](Camera &c) { return captureEnd(c); });
}

tPvErr PVDECL PvCaptureQueueFrame(tPvHandle camera, tPvFrame *frame, tPvFrameCallback callback) {
    return onCamera(camera, [&](Camera &c) { return queueFrame(c, frame, callback); });
}

tPvErr PVDECL PvCaptureQueueClear(tPvHandle camera) {
    return onCamera(camera, [](Camera &c) { return queueClear(c); });
}

tPvErr PVDECL PvCaptureWaitForFrameDone(tPvHandle camera, tPvFrame *frame, uint32_t timeout) {
    return onCamera(camera, [&](Camera &c) { return waitForFrame(c, frame, timeout); });
}

} // extern "C"
#pragma GCC visibility pop
