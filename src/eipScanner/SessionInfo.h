// An EtherNet/IP encapsulation session over TCP: connect, RegisterSession, request/reply,
// keep-alive, UnRegisterSession on destruction. Used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "eipScanner/encapsulation/EncapsPacket.h"
#include "eipScanner/sockets/EndPoint.h"
#include "eipScanner/sockets/TcpSocket.h"

namespace eipScanner {

class SessionInfo {
public:
    using SPtr = std::shared_ptr<SessionInfo>;

    static constexpr std::chrono::milliseconds kDefaultTimeout{3000};

    // Connects to host (name or dotted IPv4) and registers a session. The connect and the
    // RegisterSession reply together take at most `timeout` (or end by `deadline`), and so does
    // each later exchange. Throws eipScanner::Error on failure.
    SessionInfo(const std::string& host, int port);
    SessionInfo(const std::string& host, int port, std::chrono::milliseconds timeout);
    SessionInfo(const std::string& host, int port, std::chrono::milliseconds timeout,
                std::chrono::steady_clock::time_point deadline);
    // Closes the session as close() does.
    ~SessionInfo();

    SessionInfo(const SessionInfo&) = delete;
    SessionInfo& operator=(const SessionInfo&) = delete;

    // One SendRRData exchange: sends the encoded common packet format (CPF) and returns the
    // reply's CPF bytes. `step` names the request in error texts ("Forward Open").
    // Throws eipScanner::Error on a timeout, a bad reply or a non-zero encapsulation status, and
    // eipScanner::ConnectionClosedError when the peer has closed the TCP connection.
    // Every read and write of the exchange ends by `deadline`, whatever the target sends meanwhile.
    std::vector<std::uint8_t> sendRRData(std::span<const std::uint8_t> cpf, std::string_view step,
                                         std::chrono::steady_clock::time_point deadline);
    // The same, bounded by getTimeout() from now.
    std::vector<std::uint8_t> sendRRData(std::span<const std::uint8_t> cpf, std::string_view step) {
        return sendRRData(cpf, step, std::chrono::steady_clock::now() + getTimeout());
    }

    // Encapsulation NOP: keeps the target's inactivity timer from closing the session. No reply.
    void sendNop();

    std::uint32_t getSessionHandle() const;
    // The target's TCP address: its IP is where I/O datagrams come from and go to.
    sockets::EndPoint getRemoteEndPoint() const;
    // Bound on each wait of this session (connect, each reply).
    std::chrono::milliseconds getTimeout() const;

    // Ends the session now (UnRegisterSession without waiting for anything, then the TCP
    // connection closes); later exchanges throw ConnectionClosedError. Idempotent. A connection
    // manager calls it when a Forward Open on this session failed and none of its connections
    // uses the session.
    void close() noexcept;

private:
    struct Reply;
    // Sends one request and waits for the reply that echoes its sender context.
    Reply exchange(encapsulation::EncapsCommand command, std::span<const std::uint8_t> body, std::string_view step,
                   sockets::TcpSocket::Clock::time_point deadline);
    std::string where(std::string_view step) const;

    std::chrono::milliseconds _timeout;
    sockets::TcpSocket _socket;
    std::uint32_t _sessionHandle = 0;
    std::uint64_t _nextSenderContext = 1;
};

} // namespace eipScanner
