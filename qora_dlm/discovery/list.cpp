// QORA_LIST: the cameras the library can see, reachable ones first, printed
// one line each and returned as an array of camera records.
#include "camera/pvapi.h"
#include "host/report.h"
#include "module/module.h"
#include "module/platform.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

static constexpr uint32_t kListEntries = 50;
static constexpr int kMaxWaits = 10;
static constexpr unsigned kWaitMs = 250;
static constexpr size_t kFieldChars = 31; // a text field's characters before its terminator

static const char emptyText[] = "";

// One record per camera, laid out as the host lays out the tag table below.
struct CameraRecord {
    IDL_LONG uniqueId;
    IDL_STRING cameraName;
    IDL_STRING modelName;
    IDL_STRING partNumber;
    IDL_STRING serialNumber;
    IDL_STRING firmwareVersion;
    IDL_LONG permittedAccess;
    IDL_LONG interfaceId;
    IDL_LONG interfaceType; // always 0
    IDL_LONG ipConfigMode;
    IDL_STRING ipAddress;
    IDL_STRING ipSubnet;
    IDL_STRING ipGateway;
};
#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(CameraRecord) == 116 && offsetof(CameraRecord, permittedAccess) == 64 &&
                  offsetof(CameraRecord, ipAddress) == 80 &&
                  offsetof(CameraRecord, ipGateway) == 104,
              "camera record layout");
#endif

#define TAG(name, type)                                                                            \
    { name, nullptr, reinterpret_cast<void *>(intptr_t(type)), 0 }
static IDL_STRUCT_TAG_DEF cameraTags[] = {
    TAG("UNIQUEID", IDL_TYP_LONG),          // entry's unique id, its 32 bits read as signed
    TAG("CAMERANAME", IDL_TYP_STRING),      // entry's camera name
    TAG("MODELNAME", IDL_TYP_STRING),       // entry's model name
    TAG("PARTNUMBER", IDL_TYP_STRING),      // entry's part number
    TAG("SERIALNUMBER", IDL_TYP_STRING),    // entry's serial number
    TAG("FIRMWAREVERSION", IDL_TYP_STRING), // entry's firmware version
    TAG("PERMITTEDACCESS", IDL_TYP_LONG),   // entry's permitted-access word
    TAG("INTERFACEID", IDL_TYP_LONG),       // entry's interface id
    TAG("INTERFACETYPE", IDL_TYP_LONG),     // not written: 0
    TAG("IPCONFIGMODE", IDL_TYP_LONG),      // settings' configuration mode; 0 if unread
    TAG("IPADDRESS", IDL_TYP_STRING),       // settings' address, dotted; "" if unread
    TAG("IPSUBNET", IDL_TYP_STRING),        // settings' subnet mask, dotted; "" if unread
    TAG("IPGATEWAY", IDL_TYP_STRING),       // settings' gateway, dotted; "" if unread
    {nullptr, nullptr, nullptr, 0},
};
#undef TAG

// A text field of an entry, read to at most 31 characters whether or not the
// library terminated it.
static const char *fieldText(char (&out)[kFieldChars + 1], const char *field) {
    size_t n = 0;
    while (n < kFieldChars && field[n])
        n++;
    std::memcpy(out, field, n);
    out[n] = 0;
    return out;
}

// A device's text for a printed line: each byte outside printable ASCII
// shown as an escape (\n, \r, \t, else \xHH), so that a device cannot start
// a line of its own or send the terminal a control sequence. At most
// kShownChars characters, no escape cut; printable text is shown as it is.
static constexpr size_t kShownChars = 41; // two of them and the rest fit the line
static const char *shownText(char (&out)[kShownChars + 1], const char *text) {
    static const char hex[] = "0123456789abcdef";
    size_t n = 0;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c; c++) {
        char escape[4];
        size_t width = 0;
        if (*c >= 0x20 && *c < 0x7F) {
            escape[width++] = char(*c);
        } else if (*c == '\n' || *c == '\r' || *c == '\t') {
            escape[width++] = '\\';
            escape[width++] = *c == '\n' ? 'n' : *c == '\r' ? 'r' : 't';
        } else {
            escape[width++] = '\\';
            escape[width++] = 'x';
            escape[width++] = hex[*c >> 4];
            escape[width++] = hex[*c & 0xF];
        }
        if (n + width > kShownChars) break;
        std::memcpy(out + n, escape, width);
        n += width;
    }
    out[n] = 0;
    return out;
}

// Lists into entries from `first` on, holding the library to the capacity it was given.
static uint32_t listInto(tPvCameraInfoEx *list, uint32_t first, bool reachable) {
    uint32_t capacity = kListEntries - first;
    uint32_t filled =
        reachable
            ? PvCameraListEx(list + first, capacity, nullptr, sizeof(tPvCameraInfoEx))
            : PvCameraListUnreachableEx(list + first, capacity, nullptr, sizeof(tPvCameraInfoEx));
    return filled < capacity ? filled : capacity;
}

// Fills the four IP fields when the settings can be read; each dotted text is
// stored before the next conversion overwrites it.
static void storeIpSettings(CameraRecord *record, uint32_t uniqueId) {
    tPvIpSettings settings;
    std::memset(&settings, 0, sizeof settings);
    if (PvCameraIpSettingsGet(uniqueId, &settings) != ePvErrSuccess) return;
    record->ipConfigMode = IDL_LONG(settings.ConfigMode);
    IDL_StrStore(&record->ipAddress, addressToText(settings.CurrentIpAddress));
    IDL_StrStore(&record->ipSubnet, addressToText(settings.CurrentIpSubnet));
    IDL_StrStore(&record->ipGateway, addressToText(settings.CurrentIpGateway));
}

IDL_VPTR qoraList(int, IDL_VPTR[], char *) {
    char msg[kShortMessage];
    // Zeroed, so an entry the library reports but leaves unwritten reads as
    // empty rather than as whatever the stack held.
    tPvCameraInfoEx list[kListEntries] = {};

    // Give the library a moment to see a first camera.
    for (int waits = 0; PvCameraCount() == 0 && waits < kMaxWaits; waits++)
        sleepMs(kWaitMs);

    uint32_t n = listInto(list, 0, true);
    if (n < kListEntries) n += listInto(list, n, false);

    std::snprintf(msg, sizeof msg, "%d camera detected", int(n));
    blockInfo(msg);
    if (n == 0) return IDL_GettmpLong(-1);

    IDL_VPTR result = nullptr;
    IDL_StructDefPtr definition = IDL_MakeStruct(nullptr, cameraTags);
    CameraRecord *records = reinterpret_cast<CameraRecord *>(
        IDL_MakeTempStructVector(definition, IDL_MEMINT(n), &result, /* zero */ 1));

    for (uint32_t i = 0; i < n; i++) {
        const tPvCameraInfoEx &entry = list[i];
        CameraRecord *record = &records[i];
        char serial[kFieldChars + 1], name[kFieldChars + 1], text[kFieldChars + 1];
        char shownSerial[kShownChars + 1], shownName[kShownChars + 1];

        storeIpSettings(record, entry.UniqueId);
        const char *ip = record->ipAddress.slen != 0 ? record->ipAddress.s : emptyText;
        std::snprintf(msg, sizeof msg, "%s [ID %u] [Name %s] [IP %s]",
                      shownText(shownSerial, fieldText(serial, entry.SerialNumber)),
                      unsigned(entry.UniqueId),
                      shownText(shownName, fieldText(name, entry.CameraName)), ip);
        blockInfo(msg);

        record->uniqueId = IDL_LONG(entry.UniqueId);
        IDL_StrStore(&record->cameraName, name);
        IDL_StrStore(&record->modelName, fieldText(text, entry.ModelName));
        IDL_StrStore(&record->partNumber, fieldText(text, entry.PartNumber));
        IDL_StrStore(&record->serialNumber, serial);
        IDL_StrStore(&record->firmwareVersion, fieldText(text, entry.FirmwareVersion));
        record->permittedAccess = IDL_LONG(entry.PermittedAccess);
        record->interfaceId = IDL_LONG(entry.InterfaceId);
    }
    return result;
}
