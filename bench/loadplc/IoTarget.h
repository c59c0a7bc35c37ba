// Where and how the load source streams one class-1 connection's T->O datagrams: the identity
// from the Forward Open (or from the command line in direct mode) and the running counters.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace bench {

struct IoTarget {
    std::uint32_t t2oConnectionId = 0;
    std::uint32_t o2tConnectionId = 0;
    std::uint16_t connectionSerial = 0;
    std::uint16_t originatorVendor = 0;
    std::uint32_t originatorSerial = 0;
    sockaddr_in destination{};
    std::uint16_t dataSize = 0;   // application bytes per datagram, without the CIP sequence count
    std::uint32_t t2oRpiUs = 0;
};

// Carried from one stream to the next on the same connection: the receiver drops any datagram
// whose encapsulation sequence number is not newer than the last one.
struct StreamCounters {
    std::uint32_t encapsulationSequence = 0;
    std::uint16_t cipSequence = 0;
};

} // namespace bench
