// The I/O socket of a connection manager: bound to one local port on all interfaces, without
// address reuse, non-blocking; receives in batches (recvmmsg) into buffers allocated up front.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "eipScanner/sockets/EndPoint.h"
#include "eipScanner/sockets/FileDescriptor.h"

namespace eipScanner::sockets {

class UdpSocket {
public:
    static constexpr std::size_t kBatchSize = 32;

    // Binds 0.0.0.0:port. Throws eipScanner::Error naming the port when it is in use.
    explicit UdpSocket(std::uint16_t port);
    ~UdpSocket();

    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    std::uint16_t port() const { return _port; }

    // Grows every receive slot to hold datagrams of `bytes` (larger ones are flagged truncated).
    void reserveDatagramSize(std::size_t bytes);

    // Waits until a datagram is queued, `timeout` passed or `wakeFd` (when >= 0; the caller's
    // descriptor, never read here) is readable. True only when a datagram is queued.
    bool waitReadable(std::chrono::nanoseconds timeout, int wakeFd = -1) const;

    // Takes up to kBatchSize queued datagrams without waiting and returns their number (0: none).
    // The accessors below read slot i of the last batch; valid until the next call (or until
    // reserveDatagramSize grows the slots).
    std::size_t receiveBatch();
    std::span<const std::uint8_t> datagram(std::size_t i) const;
    bool truncated(std::size_t i) const;  // larger than the slot: its content is incomplete
    EndPoint source(std::size_t i) const;

    // Sends one datagram without waiting. Returns 0 or the errno of the failure.
    int sendTo(std::span<const std::uint8_t> bytes, const EndPoint& destination) const;

private:
    struct Batch;

    FileDescriptor _fd;
    std::uint16_t _port;
    std::unique_ptr<Batch> _batch;
};

} // namespace eipScanner::sockets
