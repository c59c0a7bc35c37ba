// An EtherNet/IP encapsulation session over TCP: connect, RegisterSession, request/reply,
// UnRegisterSession on destruction. Used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "eipScanner/SessionInfoIf.h"
#include "eipScanner/encapsulation/EncapsPacket.h"
#include "eipScanner/sockets/TcpSocket.h"

namespace eipScanner {

class SessionInfo : public SessionInfoIf {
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
    ~SessionInfo() override;

    SessionInfo(const SessionInfo&) = delete;
    SessionInfo& operator=(const SessionInfo&) = delete;

    using SessionInfoIf::sendRRData;
    std::vector<std::uint8_t> sendRRData(std::span<const std::uint8_t> cpf, std::string_view step,
                                         std::chrono::steady_clock::time_point deadline) override;
    void sendNop() override;
    std::uint32_t getSessionHandle() const override;
    sockets::EndPoint getRemoteEndPoint() const override;
    std::chrono::milliseconds getTimeout() const override;
    // Sends UnRegisterSession without waiting for anything, then closes the socket. Idempotent.
    void close() noexcept override;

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
