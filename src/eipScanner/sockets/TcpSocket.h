// A connected, non-blocking TCP socket whose every wait has a deadline.
// Whole byte ranges in and out; a closed peer throws ConnectionClosedError, other faults Error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "eipScanner/sockets/EndPoint.h"
#include "eipScanner/sockets/FileDescriptor.h"

namespace eipScanner::sockets {

class TcpSocket {
public:
    using Clock = std::chrono::steady_clock;

    // Resolves host (name or dotted IPv4) and connects, waiting until `deadline` at most.
    TcpSocket(const std::string& host, std::uint16_t port, Clock::time_point deadline);

    // Writes all of `bytes`; false when `deadline` passed first.
    bool send(std::span<const std::uint8_t> bytes, Clock::time_point deadline);
    // Writes what the kernel takes at once and never waits; for the goodbye message only.
    void sendWithoutWaiting(std::span<const std::uint8_t> bytes) noexcept;
    // Fills all of `bytes`; false when `deadline` passed first.
    bool receive(std::span<std::uint8_t> bytes, Clock::time_point deadline);

    // Closes the connection now; later sends and receives throw ConnectionClosedError.
    void close() noexcept { _fd.reset(); }
    bool isOpen() const { return _fd.valid(); }

    const EndPoint& remoteEndPoint() const { return _remote; }

private:
    FileDescriptor _fd;
    EndPoint _remote;
};

} // namespace eipScanner::sockets
