/*
 * The camera-control library's interface, as far as this module uses it: our
 * own declarations of its operations (with the ordinals by which the Windows
 * build binds them) and of its records.
 *
 * Records keep the field order of the 32-bit platform. On 64-bit builds every
 * field stays 32 bits wide except the pointers (camera handle, text pointers,
 * buffer addresses and context words), which widen with natural alignment.
 * Every camera library built for the Linux module follows that layout.
 */
#ifndef QORA_PVAPI_H
#define QORA_PVAPI_H

#include <stddef.h>
#include <stdint.h>

#ifdef _WIN32
#define PVDECL __stdcall
#else
#define PVDECL
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void *tPvHandle;
typedef int32_t tPvErr; /* 0 = success */

enum {
    ePvErrSuccess = 0,
    ePvErrCameraFault = 1,
    ePvErrInternalFault = 2,
    ePvErrBadHandle = 3,
    ePvErrBadParameter = 4,
    ePvErrBadSequence = 5,
    ePvErrNotFound = 6, /* the only code the module gives a meaning */
    ePvErrAccessDenied = 7,
    ePvErrUnplugged = 8,
    ePvErrInvalidSetup = 9,
    ePvErrResources = 10,
    ePvErrQueueFull = 12,
    ePvErrBufferTooSmall = 13,
    ePvErrCancelled = 14,
    ePvErrDataLost = 15,
    ePvErrDataMissing = 16,
    ePvErrTimeout = 17,
    ePvErrOutOfRange = 18,
    ePvErrWrongType = 19,
    ePvErrForbidden = 20,
    ePvErrUnavailable = 21,
};

enum {
    ePvAccessMonitor = 2,
    ePvAccessMaster = 4,
};

/* Attribute datatype codes. */
enum {
    ePvDatatypeUnknown = 0,
    ePvDatatypeCommand = 1,
    ePvDatatypeRaw = 2,
    ePvDatatypeString = 3,
    ePvDatatypeEnum = 4,
    ePvDatatypeUint32 = 5,
    ePvDatatypeFloat32 = 6,
    ePvDatatypeInt64 = 7,
    ePvDatatypeBoolean = 8,
};

#define PVINFINITE 0xFFFFFFFFu

/* Camera information entry, 180 bytes. */
typedef struct {
    uint32_t StructVer;
    uint32_t UniqueId;
    char CameraName[32];
    char ModelName[32];
    char PartNumber[32];
    char SerialNumber[32];
    char FirmwareVersion[32];
    uint32_t PermittedAccess;
    uint32_t InterfaceId;
    uint32_t InterfaceType;
} tPvCameraInfoEx;

/* IP settings record, 64 bytes; addresses in network byte order. */
typedef struct {
    uint32_t ConfigMode;
    uint32_t ConfigModeSupport;
    uint32_t CurrentIpAddress;
    uint32_t CurrentIpSubnet;
    uint32_t CurrentIpGateway;
    uint32_t PersistentIpAddr;
    uint32_t PersistentIpSubnet;
    uint32_t PersistentIpGateway;
    uint32_t _reserved[8];
} tPvIpSettings;

/* Attribute information record, 32 bytes on the 32-bit platform. */
typedef struct {
    uint32_t Datatype;
    uint32_t Flags;
    const char *Category;
    const char *Impact;
    uint32_t _reserved[4];
} tPvAttributeInfo;

/* Frame descriptor, 244 bytes on the 32-bit platform. */
typedef struct {
    void *ImageBuffer;
    uint32_t ImageBufferSize;
    void *AncillaryBuffer;
    uint32_t AncillaryBufferSize;
    void *Context[4];
    uint32_t _reserved1[8];

    tPvErr Status;
    uint32_t ImageSize;
    uint32_t AncillarySize;
    uint32_t Width;
    uint32_t Height;
    uint32_t RegionX;
    uint32_t RegionY;
    uint32_t Format;
    uint32_t BitDepth;
    uint32_t BayerPattern;
    uint32_t FrameCount;
    uint32_t TimestampLo;
    uint32_t TimestampHi;
    uint32_t _reserved2[32];
} tPvFrame;

typedef void(PVDECL *tPvFrameCallback)(tPvFrame *frame);
typedef const char *const *tPvAttrListPtr;

/* Operations; the number is the ordinal the Windows build binds. */
void PVDECL PvVersion(uint32_t *major, uint32_t *minor); /* 1 */
tPvErr PVDECL PvInitialize(void);                        /* 2 */
void PVDECL PvUnInitialize(void);                        /* 3 */
uint32_t PVDECL PvCameraCount(void);                     /* 10 */
uint32_t PVDECL PvCameraListEx(tPvCameraInfoEx *list, uint32_t length, uint32_t *connected,
                               uint32_t size); /* 35 */
uint32_t PVDECL PvCameraListUnreachableEx(tPvCameraInfoEx *list, uint32_t length,
                                          uint32_t *connected, uint32_t size);         /* 65 */
tPvErr PVDECL PvCameraIpSettingsGet(uint32_t uniqueId, tPvIpSettings *settings);       /* 600 */
tPvErr PVDECL PvCameraOpenByAddr(uint32_t ipAddr, uint32_t access, tPvHandle *camera); /* 70 */
tPvErr PVDECL PvCameraClose(tPvHandle camera);                                         /* 50 */
tPvErr PVDECL PvCaptureAdjustPacketSize(tPvHandle camera, uint32_t maximum);           /* 460 */
tPvErr PVDECL PvAttrInfo(tPvHandle camera, const char *name, tPvAttributeInfo *info);  /* 130 */
tPvErr PVDECL PvAttrList(tPvHandle camera, tPvAttrListPtr *list, uint32_t *length);    /* 110 */
tPvErr PVDECL PvAttrStringGet(tPvHandle camera, const char *name, char *buffer, uint32_t size,
                              uint32_t *length);                                      /* 220 */
tPvErr PVDECL PvAttrStringSet(tPvHandle camera, const char *name, const char *value); /* 230 */
tPvErr PVDECL PvAttrEnumGet(tPvHandle camera, const char *name, char *buffer, uint32_t size,
                            uint32_t *length);                                      /* 240 */
tPvErr PVDECL PvAttrEnumSet(tPvHandle camera, const char *name, const char *value); /* 250 */
tPvErr PVDECL PvAttrUint32Get(tPvHandle camera, const char *name, uint32_t *value); /* 260 */
tPvErr PVDECL PvAttrUint32Set(tPvHandle camera, const char *name, uint32_t value);  /* 270 */
tPvErr PVDECL PvAttrFloat32Get(tPvHandle camera, const char *name, float *value);   /* 280 */
tPvErr PVDECL PvAttrFloat32Set(tPvHandle camera, const char *name, float value);    /* 290 */
tPvErr PVDECL PvCommandRun(tPvHandle camera, const char *name);                     /* 190 */
tPvErr PVDECL PvCaptureStart(tPvHandle camera);                                     /* 400 */
tPvErr PVDECL PvCaptureEnd(tPvHandle camera);                                       /* 410 */
tPvErr PVDECL PvCaptureQueueFrame(tPvHandle camera, tPvFrame *frame,
                                  tPvFrameCallback callback); /* 430 */
tPvErr PVDECL PvCaptureQueueClear(tPvHandle camera);          /* 440 */
tPvErr PVDECL PvCaptureWaitForFrameDone(tPvHandle camera, tPvFrame *frame,
                                        uint32_t timeout); /* 450 */

/* Signed 64-bit integer attributes (datatype 7). Not every library has
 * them: the Windows build binds neither by ordinal but looks both up by name
 * in the loaded library (camera/int64.h). */
tPvErr PVDECL PvAttrInt64Get(tPvHandle camera, const char *name, int64_t *value);
tPvErr PVDECL PvAttrInt64Set(tPvHandle camera, const char *name, int64_t value);
typedef tPvErr(PVDECL *tPvAttrInt64Get)(tPvHandle camera, const char *name, int64_t *value);
typedef tPvErr(PVDECL *tPvAttrInt64Set)(tPvHandle camera, const char *name, int64_t value);

#ifdef __cplusplus
}
#endif

#endif
