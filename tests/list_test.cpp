// QORA_LIST: the wait for a first camera, the two listings into one 50-entry
// buffer, the printed lines and the camera records.
#include "session.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>

#ifdef _WIN32
#include "pe_imports.h"

#include <windows.h>
#else
#include <time.h>
#include <unistd.h>
#endif

// Every wait the module makes, seen here so that the tests need not sleep
// through it: the argument of each call and whether to sleep for real.
namespace waits {
std::mutex mu;
std::vector<unsigned long> calls;
bool realTime = false;

std::vector<unsigned long> taken() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
}
bool record(unsigned long arg) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(arg);
    return realTime;
}
} // namespace waits

#ifdef _WIN32
// The module's Sleep(250), bound through its import table.
constexpr unsigned long kWaitArg = 250;

void WINAPI countedSleep(DWORD ms) {
    if (waits::record(ms)) Sleep(ms);
}

// Points the module's import slot for KERNEL32's Sleep at countedSleep;
// false when the module or the slot is not found.
bool interposeSleep() {
    auto *base = reinterpret_cast<BYTE *>(GetModuleHandleA("qora_dlm.dll"));
    if (!base) return false;
    for (auto *imp = importDescriptors(base); imp->Name; imp++) {
        if (_stricmp(reinterpret_cast<const char *>(base + imp->Name), "KERNEL32.dll") != 0)
            continue;
        auto *names = reinterpret_cast<IMAGE_THUNK_DATA *>(base + imp->OriginalFirstThunk);
        auto *slots = reinterpret_cast<IMAGE_THUNK_DATA *>(base + imp->FirstThunk);
        for (; names->u1.AddressOfData; names++, slots++) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            auto *byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char *>(byName->Name), "Sleep") != 0) continue;
            DWORD old;
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old);
            slots->u1.Function =
                decltype(slots->u1.Function)(reinterpret_cast<uintptr_t>(&countedSleep));
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
            return true;
        }
    }
    return false;
}
#else
// The module's usleep(250000), bound by the dynamic linker when it is loaded;
// this definition in the executable comes first in that lookup.
constexpr unsigned long kWaitArg = 250000;

extern "C" int usleep(useconds_t us) {
    if (!waits::record(us)) return 0;
    timespec ts{time_t(us / 1000000), long(us % 1000000) * 1000};
    return nanosleep(&ts, nullptr);
}

// Nothing to point anywhere: the lookup finds the definition above first.
bool interposeSleep() {
    return true;
}
#endif

namespace {

using Lines = std::vector<std::string>;
const std::vector<unsigned long> kAllWaits(10, kWaitArg);

// A dotted address in network byte order.
uint32_t ip(const char *dotted) {
    unsigned a, b, c, d;
    EXPECT_EQ(std::sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d), 4) << dotted;
    const uint8_t bytes[4] = {uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)};
    uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

tPvIpSettings settings(uint32_t mode, const char *address, const char *subnet,
                       const char *gateway) {
    tPvIpSettings s{};
    s.ConfigMode = mode;
    s.CurrentIpAddress = ip(address);
    s.CurrentIpSubnet = ip(subnet);
    s.CurrentIpGateway = ip(gateway);
    return s;
}

// Camera k: every field its own value, so a record filled from the wrong entry
// or field shows. Its IP settings are 10.0.<k/256>.<k%256>.
tPvCameraInfoEx camera(uint32_t k) {
    std::string n = std::to_string(k);
    tPvCameraInfoEx e = pvstub::entry(k, "SN" + n, "Cam" + n);
    std::snprintf(e.ModelName, sizeof e.ModelName, "Model%u", k);
    std::snprintf(e.PartNumber, sizeof e.PartNumber, "Part%u", k);
    std::snprintf(e.FirmwareVersion, sizeof e.FirmwareVersion, "FW%u", k);
    e.PermittedAccess = 0x100 + k;
    e.InterfaceId = 0x200 + k;
    e.InterfaceType = 0x300 + k; // never shown: INTERFACETYPE reads 0
    return e;
}
std::string address(uint32_t k) {
    return "10.0." + std::to_string(k / 256) + "." + std::to_string(k % 256);
}
void giveSettings(uint32_t k) {
    std::string a = address(k);
    pvstub::setIpSettings(k, settings(k % 3, a.c_str(), "255.255.0.0", "10.0.0.254"));
}
std::string lineOf(uint32_t k) {
    return "SN" + std::to_string(k) + " [ID " + std::to_string(k) + "] [Name Cam" +
           std::to_string(k) + "] [IP " + address(k) + "]";
}
// Cameras first, first + 1, ... with their settings given.
std::vector<tPvCameraInfoEx> cameras(uint32_t first, uint32_t count) {
    std::vector<tPvCameraInfoEx> list;
    for (uint32_t k = first; k < first + count; k++) {
        list.push_back(camera(k));
        giveSettings(k);
    }
    return list;
}

class List : public Session {
  protected:
    void SetUp() override {
        Session::SetUp();
        ASSERT_TRUE(interposeSleep());
        std::lock_guard<std::mutex> lock(waits::mu);
        waits::calls.clear();
        waits::realTime = false;
    }

    // Calls QORA_LIST; the result must be an array of `records` camera records,
    // or the long -1 when `records` is 0. Null unless it is.
    static IDL_VPTR list(size_t records) {
        auto out = call("QORA_LIST");
        EXPECT_FALSE(out.abandoned) << out.error;
        IDL_VPTR v = out.value;
        if (!v) {
            ADD_FAILURE() << "no result";
            return nullptr;
        }
        if (records == 0) {
            EXPECT_EQ(v->type, IDL_TYP_LONG);
            EXPECT_FALSE(v->flags & (IDL_V_NOT_SCALAR | IDL_V_STRUCT));
            EXPECT_EQ(v->value.l, -1);
            EXPECT_EQ(idlhost::liveTemporaries(), 1u); // no array made besides
            return v;
        }
        if (!(v->flags & IDL_V_STRUCT) || size_t(v->value.s.arr->n_elts) != records) {
            ADD_FAILURE() << "not an array of " << records << " records";
            return nullptr;
        }
        return v;
    }

    // The printed lines without the routine's name, each checked to be an
    // informational QORA_GENERIC block message filled in by "%N %s": the
    // name, ": " for "%N", then the format's own space.
    static Lines lines() {
        Lines out;
        int generic = idlhost::messageCode("QORA_GENERIC");
        for (const auto &m : idlhost::messages()) {
            EXPECT_TRUE(m.fromBlock) << m.text;
            EXPECT_EQ(m.code, generic) << m.text;
            EXPECT_EQ(m.action, IDL_MSG_INFO) << m.text;
            EXPECT_EQ(m.routine, "QORA_LIST");
            const std::string prefix = "QORA_LIST:  ";
            EXPECT_EQ(m.text.compare(0, prefix.size(), prefix), 0) << m.text;
            out.push_back(m.text.substr(std::min(prefix.size(), m.text.size())));
        }
        return out;
    }

    // Record i of v holds camera k with its settings.
    static void expectCamera(IDL_VPTR v, size_t i, uint32_t k) {
        using idlhost::field;
        using idlhost::fieldText;
        SCOPED_TRACE("record " + std::to_string(i) + ", camera " + std::to_string(k));
        std::string n = std::to_string(k);
        EXPECT_EQ(field<IDL_LONG>(v, i, "UNIQUEID"), IDL_LONG(k));
        EXPECT_EQ(fieldText(v, i, "CAMERANAME"), "Cam" + n);
        EXPECT_EQ(fieldText(v, i, "MODELNAME"), "Model" + n);
        EXPECT_EQ(fieldText(v, i, "PARTNUMBER"), "Part" + n);
        EXPECT_EQ(fieldText(v, i, "SERIALNUMBER"), "SN" + n);
        EXPECT_EQ(fieldText(v, i, "FIRMWAREVERSION"), "FW" + n);
        EXPECT_EQ(field<IDL_LONG>(v, i, "PERMITTEDACCESS"), IDL_LONG(0x100 + k));
        EXPECT_EQ(field<IDL_LONG>(v, i, "INTERFACEID"), IDL_LONG(0x200 + k));
        EXPECT_EQ(field<IDL_LONG>(v, i, "INTERFACETYPE"), 0);
        EXPECT_EQ(field<IDL_LONG>(v, i, "IPCONFIGMODE"), IDL_LONG(k % 3));
        EXPECT_EQ(fieldText(v, i, "IPADDRESS"), address(k));
        EXPECT_EQ(fieldText(v, i, "IPSUBNET"), "255.255.0.0");
        EXPECT_EQ(fieldText(v, i, "IPGATEWAY"), "10.0.0.254");
    }
};

// ---------------------------------------------------------------- the wait

struct WaitCase {
    const char *what;
    std::vector<uint32_t> counts; // what the camera count reports, query by query
    uint32_t listed;              // reachable cameras the list then fills
    int queries;
    size_t waits;
};
void PrintTo(const WaitCase &c, std::ostream *os) {
    *os << c.what;
}

class Wait : public List, public ::testing::WithParamInterface<WaitCase> {};

// The count is asked until it is non-zero or ten waits of 250 ms have passed,
// and the listing follows whatever it said.
TEST_P(Wait, AsksTheCountUntilACameraOrTenWaitsThenLists) {
    const WaitCase &c = GetParam();
    pvstub::setCameraCounts(c.counts);
    pvstub::setReachable(cameras(1, c.listed));
    IDL_VPTR v = list(c.listed);
    ASSERT_TRUE(v);

    EXPECT_EQ(waits::taken(), std::vector<unsigned long>(c.waits, kWaitArg));
    Lines expected(size_t(c.queries), "PvCameraCount()");
    expected.push_back("PvCameraListEx(50,180)");
    expected.push_back("PvCameraListUnreachableEx(+" + std::to_string(c.listed) + "," +
                       std::to_string(50 - c.listed) + ",180)");
    for (uint32_t k = 1; k <= c.listed; k++)
        expected.push_back("PvCameraIpSettingsGet(" + std::to_string(k) + ")");
    EXPECT_EQ(pvstub::calls(), expected);

    Lines printed{std::to_string(c.listed) + " camera detected"};
    for (uint32_t k = 1; k <= c.listed; k++) {
        printed.push_back(lineOf(k));
        expectCamera(v, k - 1, k);
    }
    EXPECT_EQ(lines(), printed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Wait,
    ::testing::Values(WaitCase{"none_through_all_waits_then_listed", {0}, 2, 11, 10},
                      WaitCase{"seen_at_once", {1}, 2, 1, 0},
                      WaitCase{"seen_after_three_waits", {0, 0, 0, 4}, 2, 4, 3},
                      WaitCase{
                          "seen_at_the_last_query", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1, 11, 10},
                      WaitCase{"counted_but_none_listed", {3}, 0, 1, 0}),
    [](const auto &info) { return std::string(info.param.what); });

// The one case in real time: no camera anywhere, the waits really slept.
TEST_F(List, NoCameraAnywhereWaitsTenTimesInRealTimeAndReturnsMinusOne) {
    waits::realTime = true;
    auto start = std::chrono::steady_clock::now();
    list(0);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    RecordProperty("elapsed_ms", std::to_string(ms));
    EXPECT_EQ(waits::taken(), kAllWaits);
    EXPECT_EQ(pvstub::count("PvCameraCount"), 11);
    EXPECT_EQ(lines(), Lines{"0 camera detected"});
    EXPECT_EQ(pvstub::count("PvCameraIpSettingsGet"), 0);
}

// ---------------------------------------------------------------- the listing

struct ListingCase {
    const char *what;
    uint32_t reachable, unreachable; // cameras 1..., then 101...
    uint32_t overreport;             // entries each list operation claims beyond those it fills
    Lines listCalls;
    std::vector<uint32_t> records; // camera in each record, 0: an entry claimed but not filled
};
void PrintTo(const ListingCase &c, std::ostream *os) {
    *os << c.what;
}

std::vector<uint32_t> run(uint32_t first, uint32_t count) {
    std::vector<uint32_t> ks;
    for (uint32_t k = first; k < first + count; k++)
        ks.push_back(k);
    return ks;
}
std::vector<uint32_t> operator+(std::vector<uint32_t> a, const std::vector<uint32_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Listing : public List, public ::testing::WithParamInterface<ListingCase> {};

// Reachable cameras fill the buffer from its first entry, unreachable ones
// follow into what is left of the 50; records and lines keep that order, and
// a list operation claiming more than it was given is held to its capacity.
TEST_P(Listing, FillsFiftyEntriesReachableFirst) {
    const ListingCase &c = GetParam();
    pvstub::setReachable(cameras(1, c.reachable));
    pvstub::setUnreachable(cameras(101, c.unreachable));
    pvstub::setListOverreport(c.overreport);
    IDL_VPTR v = list(c.records.size());
    ASSERT_TRUE(v);

    Lines listCalls;
    for (const auto &line : pvstub::calls())
        if (line.rfind("PvCameraList", 0) == 0) listCalls.push_back(line);
    EXPECT_EQ(listCalls, c.listCalls);

    Lines printed{std::to_string(c.records.size()) + " camera detected"};
    for (size_t i = 0; i < c.records.size(); i++) {
        uint32_t k = c.records[i];
        if (k != 0) {
            printed.push_back(lineOf(k));
            expectCamera(v, i, k);
            continue;
        }
        printed.push_back(" [ID 0] [Name ] [IP ]");
        EXPECT_EQ(idlhost::field<IDL_LONG>(v, i, "UNIQUEID"), 0);
        EXPECT_EQ(idlhost::fieldText(v, i, "SERIALNUMBER"), "");
    }
    EXPECT_EQ(lines(), printed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Listing,
    ::testing::Values(
        ListingCase{"thirty_reachable_then_unreachable",
                    30,
                    5,
                    0,
                    {"PvCameraListEx(50,180)", "PvCameraListUnreachableEx(+30,20,180)"},
                    run(1, 30) + run(101, 5)},
        ListingCase{"only_unreachable", 0, 2, 0,
                    Lines{"PvCameraListEx(50,180)", "PvCameraListUnreachableEx(+0,50,180)"},
                    run(101, 2)},
        ListingCase{"fifty_reachable_no_unreachable_query", 50, 5, 0,
                    Lines{"PvCameraListEx(50,180)"}, run(1, 50)},
        ListingCase{"more_than_fifty",
                    40,
                    20,
                    0,
                    {"PvCameraListEx(50,180)", "PvCameraListUnreachableEx(+40,10,180)"},
                    run(1, 40) + run(101, 10)},
        ListingCase{"reachable_overreported_past_fifty", 45, 20, 10,
                    Lines{"PvCameraListEx(50,180)"}, run(1, 45) + std::vector<uint32_t>(5, 0)},
        ListingCase{"unreachable_overreported_past_fifty",
                    0,
                    60,
                    7,
                    {"PvCameraListEx(50,180)", "PvCameraListUnreachableEx(+7,43,180)"},
                    std::vector<uint32_t>(7, 0) + run(101, 43)}),
    [](const auto &info) { return std::string(info.param.what); });

// ---------------------------------------------------------------- one camera's fields

// A failed settings read leaves the four IP fields as made, whatever the
// library wrote into the record, and the other cameras go on as usual.
TEST_F(List, FailedIpSettingsReadLeavesItsFieldsEmptyAndGoesOn) {
    pvstub::setReachable(cameras(1, 3));
    pvstub::setIpSettings(2, settings(2, "10.9.9.9", "255.0.0.0", "10.9.9.1"), ePvErrTimeout);
    IDL_VPTR v = list(3);
    ASSERT_TRUE(v);

    EXPECT_EQ(lines(),
              (Lines{"3 camera detected", lineOf(1), "SN2 [ID 2] [Name Cam2] [IP ]", lineOf(3)}));
    expectCamera(v, 0, 1);
    expectCamera(v, 2, 3);
    EXPECT_EQ(idlhost::field<IDL_LONG>(v, 1, "IPCONFIGMODE"), 0);
    for (const char *tag : {"IPADDRESS", "IPSUBNET", "IPGATEWAY"})
        EXPECT_EQ(idlhost::fieldText(v, 1, tag), "") << tag;
    EXPECT_EQ(idlhost::field<IDL_LONG>(v, 1, "UNIQUEID"), 2);
    EXPECT_EQ(idlhost::fieldText(v, 1, "MODELNAME"), "Model2");
    EXPECT_EQ(idlhost::fieldText(v, 1, "FIRMWAREVERSION"), "FW2");
    EXPECT_EQ(idlhost::field<IDL_LONG>(v, 1, "PERMITTEDACCESS"), 0x102);
    EXPECT_EQ(idlhost::field<IDL_LONG>(v, 1, "INTERFACEID"), 0x202);
}

// The unique id's 32 bits: unsigned in the line and as the settings key,
// signed in UNIQUEID. An address of 0 is still a dotted text.
TEST_F(List, UniqueIdTopBitAndZeroAddress) {
    pvstub::setReachable({pvstub::entry(0x80000001u, "A", "top"),
                          pvstub::entry(0xFFFFFFFFu, "B", "all"), pvstub::entry(7, "C", "zero")});
    pvstub::setIpSettings(0x80000001u, settings(1, "192.168.1.2", "255.255.255.0", "192.168.1.1"));
    pvstub::setIpSettings(0xFFFFFFFFu, settings(2, "172.16.0.9", "255.240.0.0", "172.16.0.1"));
    pvstub::setIpSettings(7, settings(3, "0.0.0.0", "0.0.0.0", "0.0.0.0"));
    IDL_VPTR v = list(3);
    ASSERT_TRUE(v);

    EXPECT_EQ(lines(), (Lines{"3 camera detected", "A [ID 2147483649] [Name top] [IP 192.168.1.2]",
                              "B [ID 4294967295] [Name all] [IP 172.16.0.9]",
                              "C [ID 7] [Name zero] [IP 0.0.0.0]"}));
    EXPECT_EQ(pvstub::calls("PvCameraIpSettingsGet"),
              (Lines{"PvCameraIpSettingsGet(2147483649)", "PvCameraIpSettingsGet(4294967295)",
                     "PvCameraIpSettingsGet(7)"}));
    using idlhost::field;
    using idlhost::fieldText;
    EXPECT_EQ(field<IDL_LONG>(v, 0, "UNIQUEID"), -2147483647);
    EXPECT_EQ(field<IDL_LONG>(v, 1, "UNIQUEID"), -1);
    EXPECT_EQ(fieldText(v, 1, "IPSUBNET"), "255.240.0.0");
    EXPECT_EQ(fieldText(v, 1, "IPGATEWAY"), "172.16.0.1");
    EXPECT_EQ(field<IDL_LONG>(v, 2, "IPCONFIGMODE"), 3);
    for (const char *tag : {"IPADDRESS", "IPSUBNET", "IPGATEWAY"})
        EXPECT_EQ(fieldText(v, 2, tag), "0.0.0.0") << tag;
}

// The longest camera line is printed whole; a text field the library left
// unterminated is read to 31 characters, also in the buffer's last entry.
TEST_F(List, LongestLineWholeAndUnterminatedTextsCutTo31) {
    const std::string serial(31, 'S'), name(31, 'N');
    std::vector<tPvCameraInfoEx> entries = cameras(1, 48);
    entries.push_back(pvstub::entry(4294967295u, serial, name));
    tPvCameraInfoEx raw{};
    raw.UniqueId = 4000000000u;
    for (char *f :
         {raw.CameraName, raw.ModelName, raw.PartNumber, raw.SerialNumber, raw.FirmwareVersion})
        std::memset(f, 'A' + (f - raw.CameraName) / 32, 32);
    raw.PermittedAccess = raw.InterfaceId = raw.InterfaceType = 0x7F7F7F7F;
    entries.push_back(raw);
    pvstub::setReachable(entries);
    pvstub::setIpSettings(4294967295u,
                          settings(1, "255.255.255.255", "255.255.255.255", "255.255.255.255"));
    pvstub::setIpSettings(4000000000u, settings(1, "1.2.3.4", "255.0.0.0", "1.0.0.1"));
    IDL_VPTR v = list(50);
    ASSERT_TRUE(v);

    Lines printed = lines();
    ASSERT_EQ(printed.size(), 51u);
    const std::string longest =
        serial + " [ID 4294967295] [Name " + name + "] [IP 255.255.255.255]";
    EXPECT_EQ(longest.size(), 107u);
    EXPECT_EQ(printed[49], longest);
    EXPECT_EQ(printed[50], std::string(31, 'D') + " [ID 4000000000] [Name " + std::string(31, 'A') +
                               "] [IP 1.2.3.4]");
    const char *tags[] = {"CAMERANAME", "MODELNAME", "PARTNUMBER", "SERIALNUMBER",
                          "FIRMWAREVERSION"};
    for (int t = 0; t < 5; t++)
        EXPECT_EQ(idlhost::fieldText(v, 49, tags[t]), std::string(31, char('A' + t))) << tags[t];
    EXPECT_EQ(idlhost::field<IDL_LONG>(v, 49, "PERMITTEDACCESS"), 0x7F7F7F7F);
}

// Text from a device in a camera line: every byte outside printable ASCII
// escaped, so that the device can neither start a line of its own nor send
// the terminal a control sequence; printable text (a '%', a backslash) as it
// is. An escaped field shows at most 41 characters, no escape cut, so the
// address still ends the line. The records keep the text as it came.
TEST_F(List, DeviceTextEscapedInLinesAsItCameInRecords) {
    struct Text {
        std::string raw, shown;
    };
    const Text texts[] = {
        {"S1\n% QORA_LIST: forged", "S1\\n% QORA_LIST: forged"},
        {"\x1b[2J\r\t%n%s%n", "\\x1b[2J\\r\\t%n%s%n"},
        {"a\\b\x7f\x9b\xff", "a\\b\\x7f\\x9b\\xff"},
        {std::string(31, '\x01'),
         [] {
             std::string s;
             for (int i = 0; i < 10; i++)
                 s += "\\x01";
             return s; // 40 characters: an 11th escape would pass 41
         }()},
    };
    std::vector<tPvCameraInfoEx> entries;
    for (uint32_t k = 0; k < std::size(texts); k++) {
        entries.push_back(pvstub::entry(k + 1, texts[k].raw, texts[std::size(texts) - 1 - k].raw));
        pvstub::setIpSettings(k + 1, settings(1, "255.255.255.255", "255.0.0.0", "1.0.0.1"));
    }
    pvstub::setReachable(entries);
    IDL_VPTR v = list(std::size(texts));
    ASSERT_TRUE(v);
    Lines printed = lines();
    ASSERT_EQ(printed.size(), std::size(texts) + 1);
    for (uint32_t k = 0; k < std::size(texts); k++) {
        EXPECT_EQ(printed[k + 1], texts[k].shown + " [ID " + std::to_string(k + 1) + "] [Name " +
                                      texts[std::size(texts) - 1 - k].shown +
                                      "] [IP 255.255.255.255]");
        EXPECT_EQ(idlhost::fieldText(v, k, "SERIALNUMBER"), texts[k].raw);
        EXPECT_EQ(idlhost::fieldText(v, k, "CAMERANAME"), texts[std::size(texts) - 1 - k].raw);
    }
}

// The camera record: 13 tags in this order, longs and strings.
TEST_F(List, RecordHasThirteenTagsInOrder) {
    pvstub::setReachable(cameras(1, 1));
    IDL_VPTR v = list(1);
    ASSERT_TRUE(v);
    const std::vector<std::pair<std::string, int>> expected = {
        {"UNIQUEID", 3},      {"CAMERANAME", 7},      {"MODELNAME", 7},       {"PARTNUMBER", 7},
        {"SERIALNUMBER", 7},  {"FIRMWAREVERSION", 7}, {"PERMITTEDACCESS", 3}, {"INTERFACEID", 3},
        {"INTERFACETYPE", 3}, {"IPCONFIGMODE", 3},    {"IPADDRESS", 7},       {"IPSUBNET", 7},
        {"IPGATEWAY", 7}};
    std::vector<std::pair<std::string, int>> actual;
    for (const auto &tag : idlhost::tagNames(v))
        actual.emplace_back(tag, idlhost::tagType(v, tag));
    EXPECT_EQ(actual, expected);
}

} // namespace
