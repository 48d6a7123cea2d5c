// QORA_OPEN and QORA_CLOSE: open a camera by its address text, prepare it for
// acquisition and keep it in the pool under that text; close it again.
#include "camera/pvapi.h"
#include "cameras/pool.h"
#include "host/report.h"
#include "module/module.h"
#include "module/platform.h"

static constexpr uint32_t kMaxPacketSize = 8228;

void qoraOpen(int, IDL_VPTR argv[], char *) {
    char msg[kLongMessage];
    const char *name = IDL_VarGetString(argv[0]);
    if (poolFind(name)) {
        reportInfof(msg, sizeof msg, "QoraOpen: %s already open", name);
        return;
    }
    reportInfo("Camera not in pool");

    // The text goes to the library as converted, unchecked: the library decides.
    tPvHandle camera = nullptr;
    tPvErr err = PvCameraOpenByAddr(addressFromText(name), ePvAccessMaster, &camera);
    if (err != ePvErrSuccess) reportErrorf(msg, sizeof msg, "PvCameraOpenByAddr error %d", err);

    err = PvCaptureAdjustPacketSize(camera, kMaxPacketSize);
    if (err != ePvErrSuccess)
        reportInfof(msg, sizeof msg, "PvCaptureAdjustPacketSize error %d", err);

    uint32_t packetSize = 0;
    err = PvAttrUint32Get(camera, "PacketSize", &packetSize);
    if (err == ePvErrSuccess)
        reportInfof(msg, sizeof msg, "PacketSize is %d", int(packetSize));
    else
        reportInfof(msg, sizeof msg, "PvAttrUint32Get error %d", err);

    err = PvAttrEnumSet(camera, "PixelFormat", "Mono16");
    if (err == ePvErrSuccess)
        reportInfo("PixelFormat set to Mono16");
    else
        reportInfof(msg, sizeof msg, "PixelFormat->Mono16 error %d", err);

    int added = poolAdd(name, camera);
    if (added != 0) {
        // A camera kept nowhere could never be closed: give it back first.
        PvCameraClose(camera);
        reportErrorf(msg, sizeof msg, "QoraOpen poolAdd error %d", added);
    }
}

// The slot is freed whether or not the library's close succeeded.
void qoraClose(int, IDL_VPTR argv[], char *) {
    char msg[kLongMessage];
    const char *name = IDL_VarGetString(argv[0]);
    tPvHandle camera = poolFind(name);
    if (!camera) return;
    tPvErr err = PvCameraClose(camera);
    if (err != ePvErrSuccess)
        reportInfof(msg, sizeof msg, "PvCameraClose error %d", err);
    else
        reportInfo("Camera close done");
    poolRemove(name);
}
