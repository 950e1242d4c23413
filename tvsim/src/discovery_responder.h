// discovery_responder.h - answers UDP discovery on port 2323, as a
// television's player does: a DISCOVER gets a SENDINFO unicast to the
// sender's address at port 2323.
#pragma once

#include <array>
#include <cstdint>
#include <thread>

namespace tvsim {

class DiscoveryResponder {
public:
    // Binds 0.0.0.0:2323 (SO_REUSEADDR, SO_BROADCAST); throws std::system_error on failure.
    DiscoveryResponder();
    ~DiscoveryResponder();
    DiscoveryResponder(const DiscoveryResponder &) = delete;
    DiscoveryResponder &operator=(const DiscoveryResponder &) = delete;

private:
    void run();
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::array<uint8_t, 16> uuid_{};
    std::thread thread_;
};

}  // namespace tvsim
