// The encapsulation session: RegisterSession on construction, SendRRData exchanges matched by
// sender context, NOP keep-alives, and an UnRegisterSession that never waits on destruction.
#include "eipScanner/SessionInfo.h"

#include <array>
#include <string>

#include "eipScanner/encapsulation/EncapsStatus.h"
#include "eipScanner/utils/Buffer.h"
#include "eipScanner/utils/Error.h"
#include "eipScanner/utils/Hex.h"
#include "eipScanner/utils/Logger.h"

namespace eipScanner {

using encapsulation::EncapsCommand;
using encapsulation::EncapsHeader;
using encapsulation::kEncapsHeaderSize;
using Clock = sockets::TcpSocket::Clock;

namespace {

constexpr std::uint16_t kProtocolVersion = 1;
constexpr std::size_t kSendRRDataPrefix = 6;  // interface handle (0 = CIP), timeout
constexpr std::size_t kRegisterSessionData = 4;  // protocol version, options

std::uint16_t checkedPort(int port) {
    if (port < 1 || port > 0xFFFF) {
        throw Error("invalid TCP port " + std::to_string(port));
    }
    return static_cast<std::uint16_t>(port);
}

} // namespace

struct SessionInfo::Reply {
    EncapsHeader header;
    std::vector<std::uint8_t> body;
};

SessionInfo::SessionInfo(const std::string& host, int port) : SessionInfo(host, port, kDefaultTimeout) {}

SessionInfo::SessionInfo(const std::string& host, int port, std::chrono::milliseconds timeout)
    : SessionInfo(host, port, timeout, Clock::now() + timeout) {}

SessionInfo::SessionInfo(const std::string& host, int port, std::chrono::milliseconds timeout,
                         Clock::time_point deadline)
    : _timeout(timeout), _socket(host, checkedPort(port), deadline) {
    std::vector<std::uint8_t> body;
    utils::BufferWriter(body).u16le(kProtocolVersion).u16le(0);
    const Reply reply = exchange(EncapsCommand::REGISTER_SESSION, body, "RegisterSession", deadline);
    if (reply.body.size() < kRegisterSessionData) {
        throw Error(where("RegisterSession") + ": reply has " + std::to_string(reply.body.size()) +
                    " bytes of data, expected 4");
    }
    if (reply.body.size() > kRegisterSessionData) {
        utils::Logger(utils::LogLevel::DEBUG) << where("RegisterSession") << ": ignoring "
                                              << reply.body.size() - kRegisterSessionData
                                              << " byte(s) after the protocol version and options";
    }
    _sessionHandle = reply.header.sessionHandle;
    utils::Logger(utils::LogLevel::DEBUG) << "Session " << utils::hex(_sessionHandle, 8) << " registered with "
                                          << _socket.remoteEndPoint().toString();
}

SessionInfo::~SessionInfo() { close(); }

void SessionInfo::close() noexcept {
    if (!_socket.isOpen()) return;
    // The target sends no reply and closes the connection; waiting here would only hold up a stop.
    std::vector<std::uint8_t> packet;
    encapsulation::encodeEncapsPacket(packet, EncapsCommand::UN_REGISTER_SESSION, _sessionHandle, 0, {});
    _socket.sendWithoutWaiting(packet);
    _socket.close();
}

std::vector<std::uint8_t> SessionInfo::sendRRData(std::span<const std::uint8_t> cpf, std::string_view step,
                                                  Clock::time_point deadline) {
    std::vector<std::uint8_t> body;
    body.reserve(kSendRRDataPrefix + cpf.size());
    utils::BufferWriter(body).u32le(0).u16le(0).bytes(cpf);
    Reply reply = exchange(EncapsCommand::SEND_RR_DATA, body, step, deadline);
    if (reply.body.size() < kSendRRDataPrefix) {
        throw Error(where(step) + ": reply too short (" + std::to_string(reply.body.size()) + " bytes of data)");
    }
    reply.body.erase(reply.body.begin(), reply.body.begin() + kSendRRDataPrefix);
    return std::move(reply.body);
}

void SessionInfo::sendNop() {
    std::vector<std::uint8_t> packet;
    encapsulation::encodeEncapsPacket(packet, EncapsCommand::NOP, _sessionHandle, 0, {});
    try {
        if (!_socket.send(packet, Clock::now() + _timeout)) {
            throw Error(where("NOP") + ": not sent within " + std::to_string(_timeout.count()) + " ms");
        }
    } catch (const ConnectionClosedError& error) {
        throw ConnectionClosedError(where("NOP") + ": " + error.what());
    }
}

std::uint32_t SessionInfo::getSessionHandle() const { return _sessionHandle; }

sockets::EndPoint SessionInfo::getRemoteEndPoint() const { return _socket.remoteEndPoint(); }

std::chrono::milliseconds SessionInfo::getTimeout() const { return _timeout; }

std::string SessionInfo::where(std::string_view step) const {
    return std::string(step) + " to " + _socket.remoteEndPoint().toString();
}

SessionInfo::Reply SessionInfo::exchange(EncapsCommand command, std::span<const std::uint8_t> body,
                                         std::string_view step, Clock::time_point deadline) {
    const std::uint64_t context = _nextSenderContext++;
    std::vector<std::uint8_t> packet;
    encapsulation::encodeEncapsPacket(packet, command, _sessionHandle, context, body);
    const std::string noReply = ": no reply within " + std::to_string(_timeout.count()) + " ms";
    try {
        if (!_socket.send(packet, deadline)) {
            throw Error(where(step) + ": request not sent within " + std::to_string(_timeout.count()) + " ms");
        }
        for (;;) {
            // Checked before every read, not only when one would block: a target that keeps
            // sending replies to other requests must not hold the caller past the deadline.
            if (Clock::now() >= deadline) throw Error(where(step) + noReply);
            std::array<std::uint8_t, kEncapsHeaderSize> headerBytes{};
            if (!_socket.receive(headerBytes, deadline)) throw Error(where(step) + noReply);
            Reply reply{encapsulation::decodeEncapsHeader(headerBytes), {}};
            reply.body.resize(reply.header.length);
            if (!_socket.receive(reply.body, deadline)) throw Error(where(step) + noReply);
            if (reply.header.senderContext != context) {
                continue;  // a late reply to an earlier request that timed out
            }
            if (reply.header.command != static_cast<std::uint16_t>(command)) {
                throw Error(where(step) + ": reply has command " + utils::hex(reply.header.command, 4) +
                            ", expected " + utils::hex(static_cast<std::uint16_t>(command), 4));
            }
            if (reply.header.status != 0) {
                throw Error(where(step) + " failed: " + encapsulation::describeEncapsStatus(reply.header.status));
            }
            return reply;
        }
    } catch (const ConnectionClosedError& error) {
        throw ConnectionClosedError(where(step) + ": " + error.what());
    }
}

} // namespace eipScanner
