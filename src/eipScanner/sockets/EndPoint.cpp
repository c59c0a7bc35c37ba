// Text forms of an IPv4 end point and the one conversion to and from sockaddr_in, whose fields
// are in network byte order.
#include "eipScanner/sockets/EndPoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace eipScanner::sockets {

std::string EndPoint::addressString() const {
    return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
           std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

std::string EndPoint::toString() const { return addressString() + ':' + std::to_string(port); }

sockaddr_in EndPoint::toSockaddr() const {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = htonl(address);
    return result;
}

EndPoint EndPoint::fromSockaddr(const sockaddr_in& address) {
    return EndPoint{ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

} // namespace eipScanner::sockets
