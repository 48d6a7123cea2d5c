// The attribute layer: its operations, and what its parts share: GenICam's
// rules for one feature (features.cpp), the names this library maps onto
// standard features (mapped.cpp), and the listing and typed access
// (attributes.cpp).
#pragma once

#include "library.h"

#include <string>

namespace pvaravis {

// ---------------------------------------------------------------------------
// The operations (attributes.cpp, mapped.cpp)

void buildAttributes(Camera &camera);
tPvErr attrInfo(Camera &camera, const char *name, tPvAttributeInfo *info);
tPvErr attrList(Camera &camera, tPvAttrListPtr *list, uint32_t *length);
tPvErr attrStringGet(Camera &camera, const char *name, char *buffer, uint32_t size,
                     uint32_t *length, bool enumeration);
tPvErr attrStringSet(Camera &camera, const char *name, const char *value, bool enumeration);
tPvErr attrUint32Get(Camera &camera, const char *name, uint32_t *value);
tPvErr attrUint32Set(Camera &camera, const char *name, uint32_t value);
tPvErr attrInt64Get(Camera &camera, const char *name, int64_t *value);
tPvErr attrInt64Set(Camera &camera, const char *name, int64_t value);
tPvErr attrFloat32Get(Camera &camera, const char *name, float *value);
tPvErr attrFloat32Set(Camera &camera, const char *name, float value);
tPvErr commandRun(Camera &camera, const char *name);
tPvErr adjustPacketSize(Camera &camera, uint32_t maximum);

// ---------------------------------------------------------------------------
// One feature by GenICam's rules (features.cpp)

ArvGcNode *nodeOf(Camera &c, const char *name);
// The datatype code of a node; 0 for nodes that are no attribute (categories,
// enumeration entries, ports). An integer is unsigned 32-bit when its values
// lie within 0..4294967295 as far as the camera says (the range its
// description gives, else its value now), else signed 64-bit.
uint32_t datatypeOf(ArvGcNode *node);
// pIsImplemented; a feature whose answer cannot be read counts as not there.
bool implemented(ArvGcNode *node);
// Whether the feature's value comes through an event's data or a frame's
// chunk data, which a plain read outside that event or frame cannot reach.
bool eventOrChunk(ArvGcNode *node);

// Maps an Aravis failure of a feature access to a result code; a control
// time-out marks the camera lost, so that later calls fail at once.
tPvErr failure(Camera &c, GError *error);
// Whether the feature can be read now: not event or chunk data, and
// available (pIsAvailable).
tPvErr readable(Camera &c, ArvGcNode *node);
// Whether it can be written now: available, not read-only and not locked
// (pIsLocked).
tPvErr writable(Camera &c, ArvGcNode *node);
// Whether it is locked now; a lock that cannot be read counts as locked.
bool lockedNow(ArvGcNode *node);
// Whether the enumeration's entry by that name is implemented (else
// OutOfRange, as for no entry) and available now (else Unavailable).
tPvErr entryAvailable(Camera &c, ArvGcNode *enumeration, const char *entry);
// OutOfRange for an integer value outside the feature's present range.
tPvErr checkRange(Camera &c, ArvGcNode *node, int64_t value);

// An enumeration's value as the name of its entry; OutOfRange when the
// camera's value matches no entry.
tPvErr enumerationGet(Camera &c, ArvGcNode *node, std::string *value);
// Sets an enumeration by the name of an entry: OutOfRange for no such entry,
// Unavailable for one not offered now. The value it has already is success,
// also where it cannot be written now (read-only, locked, entry unavailable).
tPvErr enumerationSet(Camera &c, ArvGcNode *node, const char *value);

// ---------------------------------------------------------------------------
// Mapped names (mapped.cpp)

// "FrameStartTriggerMode": "FixedRate", "Freerun", "Software" or "SyncInN".
tPvErr frameStartGet(Camera &c, std::string *value);
tPvErr frameStartSet(Camera &c, const char *value);
// "TotalBytesPerFrame".
tPvErr payloadSize(Camera &c, uint32_t *value);
// "PacketSize": the stream channel's packet size.
tPvErr packetSizeGet(Camera &c, uint32_t *value);
tPvErr packetSizeSet(Camera &c, uint32_t value);
bool packetSizeLocked(Camera &c);

} // namespace pvaravis
