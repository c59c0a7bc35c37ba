// An IPv4 address and port, held in host byte order; the form every socket call of the layer uses.
// Conversion to and from the kernel's sockaddr_in lives here and nowhere else.
#pragma once

#include <cstdint>
#include <string>

struct sockaddr_in;

namespace eipScanner::sockets {

struct EndPoint {
    std::uint32_t address = 0;  // IPv4, host byte order (127.0.0.1 == 0x7F000001)
    std::uint16_t port = 0;

    std::string toString() const;  // "127.0.0.1:44818"
    std::string addressString() const;  // "127.0.0.1"

    sockaddr_in toSockaddr() const;
    static EndPoint fromSockaddr(const sockaddr_in& address);

    friend bool operator==(const EndPoint&, const EndPoint&) = default;
};

} // namespace eipScanner::sockets
