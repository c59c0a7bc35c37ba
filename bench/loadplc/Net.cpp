// Thin wrappers over the socket calls the load source, the limit loop and the subscriber need.
// Everything is IPv4: the benchmark runs on loopback addresses only.
#include "Net.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <system_error>

namespace bench {

void throwErrno(const std::string& what) {
    throw std::runtime_error(what + ": " + std::system_category().message(errno));
}

sockaddr_in makeAddress(std::string_view ip, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    const std::string text(ip);
    if (::inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1) {
        throw std::runtime_error("not an IPv4 address: " + text);
    }
    return address;
}

sockaddr_in parseAddressWithPort(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        throw std::runtime_error("expected ADDRESS:PORT, got " + std::string(text));
    }
    const std::string port(text.substr(colon + 1));
    return makeAddress(text.substr(0, colon), static_cast<std::uint16_t>(std::stoul(port)));
}

std::string formatAddress(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

UniqueFd listenTcp(const sockaddr_in& address) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) throwErrno("socket");
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throwErrno("bind TCP " + formatAddress(address));
    }
    if (::listen(fd.get(), 16) != 0) throwErrno("listen");
    return fd;
}

UniqueFd bindUdp(const sockaddr_in& address) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) throwErrno("socket");
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throwErrno("bind UDP " + formatAddress(address));
    }
    return fd;
}

std::uint16_t localPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) throwErrno("getsockname");
    return ntohs(address.sin_port);
}

namespace {

std::int64_t readClock(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

} // namespace

std::int64_t monotonicNs() { return readClock(CLOCK_MONOTONIC); }
std::int64_t threadCpuNs() { return readClock(CLOCK_THREAD_CPUTIME_ID); }
std::int64_t processCpuNs() { return readClock(CLOCK_PROCESS_CPUTIME_ID); }

} // namespace bench
