// The host records the module fills, as the stand-in host lays them out and
// as the module writes them. The byte figures are those of the 32-bit
// platform the module is built for; on a 64-bit build, where host string
// slots widen, only what holds on both is checked. (The layouts of the
// host's and the camera library's own records are in host_facts_test and
// camera_facts_test.)
#include "session.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr bool k32 = sizeof(void *) == 4;

// The camera record as a C compiler lays it out here: the module's writes and
// the host's tag offsets must both agree with it.
struct CameraRecord {
    IDL_LONG uniqueId;
    IDL_STRING cameraName, modelName, partNumber, serialNumber, firmwareVersion;
    IDL_LONG permittedAccess, interfaceId, interfaceType, ipConfigMode;
    IDL_STRING ipAddress, ipSubnet, ipGateway;
};

struct Field {
    const char *tag;
    int type;
    size_t offset;    // on this build
    size_t offset32;  // on the 32-bit platform
    IDL_LONG number;  // the value of a scalar field
    const char *text; // the text of a string field
};

// Record `index` of the structure array v: its size, tags, types and offsets,
// and what the module wrote at each offset.
void expectRecord(IDL_VPTR v, size_t index, const std::vector<Field> &fields, size_t size,
                  size_t size32) {
    EXPECT_EQ(idlhost::recordSize(v), size);
    if (k32) {
        EXPECT_EQ(size, size32);
    }
    std::vector<std::string> tags;
    for (const Field &f : fields)
        tags.push_back(f.tag);
    EXPECT_EQ(idlhost::tagNames(v), tags);

    const UCHAR *record = v->value.s.arr->data + index * idlhost::recordSize(v);
    for (const Field &f : fields) {
        SCOPED_TRACE(f.tag);
        EXPECT_EQ(idlhost::tagType(v, f.tag), f.type);
        EXPECT_EQ(idlhost::tagOffset(v, f.tag), long(f.offset));
        if (k32) {
            EXPECT_EQ(f.offset, f.offset32);
        }
        if (f.type == IDL_TYP_STRING)
            EXPECT_EQ(idlhost::text(*reinterpret_cast<const IDL_STRING *>(record + f.offset)),
                      f.text);
        else
            EXPECT_EQ(*reinterpret_cast<const IDL_LONG *>(record + f.offset), f.number);
    }
}

// An IPv4 address in network byte order, as it lies in memory on a little-endian machine.
constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return a | b << 8 | c << 16 | d << 24;
}

class Layout : public Session {};

TEST_F(Layout, CameraRecordHas116BytesWithEveryFieldAtItsOffset) {
    tPvCameraInfoEx e = pvstub::entry(5, "SN5", "Cam5");
    std::snprintf(e.ModelName, sizeof e.ModelName, "Model5");
    std::snprintf(e.PartNumber, sizeof e.PartNumber, "Part5");
    std::snprintf(e.FirmwareVersion, sizeof e.FirmwareVersion, "FW5");
    e.PermittedAccess = 0x104;
    e.InterfaceId = 0x205;
    e.InterfaceType = 0x306; // not read: INTERFACETYPE stays 0
    tPvIpSettings s{};
    s.ConfigMode = 2;
    s.CurrentIpAddress = ip(10, 0, 0, 5);
    s.CurrentIpSubnet = ip(255, 255, 255, 0);
    s.CurrentIpGateway = ip(10, 0, 0, 254);
    pvstub::setReachable({e});
    pvstub::setUnreachable({pvstub::entry(6, "SN6", "Cam6")});
    pvstub::setIpSettings(5, s);

    auto out = call("QORA_LIST");
    ASSERT_FALSE(out.abandoned) << out.error;
    ASSERT_NE(out.value, nullptr);
    ASSERT_TRUE(out.value->flags & IDL_V_STRUCT);
    ASSERT_EQ(out.value->value.s.arr->n_elts, 2);

    // 180-byte entries: the size passed, and the second listing's start one entry on.
    EXPECT_EQ(pvstub::calls("PvCameraListEx"), std::vector<std::string>{"PvCameraListEx(50,180)"});
    EXPECT_EQ(pvstub::calls("PvCameraListUnreachableEx"),
              std::vector<std::string>{"PvCameraListUnreachableEx(+1,49,180)"});

    // Host string slots follow one another.
    EXPECT_EQ(idlhost::tagOffset(out.value, "MODELNAME") -
                  idlhost::tagOffset(out.value, "CAMERANAME"),
              long(sizeof(IDL_STRING)));
#define AT(member) offsetof(CameraRecord, member)
    expectRecord(out.value, 0,
                 {
                     {"UNIQUEID", IDL_TYP_LONG, AT(uniqueId), 0, 5, nullptr},
                     {"CAMERANAME", IDL_TYP_STRING, AT(cameraName), 4, 0, "Cam5"},
                     {"MODELNAME", IDL_TYP_STRING, AT(modelName), 16, 0, "Model5"},
                     {"PARTNUMBER", IDL_TYP_STRING, AT(partNumber), 28, 0, "Part5"},
                     {"SERIALNUMBER", IDL_TYP_STRING, AT(serialNumber), 40, 0, "SN5"},
                     {"FIRMWAREVERSION", IDL_TYP_STRING, AT(firmwareVersion), 52, 0, "FW5"},
                     {"PERMITTEDACCESS", IDL_TYP_LONG, AT(permittedAccess), 64, 0x104, nullptr},
                     {"INTERFACEID", IDL_TYP_LONG, AT(interfaceId), 68, 0x205, nullptr},
                     {"INTERFACETYPE", IDL_TYP_LONG, AT(interfaceType), 72, 0, nullptr},
                     {"IPCONFIGMODE", IDL_TYP_LONG, AT(ipConfigMode), 76, 2, nullptr},
                     {"IPADDRESS", IDL_TYP_STRING, AT(ipAddress), 80, 0, "10.0.0.5"},
                     {"IPSUBNET", IDL_TYP_STRING, AT(ipSubnet), 92, 0, "255.255.255.0"},
                     {"IPGATEWAY", IDL_TYP_STRING, AT(ipGateway), 104, 0, "10.0.0.254"},
                 },
                 sizeof(CameraRecord), 116);
#undef AT
    idlhost::release(out.value);
}

TEST_F(Layout, FrameInformationRecordHas44BytesAt4ByteSteps) {
    int camera = pvstub::addCamera({});
    for (auto [name, value] : {std::pair{"Width", 40u}, std::pair{"Height", 30u}}) {
        pvstub::Attribute a = pvstub::attribute(camera, name);
        a.uint = value;
        pvstub::setAttribute(camera, a);
    }
    open();
    IDL_VPTR info = idlhost::undefinedVar();
    auto out = call("QORA_ACQUIRE", {str("10.0.0.1"), lng(2), info});
    ASSERT_FALSE(out.abandoned) << out.error;
    ASSERT_TRUE(info->flags & IDL_V_STRUCT);
    ASSERT_EQ(info->value.s.arr->n_elts, 2);

    // Record 1, the second frame: its time stamp, 1000 after the stand-in's
    // first one (0xFFFFFF00), carries into the high half.
    expectRecord(info, 1,
                 {
                     {"STATUS", IDL_TYP_LONG, 0, 0, 0, nullptr},
                     {"WIDTH", IDL_TYP_ULONG, 4, 4, 40, nullptr},
                     {"HEIGHT", IDL_TYP_ULONG, 8, 8, 30, nullptr},
                     {"REGIONX", IDL_TYP_ULONG, 12, 12, 0, nullptr},
                     {"REGIONY", IDL_TYP_ULONG, 16, 16, 0, nullptr},
                     {"FORMAT", IDL_TYP_LONG, 20, 20, 1, nullptr},
                     {"BITDEPTH", IDL_TYP_ULONG, 24, 24, 16, nullptr},
                     {"BAYERPATTERN", IDL_TYP_LONG, 28, 28, 0, nullptr},
                     {"FRAMECOUNT", IDL_TYP_ULONG, 32, 32, 2, nullptr},
                     {"TIMESTAMPLO", IDL_TYP_ULONG, 36, 36, 0x2E8, nullptr},
                     {"TIMESTAMPHI", IDL_TYP_ULONG, 40, 40, 1, nullptr},
                 },
                 44, 44);
    idlhost::release(out.value);
}

} // namespace
