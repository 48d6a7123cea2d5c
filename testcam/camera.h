// qora-testcam's options and faults, and its stream side (stream.cpp): a
// thread of its own that sends the frames of the settings an acquisition
// starts with. The control side, which starts and stops it, is control.h.
#pragma once

#include "engine.h"
#include "memory.h"

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testcam {

using Clock = std::chrono::steady_clock;

// Faults dialled on the command line. Fractions are of stream packets or of
// frames, as named; 0 is off.
struct Faults {
    double loss = 0;              // packets not sent (they can be resent)
    unsigned burst = 1;           // lost packets come in runs of this many
    bool noResend = false;        // resend requests go unanswered
    double reorder = 0;           // packets swapped with the next
    double duplicate = 0;         // packets sent twice
    double truncate = 0;          // packets cut to half their data
    double oversize = 0;          // packets 16 bytes longer than the packet size
    double noLeader = 0;          // frames without their leader
    double noTrailer = 0;         // frames without their trailer
    double wrongBlockId = 0;      // frames with one payload packet of another block id
    double trailerFirst = 0;      // frames whose trailer comes before their leader and data
    int64_t trailerFirstId = -1;  // the packet id of that trailer (-1: the frame's own)
    uint32_t payloadIdOffset = 0; // payload packet ids this much beyond their place (not resent)
    // Before each frame, a forged copy of it (every pixel 0xEEEE) sent from
    // another socket: at this address (the camera's own: another port).
    std::string injectFrom;
    unsigned stallEvery = 0; // every n-th frame pauses halfway for stallMs
    unsigned stallMs = 0;
    long powerLossAfter = -1;   // frames: then nothing answers or streams any more
    long streamStopsAfter = -1; // frames of an acquisition: then its stream ends
    long blockIdZeroAfter = -1; // frames of an acquisition: then all have block id 0
    // Frames whose leader names a payload type Aravis does not know.
    double unknownPayload = 0;
    // Control answers: an error status, a short length, or a delay, for
    // commands at one register address (-1: every read or write command).
    uint16_t ackStatus = 0;
    int64_t ackStatusAddress = -1;
    bool ackShort = false;
    int64_t ackShortAddress = -1;
    unsigned ackDelayMs = 0;
    int64_t ackDelayAddress = -1;
    long ackFaults = -1; // answers these faults hit, then none (-1: every one)
    // Commands at this register address answered only with "pending", once a
    // second, never with the answer (-1: none).
    int64_t ackPendingAddress = -1;
    // The first URL register: this text instead of the description's URL,
    // "{address}" and "{size}" replaced by the file's (hex); a last "*"
    // fills the 512 bytes with the character before it, leaving no NUL.
    std::string url;
    std::string urlLater; // the same, answered from the second read of the URL on
    // The zip served (--zip) lies in its directory: "sizes" (the file
    // unpacks to 0xFFFFFFF0 bytes) or "offset" (its data lies past the end).
    std::string zipLie;
    unsigned zipBombMiB = 0; // the zipped description padded with this many MiB of spaces
    uint32_t seed = 1;

    bool anyOnPackets() const {
        return loss > 0 || reorder > 0 || duplicate > 0 || truncate > 0 || oversize > 0 ||
               noLeader > 0 || noTrailer > 0 || wrongBlockId > 0 || unknownPayload > 0 ||
               stallEvery > 0 || trailerFirst > 0 || payloadIdOffset > 0;
    }
};

struct Options {
    std::string address = "127.0.0.1";
    std::string genicam; // the description, or ours
    std::string serial = "QT0001";
    bool zip = false;       // serve the description zipped
    double lineRate = 10e9; // bits per second on the wire
    unsigned patterns = 4;  // frames of distinct pixels, made before streaming
    uint64_t firstBlockId = 1;
    bool segmentation = true; // UDP_SEGMENT where the kernel has it
    double temperature = 41.5;
    std::vector<std::pair<std::string, std::string>> features; // set on the camera's side
    std::vector<std::pair<uint32_t, uint32_t>> pokes;          // registers set directly
    Faults faults;
};

// What a started acquisition streams, read through the engine.
struct StreamSettings {
    sockaddr_in destination{};
    uint32_t packetSize = 0;
    bool extendedIds = false;
    uint32_t width = 0, height = 0, offsetX = 0, offsetY = 0, pixelFormat = 0;
    size_t payload = 0;
    double frameRate = 0;
    bool triggered = false;
    uint64_t frameLimit = 0; // 0: until stopped
};

struct Resend {
    uint64_t blockId;
    uint32_t first, last;
};

class Stream {
  public:
    Stream(const Options &options, Clock::time_point epoch, std::atomic<bool> *powerLost);
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;
    ~Stream();
    // Opens the sending socket, bound to the camera's address; its port.
    bool open(const in_addr &address, uint16_t *port, std::string *why);
    void start(const StreamSettings &settings);
    void stop();
    void trigger();
    void resend(const Resend &r);
    // A test packet of the packet size, to the destination.
    void testPacket(const sockaddr_in &to, uint32_t packetSize);

  private:
    struct Sent {
        uint64_t blockId = 0, timestamp = 0;
        bool leader = true, trailer = true; // a frame sent without one never has it
    };
    void run(StreamSettings s);
    void prepare(const StreamSettings &s);
    void sendFrame(const StreamSettings &s, uint64_t blockId);
    void serveResends(const StreamSettings &s);
    size_t packetBytes(const StreamSettings &s, uint64_t blockId, uint32_t packetId,
                       uint64_t timestamp, uint8_t *out);
    void header(uint8_t *p, uint8_t format, uint64_t blockId, uint32_t packetId) const;
    void pace(size_t wireBytes);
    bool transmit(struct mmsghdr *messages, unsigned count);
    void inject(const StreamSettings &s, const uint8_t *leader, size_t leaderSize,
                const uint8_t *trailer, size_t trailerSize, uint64_t blockId);

    const Options &options_;
    Clock::time_point epoch_;
    std::atomic<bool> *powerLost_;
    int fd_ = -1;
    int injectFd_ = -1; // the forger's, with --inject-from
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    uint64_t triggers_ = 0;
    std::deque<Resend> resends_;

    // Made before streaming: each pattern's payload packets back to back.
    std::vector<std::vector<uint8_t>> trains_;
    size_t headerSize_ = 8, dataSize_ = 0, packets_ = 0;
    bool segmentation_ = true;
    uint64_t nextBlockId_ = 1;
    std::vector<Sent> history_; // the frames last sent, for resends
    std::mt19937 random_;
    unsigned burstLeft_ = 0;
    Clock::time_point wire_{};
    uint64_t framesSent_ = 0;
};

} // namespace testcam
