// Discovery against devices that lie or misbehave: answers cut short, text
// with control characters, addresses claimed that are not the sender's, a
// second device with the real camera's MAC, a flood of devices, an answer
// that never stops. Each case puts the real camera and hostile devices on
// addresses of a network namespace joined to this process's own by a veth
// pair (root; the program skips otherwise), answered by one responder of the
// test's own, and reads the list
// through the camera library's C interface and through QORA_LIST in the
// stand-in host with the module.
#include "camera/pvapi.h"
#include "idlhost.h"
#include "own_network.h"
#include "gige.h"
#include "replies.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

bool ownNetwork = false;
std::string whyNot;

// The devices speak GigE Vision by the facts of the test camera's gige.h
// (checked in tests/testcam/gige_facts_test.cpp), not by the library's own.
using namespace gige;

using pvaravis::get32;
using pvaravis::put32;

uint32_t ipOf(const char *dotted) {
    return ntohl(inet_addr(dotted));
}
std::string dotted(uint32_t hostOrder) {
    in_addr a{htonl(hostOrder)};
    return inet_ntoa(a);
}

// The devices' network: a namespace of its own (held by a descriptor, so it
// goes with this process), joined to this process's by a veth pair whose
// module side has 192.0.2.1/24 and 198.51.100.1/24. Made once, in main.
int deviceNet = -1;

// One device as the responder plays it.
struct Device {
    std::string address;
    uint32_t macLow = 0;           // its MAC is 02:00 and these four bytes
    std::string claims;            // the address its answer and registers state; its own if empty
    std::string serial = "REAL01"; // at most 16 bytes, as the block holds them
    std::string userName;
    std::string model = "Model";
    size_t answerBytes = 8 + kDiscoveryAckSize; // of its discovery answer, header included
    bool control = true;                        // answers register and memory reads
    bool chatty = false;                        // repeats its answer every 0.5 s

    std::vector<uint8_t> block() const {
        std::vector<uint8_t> b(0x100, 0);
        put32(&b[kMacHigh], 0x0200);
        put32(&b[kMacLow], macLow);
        put32(&b[kIpConfigSupported], 0x7);
        put32(&b[kIpConfigCurrent], 0x6);
        put32(&b[kCurrentIp], ipOf((claims.empty() ? address : claims).c_str()));
        put32(&b[kCurrentMask], 0xFFFFFF00);
        auto text = [&b](size_t at, size_t size, const std::string &s) {
            memcpy(&b[at], s.data(), std::min(size, s.size()));
        };
        text(kManufacturerName, 32, "Maker");
        text(kModelName, 32, model);
        text(kDeviceVersion, 32, "1.0");
        text(kManufacturerInfo, 48, "Info");
        text(kSerialNumber, 16, serial);
        text(kUserName, 16, userName);
        return b;
    }
};

// Answers for every device of the scene from one socket: discovery by
// broadcast or to a device's address, and register and memory reads to a
// device's address, each answer sent from that device's address.
class Responder {
  public:
    explicit Responder(std::vector<Device> devices) : devices_(std::move(devices)) {
        // The socket is of the devices' network, made by a thread there.
        std::thread([this] {
            if (setns(deviceNet, CLONE_NEWNET) == 0)
                fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        }).join();
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(kControlPort);
        bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
        thread_ = std::thread([this] { run(); });
    }
    ~Responder() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    bool bound() const { return bound_; }

  private:
    void send(const Device &d, const sockaddr_in &to, const uint8_t *data, size_t size) {
        iovec io{const_cast<uint8_t *>(data), size};
        char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        msghdr m{};
        m.msg_name = const_cast<sockaddr_in *>(&to);
        m.msg_namelen = sizeof to;
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst.s_addr = inet_addr(d.address.c_str());
        memcpy(CMSG_DATA(c), &info, sizeof info);
        sendmsg(fd_, &m, 0);
    }
    static std::vector<uint8_t> ack(uint16_t answer, uint16_t id, const std::vector<uint8_t> &p) {
        std::vector<uint8_t> a(8 + p.size());
        a[2] = uint8_t(answer >> 8), a[3] = uint8_t(answer);
        a[4] = uint8_t(p.size() >> 8), a[5] = uint8_t(p.size());
        a[6] = uint8_t(id >> 8), a[7] = uint8_t(id);
        std::copy(p.begin(), p.end(), a.begin() + 8);
        return a;
    }
    void discovery(const Device &d, const sockaddr_in &to, uint16_t id) {
        std::vector<uint8_t> b = d.block();
        b.resize(kDiscoveryAckSize);
        std::vector<uint8_t> a = ack(kDiscoveryAck, id, b);
        send(d, to, a.data(), std::min(d.answerBytes, a.size()));
    }
    void control(const Device &d, const sockaddr_in &to, uint16_t command, uint16_t id,
                 const uint8_t *p, size_t n) {
        std::vector<uint8_t> b = d.block(), out;
        auto word = [&b](uint32_t at) {
            return at == kControlPrivilege ? 0u : at + 4 <= b.size() ? get32(&b[at]) : 0u;
        };
        if (command == kReadRegCmd) {
            for (size_t i = 0; i + 4 <= n; i += 4) {
                out.resize(out.size() + 4);
                put32(&out[out.size() - 4], word(get32(p + i)));
            }
            std::vector<uint8_t> a = ack(kReadRegAck, id, out);
            send(d, to, a.data(), a.size());
        } else if (command == kReadMemCmd && n >= 8) {
            uint32_t at = get32(p), size = uint32_t(p[6]) << 8 | p[7];
            out.resize(4 + size, 0);
            put32(&out[0], at);
            for (uint32_t i = 0; i < size && at + i < b.size(); i++)
                out[4 + i] = b[at + i];
            std::vector<uint8_t> a = ack(kReadMemAck, id, out);
            send(d, to, a.data(), a.size());
        }
    }
    void run() {
        Clock::time_point nextChat = Clock::now();
        sockaddr_in lastAsker{};
        uint16_t lastId = 0;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) == 1) {
                uint8_t in[600];
                char cbuf[256];
                sockaddr_in from{};
                iovec io{in, sizeof in};
                msghdr m{};
                m.msg_name = &from;
                m.msg_namelen = sizeof from;
                m.msg_iov = &io;
                m.msg_iovlen = 1;
                m.msg_control = cbuf;
                m.msg_controllen = sizeof cbuf;
                ssize_t got = recvmsg(fd_, &m, 0);
                in_addr to{htonl(INADDR_BROADCAST)};
                for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
                    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
                        to = reinterpret_cast<in_pktinfo *>(CMSG_DATA(c))->ipi_addr;
                if (got < 8 || in[0] != 0x42) continue;
                uint16_t command = uint16_t(in[2] << 8 | in[3]), id = uint16_t(in[6] << 8 | in[7]);
                for (const Device &d : devices_) {
                    bool mine = to.s_addr == inet_addr(d.address.c_str());
                    bool broadcast = (ntohl(to.s_addr) & 0xFF) == 0xFF;
                    if (command == kDiscoveryCmd && (mine || broadcast)) {
                        discovery(d, from, id);
                        lastAsker = from, lastId = id;
                    } else if (mine && d.control) {
                        control(d, from, command, id, in + 8, size_t(got) - 8);
                    }
                }
            }
            if (lastId && Clock::now() >= nextChat) {
                nextChat = Clock::now() + std::chrono::milliseconds(500);
                for (const Device &d : devices_)
                    if (d.chatty) discovery(d, lastAsker, lastId);
            }
        }
    }

    std::vector<Device> devices_;
    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

bool shell(const std::string &command, std::string *why) {
    if (system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
    *why = "failed: " + command;
    return false;
}

bool makeDeviceNetwork(std::string *why) {
    std::thread([] {
        if (unshare(CLONE_NEWNET) == 0) deviceNet = open("/proc/thread-self/ns/net", O_RDONLY);
    }).join();
    if (deviceNet < 0) return *why = "no namespace for the devices", false;
    std::string ns = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(deviceNet);
    return shell("ip link add hd-module type veth peer name hd-device", why) &&
           shell("ip link set hd-device netns " + ns, why) &&
           shell("ip address add 192.0.2.1/24 dev hd-module", why) &&
           shell("ip address add 198.51.100.1/24 dev hd-module", why) &&
           shell("ip link set hd-module up", why) &&
           shell("nsenter --net=" + ns + " ip link set hd-device up", why);
}

// The devices' addresses, on the device side of the link.
bool setAddresses(const std::vector<std::string> &devices, std::string *why) {
    std::string ns = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(deviceNet);
    FILE *ip = popen(("nsenter --net=" + ns + " ip -batch - >/dev/null 2>&1").c_str(), "w");
    if (!ip) return *why = "no ip", false;
    fprintf(ip, "address flush dev hd-device\n");
    for (const std::string &a : devices)
        fprintf(ip, "address add %s/24 dev hd-device\n", a.c_str());
    if (pclose(ip) != 0) return *why = "ip address add failed", false;
    return true;
}

// What a listed camera shows, through the C interface.
struct Entry {
    uint32_t id = 0;
    std::string serial, name, address;
    bool operator==(const Entry &) const = default;
};
std::string show(const std::vector<Entry> &entries) {
    std::string s;
    for (const Entry &e : entries)
        s +=
            "{" + std::to_string(e.id) + " '" + e.serial + "' '" + e.name + "' " + e.address + "} ";
    return s;
}

std::vector<Entry> listed() {
    tPvCameraInfoEx list[60] = {};
    uint32_t n = PvCameraListEx(list, 50, nullptr, sizeof list[0]);
    n += PvCameraListUnreachableEx(list + n, 50 - n, nullptr, sizeof list[0]);
    std::vector<Entry> out;
    for (uint32_t i = 0; i < n; i++) {
        Entry e{list[i].UniqueId, list[i].SerialNumber, list[i].CameraName, ""};
        tPvIpSettings s{};
        if (PvCameraIpSettingsGet(list[i].UniqueId, &s) == ePvErrSuccess)
            e.address = dotted(ntohl(s.CurrentIpAddress));
        out.push_back(e);
    }
    return out;
}

constexpr const char *kReal = "192.0.2.2";
constexpr uint32_t kRealMac = 0x00AA0002;
Device real() {
    Device d;
    d.address = kReal;
    d.macLow = kRealMac;
    return d;
}
Device other(const char *address, uint32_t mac) {
    Device d;
    d.address = address;
    d.macLow = mac;
    d.serial = "OTHER";
    return d;
}

struct Case {
    const char *what;
    std::vector<Device> devices;           // the real camera first
    std::vector<Entry> expected;           // by address; an id of 0 is any id but the others'
    Lines lines;                           // QORA_LIST's camera lines, without the routine's name
    std::chrono::milliseconds bound{4000}; // for the list to show all of it
};

// The real camera and one hostile device, listed as `shown` (its serial and
// name as the line shows them) at `listedAt`.
Case against(const char *what, const Device &d, const std::string &shownSerial = "OTHER",
             const std::string &shownName = "Model") {
    const std::string name = d.userName.empty() ? d.model : d.userName;
    auto line = [](const std::string &serial, uint32_t id, const std::string &name,
                   const std::string &at) {
        return serial + " [ID " + std::to_string(id) + "] [Name " + name + "] [IP " + at + "]";
    };
    return {what,
            {real(), d},
            {{kRealMac, "REAL01", "Model", kReal}, {d.macLow, d.serial, name, d.address}},
            {line("REAL01", kRealMac, "Model", kReal),
             line(shownSerial, d.macLow, shownName, d.address)}};
}

std::vector<Case> cases() {
    std::vector<Case> c;
    {
        Device cut = other("192.0.2.3", 0x00AA0003);
        cut.answerBytes = 28;
        Case only = against("an answer cut to 28 bytes", cut);
        only.expected.pop_back(); // not listed
        only.lines.pop_back();
        c.push_back(only);
    }
    {
        Device text = other("192.0.2.4", 0x00AA0004);
        text.serial = "S1\n% FORGED";
        text.userName = "\x1b[2J%n%s%n\r";
        c.push_back(against("text with newlines, escapes and %n", text, "S1\\n% FORGED",
                            "\\x1b[2J%n%s%n\\r"));
    }
    {
        Device local = other("192.0.2.5", 0x00AA0005);
        local.claims = "127.0.0.1";
        c.push_back(against("an answer that claims 127.0.0.1", local));
    }
    {
        // Listed under an id of its own: which one is not promised.
        Case twin =
            against("a second device with the real camera's MAC", other("192.0.2.6", kRealMac));
        twin.expected.back().id = 0;
        twin.lines.clear();
        c.push_back(twin);
    }
    {
        Device moved = other("192.0.2.10", 0x00AA0010);
        moved.claims = "192.0.2.20";
        c.push_back(against("a device at .10 whose registers say .20", moved));
    }
    {
        Device chatty = other("192.0.2.7", 0x00AA0007);
        chatty.chatty = true;
        c.push_back(against("an answer every 0.5 s", chatty));
    }
    {
        // 250 devices that answer discovery but no read, on the real camera's
        // subnet, answering before it.
        Case flood{
            "250 devices that answer discovery alone", {}, {}, {}, std::chrono::milliseconds(8000)};
        for (int k = 0; k < 250; k++) {
            Device d = other(("198.51.100." + std::to_string(k + 2)).c_str(), 0x00BB0000u + k);
            d.serial = "FLOOD" + std::to_string(k);
            d.control = false;
            flood.devices.push_back(d);
        }
        Device r = real();
        r.address = "198.51.100.252";
        flood.devices.push_back(r);
        flood.expected = {{kRealMac, "REAL01", "Model", r.address}};
        c.push_back(flood);
    }
    return c;
}

// Whether the observed list holds what the case expects: every expected
// entry present and nothing else, or (`partial`) a part of that.
bool matches(const Case &c, const std::vector<Entry> &seen, bool partial, std::string *why) {
    std::map<std::string, Entry> by;
    for (const Entry &e : seen) {
        if (by.count(e.address)) return *why = "two entries at " + e.address, false;
        by[e.address] = e;
    }
    std::map<uint32_t, int> ids;
    for (const Entry &e : seen)
        if (++ids[e.id] > 1) return *why = "two entries with id " + std::to_string(e.id), false;
    size_t found = 0;
    for (const Entry &x : c.expected) {
        auto it = by.find(x.address);
        if (it == by.end()) continue;
        Entry e = it->second;
        if (x.id == 0 && e.id != 0) e.id = 0;
        if (!(e == x)) return *why = "at " + x.address + ": " + show({it->second}), false;
        ++found;
    }
    bool flood = c.devices.size() > 50;
    if (!flood && found != seen.size()) return *why = "unexpected entries", false;
    return partial || found == c.expected.size() || (*why = "missing entries", false);
}

void PrintTo(const Case &c, std::ostream *out) {
    *out << c.what;
}

class HostileDiscovery : public ::testing::TestWithParam<Case> {};

TEST_P(HostileDiscovery, ListsOnlyWhatTheDevicesSentWholeAtTheAddressesThatAnswered) {
    if (!ownNetwork) GTEST_SKIP() << "no network namespace of our own: " << whyNot;
    const Case &c = GetParam();
    std::vector<std::string> addresses;
    for (const Device &d : c.devices)
        addresses.push_back(d.address);
    std::string why;
    ASSERT_TRUE(setAddresses(addresses, &why)) << why;
    {
        Responder responder(c.devices);
        ASSERT_TRUE(responder.bound());
        idlhost::reset();
        ASSERT_EQ(idlhost::load(QORA_MODULE_PATH), 1); // initialises the library

        // Through the C interface: the whole list within the bound, and no
        // wrong entry on the way.
        Clock::time_point start = Clock::now();
        std::vector<Entry> seen;
        bool whole = false;
        while (Clock::now() - start < c.bound) {
            seen = listed();
            if (!matches(c, seen, true, &why)) break;
            if ((whole = matches(c, seen, false, &why))) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        EXPECT_TRUE(whole) << c.what << ": " << why << " after " << took.count()
                           << " ms: " << show(seen);
        // And so for the rest of a discovery round (a second and a half):
        // no answer that came later, or read later, changes it.
        for (Clock::time_point held = Clock::now();
             whole && Clock::now() - held < std::chrono::milliseconds(1500);) {
            seen = listed();
            EXPECT_TRUE(whole = matches(c, seen, false, &why))
                << c.what << ": " << why << " later: " << show(seen);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }

        // Through the module: its lines and records.
        idlhost::clearMessages();
        Clock::time_point called = Clock::now();
        idlhost::Outcome out = idlhost::call("QORA_LIST", {});
        auto listing = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - called);
        EXPECT_LT(listing, std::chrono::seconds(3)) << c.what;
        printf("%s: the list whole after %lld ms, QORA_LIST in %lld ms\n", c.what,
               static_cast<long long>(took.count()), static_cast<long long>(listing.count()));
        ASSERT_FALSE(out.abandoned) << out.error;
        Lines lines = idlhost::texts();
        if (!c.lines.empty()) {
            Lines expected{"QORA_LIST:  " + std::to_string(c.lines.size()) + " camera detected"};
            for (const std::string &l : c.lines)
                expected.push_back("QORA_LIST:  " + l);
            // The camera lines in any order.
            if (lines.size() > 1) std::sort(lines.begin() + 1, lines.end());
            std::sort(expected.begin() + 1, expected.end());
            EXPECT_EQ(lines, expected) << c.what;
        }
        if (out.value && out.value->type == IDL_TYP_STRUCT) {
            std::vector<Entry> records;
            for (IDL_MEMINT i = 0; i < out.value->value.s.arr->n_elts; i++)
                records.push_back({uint32_t(idlhost::field<IDL_LONG>(out.value, i, "UNIQUEID")),
                                   idlhost::fieldText(out.value, i, "SERIALNUMBER"),
                                   idlhost::fieldText(out.value, i, "CAMERANAME"),
                                   idlhost::fieldText(out.value, i, "IPADDRESS")});
            EXPECT_TRUE(matches(c, records, false, &why))
                << c.what << ": " << why << ": " << show(records);
        } else {
            ADD_FAILURE() << c.what << ": no camera records";
        }
        if (out.value) idlhost::release(out.value);
        idlhost::exitHost();
        idlhost::reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileDiscovery, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return "case" + std::to_string(info.index); });

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ownNetwork = makeOwnNetwork(&whyNot) && makeDeviceNetwork(&whyNot);
    if (!ownNetwork)
        printf("Skipping every test: no network namespace of our own (%s; needs root)\n",
               whyNot.c_str());
    g_log_set_default_handler(countComplaint, nullptr);
    int failed = RUN_ALL_TESTS();
    return !ownNetwork && !failed ? 77 : failed;
}
