// The camera library's binary interface as the library defines it, written
// here as literal numbers, and our declarations (camera/pvapi.h and the
// ordinal tables) checked against them: the ordinals, the calling
// convention, the constants the module hands over or interprets, and the
// records it shares with the library, on 32-bit Windows and in the 64-bit
// layout that every camera library for the Linux module follows.
#include "camera/pvapi.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>

#ifdef _WIN32
#include "pe_imports.h"

#include <windows.h>
#endif

namespace {

// Pointer width alone picks the layout, so a 64-bit build on whatever system is checked against
// the second figure of each pair.
constexpr bool k32 = sizeof(void *) == 4;

// The figure for this build: 32-bit Windows or 64-bit Linux.
constexpr size_t on(size_t win32, size_t linux64) {
    // With 4-byte pointers on(244, 280) gives 244, with 8-byte pointers 280. Figures written
    // without on() must hold in both layouts.
    return k32 ? win32 : linux64;
}

// Every operation the module binds, by the ordinal the library exports it under.
const std::map<std::string, int> kOrdinals = {
    {"PvVersion", 1},
    {"PvInitialize", 2},
    {"PvUnInitialize", 3},
    {"PvCameraCount", 10},
    {"PvCameraListEx", 35},
    {"PvCameraClose", 50},
    {"PvCameraListUnreachableEx", 65},
    {"PvCameraOpenByAddr", 70},
    {"PvAttrList", 110},
    {"PvAttrInfo", 130},
    {"PvCommandRun", 190},
    {"PvAttrStringGet", 220},
    {"PvAttrStringSet", 230},
    {"PvAttrEnumGet", 240},
    {"PvAttrEnumSet", 250},
    {"PvAttrUint32Get", 260},
    {"PvAttrUint32Set", 270},
    {"PvAttrFloat32Get", 280},
    {"PvAttrFloat32Set", 290},
    {"PvCaptureStart", 400},
    {"PvCaptureEnd", 410},
    {"PvCaptureQueueFrame", 430},
    {"PvCaptureQueueClear", 440},
    {"PvCaptureWaitForFrameDone", 450},
    {"PvCaptureAdjustPacketSize", 460},
    {"PvCameraIpSettingsGet", 600},
};

// The "Name@bytes @ordinal NONAME" lines of a module definition file, as name -> ordinal.
std::map<std::string, int> definedOrdinals(const char *path) {
    std::map<std::string, int> ordinals;
    // A file that cannot be opened records a failure here but does not stop the function, since an
    // ASSERT cannot be used where a value is returned. The loop then reads nothing and the caller
    // compares an empty map.
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    bool exports = false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string name, ordinal;
        // Words are split at white space and what follows the second, such as NONAME, is ignored.
        // A blank line leaves both strings empty and is passed over below.
        words >> name >> ordinal;
        if (name == "EXPORTS") exports = true;
        // The EXPORTS line sets the flag and is then skipped itself, as it does not start with
        // "Pv". Lines ahead of it never count as exports.
        if (!exports || name.rfind("Pv", 0) != 0) continue;
        EXPECT_EQ(ordinal.rfind('@', 0), 0u) << line;
        // "PvAttrList@12 @110 NONAME" is stored as PvAttrList -> 110: the byte count is cut off at
        // the first @ and the ordinal read after its own. A name listed twice keeps the later
        // ordinal.
        ordinals[name.substr(0, name.find('@'))] = std::stoi(ordinal.substr(1));
    }
    return ordinals;
}

// Whole maps are compared, so a missing operation, an extra one and a changed ordinal each fail.
// An operation added to either definition file must be added to kOrdinals too.
TEST(CameraFacts, OrdinalTablesGiveEveryOperationItsOrdinal) {
    EXPECT_EQ(definedOrdinals(QORA_PVAPI_DEF), kOrdinals) << "the module's import table";
    EXPECT_EQ(definedOrdinals(PVSTUB_PVAPI_DEF), kOrdinals) << "the stand-in's export table";
}

#ifdef _WIN32
// The operations not every library has, which the module looks up by these
// plain names in the loaded library: the stand-in exports them so.
TEST(CameraFacts, Signed64BitOperationsAreFoundByTheirPlainNames) {
    HMODULE library = LoadLibraryW(L"PvAPI.dll");
    ASSERT_NE(library, nullptr);
    for (const char *name : {"PvAttrInt64Get", "PvAttrInt64Set"}) {
        EXPECT_FALSE(kOrdinals.count(name)) << name << " is bound by name, not by ordinal";
        // GetProcAddress matches the exact spelling, so an export decorated with an underscore or
        // a byte count would not be found under the plain name.
        EXPECT_NE(GetProcAddress(library, name), nullptr) << name;
    }
}

// The module's imports from PvAPI.dll, as its loaded image lists them:
// ordinals, and the names of any imported by name.
void pvapiImports(std::set<int> &ordinals, std::set<std::string> &names) {
    // The function returns void because ASSERT_NE leaves it with a bare return. The caller still
    // runs on, with both sets empty, and fails when it compares the ordinals.
    HMODULE module = LoadLibraryA(QORA_MODULE_PATH);
    ASSERT_NE(module, nullptr);
    // A loaded module's handle is its base address. The offsets in the import tables are relative
    // to it, hence base + offset throughout.
    auto *base = reinterpret_cast<BYTE *>(module);
    // The descriptor table has no stored length here; an entry whose Name is 0 ends it.
    for (auto *imp = importDescriptors(base); imp->Name; imp++) {
        if (_stricmp(reinterpret_cast<const char *>(base + imp->Name), "PvAPI.dll") != 0) continue;
        // OriginalFirstThunk still holds the ordinals and names after loading, whereas the loader
        // overwrites the FirstThunk table with function addresses. Reading the latter would yield
        // addresses instead of ordinals.
        auto *thunk = reinterpret_cast<IMAGE_THUNK_DATA *>(base + imp->OriginalFirstThunk);
        // The members of u1 share one word, so a zero AddressOfData marks the end of the list for
        // imports by ordinal as well.
        for (; thunk->u1.AddressOfData; thunk++) {
            // The top bit marks an import by ordinal and the low 16 bits hold the number: in a
            // 32-bit image 0x80000023 is ordinal 35, PvCameraListEx.
            if (IMAGE_SNAP_BY_ORDINAL(thunk->u1.Ordinal))
                ordinals.insert(int(IMAGE_ORDINAL(thunk->u1.Ordinal)));
            else
                names.insert(reinterpret_cast<const char *>(
                    reinterpret_cast<IMAGE_IMPORT_BY_NAME *>(base + thunk->u1.AddressOfData)
                        ->Name));
        }
    }
}

TEST(CameraFacts, ModuleBindsTheLibraryByOrdinalAlone) {
    std::set<int> ordinals, expected;
    std::set<std::string> names;
    pvapiImports(ordinals, names);
    for (const auto &[name, ordinal] : kOrdinals)
        expected.insert(ordinal);
    // Equality works both ways: an operation in kOrdinals that the module no longer imports fails
    // just as an unlisted one does.
    EXPECT_EQ(ordinals, expected);
    EXPECT_TRUE(names.empty());
}
#endif

// ---------------------------------------------------------------- calls

// The library's calling convention on 32-bit Windows, stdcall, written here.
#if defined(_WIN32) && !defined(_WIN64)
#define PV_CC __stdcall
#else
#define PV_CC
#endif

// The match is exact, with no conversions allowed. On 32-bit Windows the calling convention is
// part of a function pointer's type, so a declaration lacking stdcall fails even when its
// parameters agree.
template <typename Declared, typename Fact> constexpr bool same() {
    return std::is_same_v<Declared, Fact>;
}

TEST(CameraFacts, Prototypes) {
    using u32 = uint32_t;
    using Callback = void(PV_CC *)(tPvFrame *);
    // The extra parentheses keep the preprocessor from taking the comma between the template
    // arguments as one between macro arguments.
    EXPECT_TRUE((same<tPvFrameCallback, Callback>()));
    // Inside decltype the address is never evaluated, so these checks call nothing in the library.
    EXPECT_TRUE((same<decltype(&PvVersion), void(PV_CC *)(u32 *, u32 *)>()));
    EXPECT_TRUE((same<decltype(&PvInitialize), tPvErr(PV_CC *)()>()));
    EXPECT_TRUE((same<decltype(&PvUnInitialize), void(PV_CC *)()>()));
    EXPECT_TRUE((same<decltype(&PvCameraCount), u32(PV_CC *)()>()));
    EXPECT_TRUE(
        (same<decltype(&PvCameraListEx), u32(PV_CC *)(tPvCameraInfoEx *, u32, u32 *, u32)>()));
    EXPECT_TRUE((same<decltype(&PvCameraListUnreachableEx),
                      u32(PV_CC *)(tPvCameraInfoEx *, u32, u32 *, u32)>()));
    EXPECT_TRUE((same<decltype(&PvCameraIpSettingsGet), tPvErr(PV_CC *)(u32, tPvIpSettings *)>()));
    EXPECT_TRUE((same<decltype(&PvCameraOpenByAddr), tPvErr(PV_CC *)(u32, u32, tPvHandle *)>()));
    EXPECT_TRUE((same<decltype(&PvCameraClose), tPvErr(PV_CC *)(tPvHandle)>()));
    EXPECT_TRUE((same<decltype(&PvCaptureAdjustPacketSize), tPvErr(PV_CC *)(tPvHandle, u32)>()));
    EXPECT_TRUE((same<decltype(&PvAttrInfo),
                      tPvErr(PV_CC *)(tPvHandle, const char *, tPvAttributeInfo *)>()));
    EXPECT_TRUE(
        (same<decltype(&PvAttrList), tPvErr(PV_CC *)(tPvHandle, const char *const **, u32 *)>()));
    using TextGet = tPvErr(PV_CC *)(tPvHandle, const char *, char *, u32, u32 *);
    using TextSet = tPvErr(PV_CC *)(tPvHandle, const char *, const char *);
    // Enumeration attributes share the string signatures: their values travel as text, not as
    // numbers.
    EXPECT_TRUE((same<decltype(&PvAttrStringGet), TextGet>()));
    EXPECT_TRUE((same<decltype(&PvAttrStringSet), TextSet>()));
    EXPECT_TRUE((same<decltype(&PvAttrEnumGet), TextGet>()));
    EXPECT_TRUE((same<decltype(&PvAttrEnumSet), TextSet>()));
    EXPECT_TRUE(
        (same<decltype(&PvAttrUint32Get), tPvErr(PV_CC *)(tPvHandle, const char *, u32 *)>()));
    EXPECT_TRUE(
        (same<decltype(&PvAttrUint32Set), tPvErr(PV_CC *)(tPvHandle, const char *, u32)>()));
    EXPECT_TRUE(
        (same<decltype(&PvAttrFloat32Get), tPvErr(PV_CC *)(tPvHandle, const char *, float *)>()));
    EXPECT_TRUE(
        (same<decltype(&PvAttrFloat32Set), tPvErr(PV_CC *)(tPvHandle, const char *, float)>()));
    EXPECT_TRUE(
        (same<decltype(&PvAttrInt64Get), tPvErr(PV_CC *)(tPvHandle, const char *, int64_t *)>()));
    EXPECT_TRUE(
        (same<decltype(&PvAttrInt64Set), tPvErr(PV_CC *)(tPvHandle, const char *, int64_t)>()));
    // The pointer types are checked besides the functions, because an address looked up by name
    // has to be cast to one, and the compiler cannot notice a wrong signature there.
    EXPECT_TRUE((same<tPvAttrInt64Get, tPvErr(PV_CC *)(tPvHandle, const char *, int64_t *)>()));
    EXPECT_TRUE((same<tPvAttrInt64Set, tPvErr(PV_CC *)(tPvHandle, const char *, int64_t)>()));
    EXPECT_TRUE((same<decltype(&PvCommandRun), tPvErr(PV_CC *)(tPvHandle, const char *)>()));
    EXPECT_TRUE((same<decltype(&PvCaptureStart), tPvErr(PV_CC *)(tPvHandle)>()));
    EXPECT_TRUE((same<decltype(&PvCaptureEnd), tPvErr(PV_CC *)(tPvHandle)>()));
    EXPECT_TRUE(
        (same<decltype(&PvCaptureQueueFrame), tPvErr(PV_CC *)(tPvHandle, tPvFrame *, Callback)>()));
    EXPECT_TRUE((same<decltype(&PvCaptureQueueClear), tPvErr(PV_CC *)(tPvHandle)>()));
    EXPECT_TRUE((
        same<decltype(&PvCaptureWaitForFrameDone), tPvErr(PV_CC *)(tPvHandle, tPvFrame *, u32)>()));
}

// ---------------------------------------------------------------- values

TEST(CameraFacts, ResultCodesAccessModeAndWait) {
    // The result type must be int32_t itself; an enumeration of the same size would not pass.
    EXPECT_TRUE((same<tPvErr, int32_t>()));
    EXPECT_EQ(sizeof(tPvHandle), sizeof(void *));
    EXPECT_EQ(ePvErrSuccess, 0);
    EXPECT_EQ(ePvErrNotFound, 6);     // the attribute does not exist
    EXPECT_EQ(ePvErrForbidden, 20);   // the attribute cannot be written now
    EXPECT_EQ(ePvErrUnavailable, 21); // the attribute is not available now
    EXPECT_EQ(ePvAccessMaster, 4);
    EXPECT_EQ(PVINFINITE, 0xFFFFFFFFu);
}

TEST(CameraFacts, DatatypeCodes) {
    EXPECT_EQ(ePvDatatypeCommand, 1);
    EXPECT_EQ(ePvDatatypeString, 3);
    EXPECT_EQ(ePvDatatypeEnum, 4);
    EXPECT_EQ(ePvDatatypeUint32, 5);
    EXPECT_EQ(ePvDatatypeFloat32, 6);
    EXPECT_EQ(ePvDatatypeInt64, 7); // a signed 64-bit integer
}

// ---------------------------------------------------------------- records

TEST(CameraFacts, CameraInformationEntryHas180Bytes) {
    // The size sets the stride of an array of entries: the third begins at byte 360. The figures
    // need no on(), being the same for both pointer widths.
    EXPECT_EQ(sizeof(tPvCameraInfoEx), 180u);
    EXPECT_EQ(offsetof(tPvCameraInfoEx, UniqueId), 4u);
    EXPECT_EQ(offsetof(tPvCameraInfoEx, CameraName), 8u);
    EXPECT_EQ(offsetof(tPvCameraInfoEx, ModelName), 40u);
    EXPECT_EQ(offsetof(tPvCameraInfoEx, PartNumber), 72u);
    EXPECT_EQ(offsetof(tPvCameraInfoEx, SerialNumber), 104u);
    EXPECT_EQ(offsetof(tPvCameraInfoEx, FirmwareVersion), 136u);
    EXPECT_EQ(offsetof(tPvCameraInfoEx, PermittedAccess), 168u);
    EXPECT_EQ(offsetof(tPvCameraInfoEx, InterfaceId), 172u);
    // Offsets alone would not show a shorter text field followed by another member, so the widths
    // are checked as well: 8 + 5 * 32 = 168, where PermittedAccess begins.
    for (size_t width : {sizeof(tPvCameraInfoEx::CameraName), sizeof(tPvCameraInfoEx::ModelName),
                         sizeof(tPvCameraInfoEx::PartNumber), sizeof(tPvCameraInfoEx::SerialNumber),
                         sizeof(tPvCameraInfoEx::FirmwareVersion)})
        EXPECT_EQ(width, 32u);
}

TEST(CameraFacts, IpSettingsRecordHas64Bytes) {
    // The named fields reach only to about byte 20; the total size is what covers the rest of the
    // record.
    EXPECT_EQ(sizeof(tPvIpSettings), 64u);
    EXPECT_EQ(offsetof(tPvIpSettings, ConfigMode), 0u);
    EXPECT_EQ(offsetof(tPvIpSettings, CurrentIpAddress), 8u);
    EXPECT_EQ(offsetof(tPvIpSettings, CurrentIpSubnet), 12u);
    EXPECT_EQ(offsetof(tPvIpSettings, CurrentIpGateway), 16u);
}

TEST(CameraFacts, AttributeInformationRecord) {
    EXPECT_EQ(sizeof(tPvAttributeInfo), on(32, 40));
    EXPECT_EQ(offsetof(tPvAttributeInfo, Datatype), 0u);
    // The width needs its own check: a Datatype of 8 bytes would still leave Category at offset 8.
    EXPECT_EQ(sizeof(tPvAttributeInfo::Datatype), 4u);
    EXPECT_EQ(offsetof(tPvAttributeInfo, Category), 8u);
}

TEST(CameraFacts, FrameDescriptor) {
    // The two sizes differ by 36 bytes, but the fields from Status to TimestampHi by 32, so the
    // layouts drift apart again after the last field checked here.
    EXPECT_EQ(sizeof(tPvFrame), on(244, 280));
    EXPECT_EQ(offsetof(tPvFrame, ImageBuffer), 0u);
    // ImageBuffer takes one pointer, which moves this field from 4 to 8.
    EXPECT_EQ(offsetof(tPvFrame, ImageBufferSize), on(4, 8));
    EXPECT_EQ(offsetof(tPvFrame, Context), on(16, 32));
    // From here to TimestampHi each 64-bit offset is the 32-bit one plus 32, as in 64 + 32 = 96. A
    // field that breaks this step points to a member of the wrong width before it.
    EXPECT_EQ(offsetof(tPvFrame, Status), on(64, 96));
    EXPECT_EQ(offsetof(tPvFrame, Width), on(76, 108));
    EXPECT_EQ(offsetof(tPvFrame, Height), on(80, 112));
    EXPECT_EQ(offsetof(tPvFrame, RegionX), on(84, 116));
    EXPECT_EQ(offsetof(tPvFrame, RegionY), on(88, 120));
    EXPECT_EQ(offsetof(tPvFrame, Format), on(92, 124));
    EXPECT_EQ(offsetof(tPvFrame, BitDepth), on(96, 128));
    EXPECT_EQ(offsetof(tPvFrame, BayerPattern), on(100, 132));
    EXPECT_EQ(offsetof(tPvFrame, FrameCount), on(104, 136));
    // The low half comes first, at 108 or 140. Neither is a multiple of 8, so the two halves
    // cannot be replaced by one naturally aligned 64-bit member without moving the fields.
    EXPECT_EQ(offsetof(tPvFrame, TimestampLo), on(108, 140));
    EXPECT_EQ(offsetof(tPvFrame, TimestampHi), on(112, 144));
}

} // namespace
