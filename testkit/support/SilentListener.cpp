// listen() without accept(): connections queue in the backlog and nothing is ever sent.
#include "SilentListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace testsupport {

SilentListener::SilentListener(std::uint16_t port) {
    _fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (_fd < 0) {
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    const int reuse = 1;
    ::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
    socklen_t length = sizeof local;
    if (::bind(_fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 || ::listen(_fd, 16) != 0 ||
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        const int error = errno;
        ::close(_fd);
        throw std::runtime_error("cannot listen on port " + std::to_string(port) + ": " + std::strerror(error));
    }
    _port = ntohs(local.sin_port);
}

SilentListener::~SilentListener() { ::close(_fd); }

} // namespace testsupport
