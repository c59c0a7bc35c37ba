// Connected TCP socket with deadlines: non-blocking descriptor, poll() for every wait.
// MSG_NOSIGNAL keeps a peer's close from raising SIGPIPE in the host process.
#include "eipScanner/sockets/TcpSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "eipScanner/sockets/SystemError.h"
#include "eipScanner/utils/Error.h"

namespace eipScanner::sockets {
namespace {

using Clock = TcpSocket::Clock;

[[noreturn]] void throwConnectFailure(const EndPoint& remote, int error) {
    const std::string text = "TCP connect to " + remote.toString() + " failed: " + errnoText(error);
    if (error == ECONNREFUSED) throw ConnectionRefusedError(text);
    throw Error(text);
}

EndPoint resolve(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        throw Error("cannot resolve PLC address '" + host + "': " + ::gai_strerror(rc));
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    sockaddr_in address{};
    std::memcpy(&address, found->ai_addr, sizeof address);  // AF_INET only: ai_addr is a sockaddr_in
    EndPoint result = EndPoint::fromSockaddr(address);
    result.port = port;
    return result;
}

// Milliseconds for poll(), rounded up so that a wait never ends before its deadline.
int pollTimeout(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Waits for `events`; false when the deadline passed.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int rc = ::poll(&entry, 1, pollTimeout(deadline));
        if (rc > 0) return true;
        if (rc == 0) {
            if (Clock::now() >= deadline) return false;
            continue;
        }
        if (errno != EINTR) throw Error(std::string("poll failed: ") + errnoText(errno));
    }
}

bool isClosedError(int error) { return error == EPIPE || error == ECONNRESET || error == ENOTCONN; }

} // namespace

TcpSocket::TcpSocket(const std::string& host, std::uint16_t port, Clock::time_point deadline)
    : _remote(resolve(host, port)) {
    const auto began = Clock::now();
    _fd = FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!_fd.valid()) {
        throw Error("cannot create TCP socket: " + errnoText(errno));
    }
    const int one = 1;
    ::setsockopt(_fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    const sockaddr_in address = _remote.toSockaddr();
    if (::connect(_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) {
            throwConnectFailure(_remote, errno);
        }
        if (!waitFor(_fd.get(), POLLOUT, deadline)) {
            const auto waited = std::chrono::round<std::chrono::milliseconds>(Clock::now() - began);
            throw Error("TCP connect to " + _remote.toString() + " timed out after " +
                        std::to_string(waited.count()) + " ms");
        }
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(_fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            throwConnectFailure(_remote, error);
        }
    }
}

bool TcpSocket::send(std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
    if (!isOpen()) throw ConnectionClosedError("TCP connection to " + _remote.toString() + " closed by this side");
    while (!bytes.empty()) {
        const ssize_t sent = ::send(_fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(_fd.get(), POLLOUT, deadline)) return false;
            continue;
        }
        const int error = errno;
        if (isClosedError(error)) {
            throw ConnectionClosedError("TCP connection to " + _remote.toString() + " closed: " + errnoText(error));
        }
        throw Error("TCP send to " + _remote.toString() + " failed: " + errnoText(error));
    }
    return true;
}

void TcpSocket::sendWithoutWaiting(std::span<const std::uint8_t> bytes) noexcept {
    if (_fd.valid()) {
        [[maybe_unused]] const ssize_t ignored = ::send(_fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
}

bool TcpSocket::receive(std::span<std::uint8_t> bytes, Clock::time_point deadline) {
    if (!isOpen()) throw ConnectionClosedError("TCP connection to " + _remote.toString() + " closed by this side");
    while (!bytes.empty()) {
        const ssize_t got = ::recv(_fd.get(), bytes.data(), bytes.size(), 0);
        if (got > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0) {
            throw ConnectionClosedError("TCP connection to " + _remote.toString() + " closed by the peer");
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!waitFor(_fd.get(), POLLIN, deadline)) return false;
            continue;
        }
        const int error = errno;
        if (isClosedError(error)) {
            throw ConnectionClosedError("TCP connection to " + _remote.toString() + " closed: " + errnoText(error));
        }
        throw Error("TCP receive from " + _remote.toString() + " failed: " + errnoText(error));
    }
    return true;
}

} // namespace eipScanner::sockets
