// Socket set-up shared by the benchmark programs: loopback addresses, listening and bound
// sockets, the monotonic clock. Failures throw std::runtime_error with the errno text.
#pragma once

#include "UniqueFd.h"

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

[[noreturn]] void throwErrno(const std::string& what);

// "127.0.0.5" and a port; "127.0.0.5:2222" splits into both.
sockaddr_in makeAddress(std::string_view ip, std::uint16_t port);
sockaddr_in parseAddressWithPort(std::string_view text);
std::string formatAddress(const sockaddr_in& address);

UniqueFd listenTcp(const sockaddr_in& address);
UniqueFd bindUdp(const sockaddr_in& address);
std::uint16_t localPort(int fd);

// CLOCK_MONOTONIC in nanoseconds: the clock of every timestamp that crosses process borders.
std::int64_t monotonicNs();
// CPU time of the calling thread / of the whole process, in nanoseconds.
std::int64_t threadCpuNs();
std::int64_t processCpuNs();

} // namespace bench
