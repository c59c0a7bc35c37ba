// Asks the kernel for an ephemeral port by binding port 0, then lets it go again.
#include "FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

std::uint16_t freePort(int type, const std::string& address) {
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) {
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = 0;
    if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
        ::close(fd);
        throw std::invalid_argument("not an IPv4 address: " + address);
    }
    socklen_t length = sizeof local;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::runtime_error(std::string("bind/getsockname: ") + std::strerror(error));
    }
    ::close(fd);
    return ntohs(local.sin_port);
}

} // namespace

std::uint16_t freeTcpPort(const std::string& address) { return freePort(SOCK_STREAM, address); }

std::uint16_t freeUdpPort() { return freePort(SOCK_DGRAM, "0.0.0.0"); }

} // namespace testsupport
