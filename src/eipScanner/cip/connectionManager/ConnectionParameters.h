// The Forward Open record: what the originator asks of the target for one I/O connection.
// Sizes in the two parameter words count application data bytes only; the layer adds the rest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace eipScanner::cip::connectionManager {

struct ConnectionParameters {
    std::uint8_t priorityTimeTick = 0;
    std::uint8_t timeoutTicks = 0;
    std::uint32_t o2tNetworkConnectionId = 0;  // 0: the target chooses (point-to-point)
    std::uint32_t t2oNetworkConnectionId = 0;  // 0: the layer chooses a unique non-zero ID
    std::uint16_t connectionSerialNumber = 0;  // 0: the layer chooses (random start, +1 each)
    std::uint16_t originatorVendorId = 0;
    std::uint32_t originatorSerialNumber = 0;
    std::uint8_t connectionTimeoutMultiplier = 0;
    std::uint32_t o2tRPI = 0;  // microseconds
    std::uint32_t o2tNetworkConnectionParams = 0;
    std::uint32_t t2oRPI = 0;  // microseconds
    std::uint32_t t2oNetworkConnectionParams = 0;
    std::uint8_t transportTypeTrigger = 0;
    std::uint8_t connectionPathSize = 0;  // 0: computed from connectionPath
    std::uint8_t o2tRealTimeFormat = 0;   // 1: O->T datagrams carry the 32-bit run/idle header
    std::uint8_t t2oRealTimeFormat = 0;   // 1: T->O datagrams carry the 32-bit run/idle header
    std::vector<std::uint8_t> connectionPath;
    std::uint16_t t2oUDPPort = 2222;  // local UDP port on which T->O data is received
    // Multicast T->O (connection type 1 in the T->O word): the local interface, by name or IPv4
    // address, on which the reply's group is joined; empty: the one of the route to the target.
    // The group and its port come from the reply; t2oUDPPort is then where O->T leaves from.
    std::string t2oMulticastInterface;
};

} // namespace eipScanner::cip::connectionManager
