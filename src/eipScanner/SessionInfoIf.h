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
    virtual std::vector<std::uint8_t> sendRRData(std::span<const std::uint8_t> cpf, std::string_view step) = 0;

    // Encapsulation NOP: keeps the target's inactivity timer from closing the session. No reply.
    virtual void sendNop() = 0;

    virtual std::uint32_t getSessionHandle() const = 0;
    // The target's TCP address: its IP is where I/O datagrams come from and go to.
    virtual sockets::EndPoint getRemoteEndPoint() const = 0;
    // Bound on each wait of this session (connect, each reply).
    virtual std::chrono::milliseconds getTimeout() const = 0;
};

} // namespace eipScanner
