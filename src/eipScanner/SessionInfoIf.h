// What a connection manager needs from an encapsulation session: one unconnected request/reply
// exchange, a keep-alive, and the peer's identity. Implemented by SessionInfo (TCP) and test doubles.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "eipScanner/sockets/EndPoint.h"

namespace eipScanner {

class SessionInfoIf {
public:
    using SPtr = std::shared_ptr<SessionInfoIf>;

    virtual ~SessionInfoIf() = default;

    // One SendRRData exchange: sends the encoded common packet format (CPF) and returns the
    // reply's CPF bytes. `step` names the request in error texts ("Forward Open").
    // Throws eipScanner::Error on a timeout, a bad reply or a non-zero encapsulation status, and
    // eipScanner::ConnectionClosedError when the peer has closed the TCP connection.
    // Every read and write of the exchange ends by `deadline`, whatever the target sends meanwhile.
    virtual std::vector<std::uint8_t> sendRRData(std::span<const std::uint8_t> cpf, std::string_view step,
                                                 std::chrono::steady_clock::time_point deadline) = 0;
    // The same, bounded by getTimeout() from now.
    std::vector<std::uint8_t> sendRRData(std::span<const std::uint8_t> cpf, std::string_view step) {
        return sendRRData(cpf, step, std::chrono::steady_clock::now() + getTimeout());
    }

    // Encapsulation NOP: keeps the target's inactivity timer from closing the session. No reply.
    virtual void sendNop() = 0;

    virtual std::uint32_t getSessionHandle() const = 0;
    // The target's TCP address: its IP is where I/O datagrams come from and go to.
    virtual sockets::EndPoint getRemoteEndPoint() const = 0;
    // Bound on each wait of this session (connect, each reply).
    virtual std::chrono::milliseconds getTimeout() const = 0;

    // Ends the session now (UnRegisterSession, then the TCP connection closes) without waiting;
    // later exchanges throw ConnectionClosedError. A connection manager calls it when a Forward
    // Open on this session failed and none of its connections uses the session.
    virtual void close() noexcept = 0;
};

} // namespace eipScanner
