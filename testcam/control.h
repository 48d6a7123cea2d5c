// The control side: the bootstrap registers, the description served through
// the first URL, and the control protocol on the camera's control port,
// answered on the main thread.
#pragma once

#include "camera.h"
#include "streampath.h"

#include <netinet/in.h>

#include <optional>
#include <string>
#include <vector>

namespace testcam {

class Control {
  public:
    Control(const Options &options, Clock::time_point epoch);
    ~Control();
    // Builds the memory and the engine from the description and binds the
    // control port; false (with `why`) when the camera cannot run.
    bool setUp(const std::string &xml, std::string *why);
    // Answers until `quit` is set.
    void serve(const std::atomic<bool> &quit);

  private:
    struct Peer {
        sockaddr_in address{};
        bool operator==(const Peer &o) const {
            return address.sin_addr.s_addr == o.address.sin_addr.s_addr &&
                   address.sin_port == o.address.sin_port;
        }
    };
    struct Delayed {
        Clock::time_point due;
        sockaddr_in to;
        std::vector<uint8_t> bytes;
        int repeats = 0; // sent again a second later, this many more times
    };
    void bootstrap(const std::string &xml);
    void handle(const uint8_t *in, size_t size, const sockaddr_in &from, bool discoveryOnly);
    uint16_t readWord(uint32_t address, uint32_t *value);
    uint16_t writeWord(uint32_t address, uint32_t value, const Peer &from);
    uint16_t writeBytes(uint32_t address, const uint8_t *data, size_t size, const Peer &from);
    void afterWrite(uint32_t address, const uint8_t *data, size_t size);
    void startAcquisition();
    void stopAcquisition();
    void checkHeartbeat();
    void endControl();
    bool controller(const Peer &p) const { return privilege_ && owner_ == p; }
    // A control fault for an answer to the addresses, while faults are left.
    std::optional<uint16_t> faultFor(int64_t faultAddress, const std::vector<uint32_t> &addresses,
                                     int64_t wanted);

    const Options &options_;
    Clock::time_point epoch_;
    std::atomic<bool> powerLost_{false};
    Memory memory_;
    Engine engine_;
    StreamPath path_{&engine_};
    Stream stream_;
    in_addr address_{};
    int control_ = -1;
    int discovery_[2] = {-1, -1}; // bound to the broadcast addresses
    uint32_t privilege_ = 0;
    Peer owner_;
    Clock::time_point lastHeard_{};
    std::vector<Effect> start_, stop_, trigger_, latch_;
    // The registers of Width, Height and PixelFormat, with the feature each is of.
    std::vector<std::pair<uint64_t, const char *>> locked_;
    std::vector<Delayed> delayed_;
    long faultsMade_ = 0;     // control faults so far
    char laterUrl_[512] = {}; // the first URL register from its second read on
    long urlReads_ = 0;
};

} // namespace testcam
