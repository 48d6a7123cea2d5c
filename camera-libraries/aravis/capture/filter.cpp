// The stream socket's filter (filter.h). A stateless filter sees one datagram
// at a time: it cannot tell a trailer that comes before its frame's data, but
// it can refuse every packet id no frame of this size has (Aravis sizes a
// frame from the id of a trailer that comes first), and block id 0, which
// the stream protocol never gives a frame (16-bit ids run from 1 to 65535
// and start again at 1; 64-bit ones start at 1). A trailer may come early
// in the ids: a frame may be shorter than the payload size says.
#include "filter.h"

namespace pvaravis {

namespace {

// The stream protocol's packet header, read from the start of the UDP
// payload: a 16-bit block id at 2 and, in byte 4, the flag of the 64-bit id
// form and the packet format; then a 24-bit packet id in bytes 5 to 7, or in
// the 64-bit form a block id at 8 and a 32-bit packet id at 16.
constexpr uint32_t kUdpHeader = 8, kIpUdpHeaders = 20 + 8;
constexpr uint32_t kHeader = 8, kHeaderExtended = 20;
constexpr uint32_t kFlagExtended = 0x80, kFormatMask = 0x0F;
constexpr uint32_t kLeader = 1, kTrailer = 2, kPayload = 3;

// A program built forward, with jumps to labels placed later.
class Program {
  public:
    enum Label { Drop, Accept, Extended, Formats, IsLeader, IsTrailer, IsPayload, kLabels };

    void op(uint16_t code, uint32_t k) { code_.push_back(BPF_STMT(code, k)); }
    // Goes to `yes` when the comparison holds, else on to the next.
    void jumpIf(uint16_t test, uint32_t k, Label yes) { jump(test, k, yes, -1); }
    void jumpUnless(uint16_t test, uint32_t k, Label no) { jump(test, k, -1, no); }
    void go(Label to) {
        fix_.push_back({code_.size(), to, Fix::Always});
        code_.push_back(BPF_JUMP(BPF_JMP | BPF_JA, 0, 0, 0));
    }
    void place(Label l) { at_[l] = code_.size(); }

    std::vector<sock_filter> finish() {
        for (const Fix &f : fix_) {
            sock_filter &j = code_[f.at];
            uint32_t distance = uint32_t(at_[f.to] - f.at - 1);
            if (f.which == Fix::Always) j.k = distance;
            if (f.which == Fix::True) j.jt = uint8_t(distance);
            if (f.which == Fix::False) j.jf = uint8_t(distance);
        }
        return code_;
    }

  private:
    struct Fix {
        size_t at;
        Label to;
        enum { Always, True, False } which;
    };
    void jump(uint16_t test, uint32_t k, int yes, int no) {
        if (yes >= 0) fix_.push_back({code_.size(), Label(yes), Fix::True});
        if (no >= 0) fix_.push_back({code_.size(), Label(no), Fix::False});
        code_.push_back(BPF_JUMP(BPF_JMP | test | BPF_K, k, 0, 0));
    }
    std::vector<sock_filter> code_;
    std::vector<Fix> fix_;
    size_t at_[kLabels] = {};
};

uint32_t packetsOf(uint64_t payload, uint32_t data) {
    uint64_t n = (payload + data - 1) / data;
    return n < 0xFFFFFF ? uint32_t(n) : 0xFFFFFF;
}

} // namespace

std::vector<sock_filter> streamFilter(const StreamSource &s) {
    if (s.packetSize <= kIpUdpHeaders + kHeaderExtended || s.payload == 0) return {};
    const uint32_t last = packetsOf(s.payload, s.packetSize - kIpUdpHeaders - kHeader);
    const uint32_t lastExtended =
        packetsOf(s.payload, s.packetSize - kIpUdpHeaders - kHeaderExtended);
    using L = Program;
    Program p;
    // From the camera: its address in the IP header, its port in the UDP one.
    p.op(BPF_LD | BPF_W | BPF_ABS, uint32_t(SKF_NET_OFF) + 12);
    p.jumpUnless(BPF_JEQ, s.address, L::Drop);
    if (s.port) {
        p.op(BPF_LD | BPF_H | BPF_ABS, 0);
        p.jumpUnless(BPF_JEQ, s.port, L::Drop);
    }
    p.op(BPF_LD | BPF_W | BPF_LEN, 0);
    p.jumpUnless(BPF_JGE, kUdpHeader + kHeader, L::Drop);
    p.op(BPF_LD | BPF_B | BPF_ABS, kUdpHeader + 4);
    p.jumpIf(BPF_JSET, kFlagExtended, L::Extended);
    // 16-bit ids: X the packet id, then the format in A.
    p.op(BPF_LD | BPF_H | BPF_ABS, kUdpHeader + 2);
    p.jumpIf(BPF_JEQ, 0, L::Drop);
    p.op(BPF_LD | BPF_W | BPF_ABS, kUdpHeader + 4);
    p.op(BPF_ALU | BPF_AND | BPF_K, 0xFFFFFF);
    p.op(BPF_MISC | BPF_TAX, 0);
    p.op(BPF_LD | BPF_IMM, last);
    p.op(BPF_ST, 0); // M[0]: the frame's last payload packet
    p.go(L::Formats);
    // 64-bit ids.
    p.place(L::Extended);
    p.op(BPF_LD | BPF_W | BPF_LEN, 0);
    p.jumpUnless(BPF_JGE, kUdpHeader + kHeaderExtended, L::Drop);
    p.op(BPF_LD | BPF_W | BPF_ABS, kUdpHeader + 8);
    p.op(BPF_MISC | BPF_TAX, 0);
    p.op(BPF_LD | BPF_W | BPF_ABS, kUdpHeader + 12);
    p.op(BPF_ALU | BPF_OR | BPF_X, 0);
    p.jumpIf(BPF_JEQ, 0, L::Drop);
    p.op(BPF_LD | BPF_W | BPF_ABS, kUdpHeader + 16);
    p.op(BPF_MISC | BPF_TAX, 0);
    p.op(BPF_LD | BPF_IMM, lastExtended);
    p.op(BPF_ST, 0);
    // The packet id in X against the format.
    p.place(L::Formats);
    p.op(BPF_LD | BPF_B | BPF_ABS, kUdpHeader + 4);
    p.op(BPF_ALU | BPF_AND | BPF_K, kFormatMask);
    p.jumpIf(BPF_JEQ, kLeader, L::IsLeader);
    p.jumpIf(BPF_JEQ, kTrailer, L::IsTrailer);
    p.jumpIf(BPF_JEQ, kPayload, L::IsPayload);
    p.go(L::Drop);
    p.place(L::IsLeader);
    p.op(BPF_MISC | BPF_TXA, 0);
    p.jumpIf(BPF_JEQ, 0, L::Accept);
    p.go(L::Drop);
    p.place(L::IsTrailer); // 1 to the id after the last payload packet
    p.op(BPF_MISC | BPF_TXA, 0);
    p.jumpIf(BPF_JEQ, 0, L::Drop);
    p.op(BPF_LD | BPF_MEM, 0);
    p.op(BPF_ALU | BPF_ADD | BPF_K, 1);
    p.jumpIf(BPF_JGE | BPF_X, 0, L::Accept);
    p.go(L::Drop);
    p.place(L::IsPayload); // 1 to the last
    p.op(BPF_MISC | BPF_TXA, 0);
    p.jumpIf(BPF_JEQ, 0, L::Drop);
    p.op(BPF_LD | BPF_MEM, 0);
    p.jumpIf(BPF_JGE | BPF_X, 0, L::Accept);
    p.place(L::Drop);
    p.op(BPF_RET | BPF_K, 0);
    p.place(L::Accept);
    p.op(BPF_RET | BPF_K, 0xFFFFFFFF);
    return p.finish();
}

} // namespace pvaravis
