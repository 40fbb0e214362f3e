// A UDP port on loopback that takes every datagram and answers none: a host
// that never replies.
#pragma once

#include <cstdint>

namespace kestrolan::testing {

class SilentPort {
public:
    SilentPort();
    ~SilentPort();
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;

    // 0 when the socket could not be bound.
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace kestrolan::testing
