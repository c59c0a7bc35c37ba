// Loopback ports picked at run time, so that tests never collide with each other or the host.
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

// A TCP port on `address` that nothing listens on right now (the kernel's choice).
std::uint16_t freeTcpPort(const std::string& address = "127.0.0.1");
// A UDP port that nothing is bound to right now on any address, from this process's claimed
// block below the kernel's ephemeral range, so that no other test can be given it meanwhile.
std::uint16_t freeUdpPort();
// A TCP port from the same block that nothing is bound to right now, 0 when every block is claimed:
// for a server that must come back on the same port after a restart (a port the kernel picked may
// become a client connection's local port while the server is away).
std::uint16_t blockTcpPort();

} // namespace testsupport
