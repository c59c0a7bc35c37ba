// Request handling of the load source's EtherNet/IP target. It answers only what an originator
// needs to open, keep and close class-1 connections; anything else gets "invalid command".
#include "EncapServer.h"

#include "Net.h"

#include "eipScanner/utils/Buffer.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>

namespace bench {
namespace {

using eipScanner::utils::BufferReader;
using eipScanner::utils::BufferWriter;

constexpr std::uint16_t kNop = 0x0000;
constexpr std::uint16_t kRegisterSession = 0x0065;
constexpr std::uint16_t kUnRegisterSession = 0x0066;
constexpr std::uint16_t kSendRRData = 0x006F;
constexpr std::uint32_t kStatusInvalidCommand = 0x0001;
constexpr std::uint32_t kStatusIncorrectData = 0x0003;
constexpr std::uint32_t kStatusInvalidSession = 0x0064;
constexpr std::uint8_t kForwardOpen = 0x54;
constexpr std::uint8_t kForwardClose = 0x4E;
constexpr std::size_t kHeaderSize = 24;

void sendAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t result = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (result < 0) {
            if (errno == EINTR) continue;
            return;  // the peer went away; its session is dropped on the next read
        }
        done += static_cast<std::size_t>(result);
    }
}

// Connection Manager failure: general status, extended status words, then the triad.
std::vector<std::uint8_t> connectionFailure(std::uint8_t replyService, std::uint8_t generalStatus,
                                            std::uint16_t extendedStatus, std::uint16_t serial,
                                            std::uint16_t vendor, std::uint32_t originatorSerial) {
    std::vector<std::uint8_t> reply;
    BufferWriter writer(reply);
    writer.u8(replyService).u8(0).u8(generalStatus);
    if (extendedStatus != 0) {
        writer.u8(1).u16le(extendedStatus);
    } else {
        writer.u8(0);
    }
    writer.u16le(serial).u16le(vendor).u32le(originatorSerial).u8(0).u8(0);
    return reply;
}

} // namespace

EncapServer::EncapServer(const sockaddr_in& listenAddress, std::uint16_t ioPort, ConnectionHandler onOpen,
                         ConnectionHandler onClose)
    : _listener(listenTcp(listenAddress)), _ioPort(ioPort), _onOpen(std::move(onOpen)),
      _onClose(std::move(onClose)) {}

std::vector<int> EncapServer::pollDescriptors() const {
    std::vector<int> fds{_listener.get()};
    for (const auto& [fd, session] : _sessions) {
        fds.push_back(fd);
    }
    return fds;
}

void EncapServer::onReadable(int fd) {
    if (fd == _listener.get()) {
        acceptSession();
        return;
    }
    const auto found = _sessions.find(fd);
    if (found == _sessions.end()) {
        return;
    }
    Session& session = found->second;
    std::array<std::uint8_t, 4096> chunk;
    const ssize_t received = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (received <= 0) {
        if (received < 0 && errno == EINTR) return;
        _sessions.erase(found);
        return;
    }
    session.inbox.insert(session.inbox.end(), chunk.begin(), chunk.begin() + received);
    while (session.inbox.size() >= kHeaderSize) {
        const std::size_t length = session.inbox[2] | (session.inbox[3] << 8);
        if (session.inbox.size() < kHeaderSize + length) {
            break;
        }
        const std::vector<std::uint8_t> message(session.inbox.begin(),
                                                session.inbox.begin() + static_cast<long>(kHeaderSize + length));
        session.inbox.erase(session.inbox.begin(), session.inbox.begin() + static_cast<long>(kHeaderSize + length));
        if (!handleMessage(session, message)) {
            _sessions.erase(found);
            return;
        }
    }
}

void EncapServer::acceptSession() {
    Session session;
    socklen_t length = sizeof session.peer;
    session.fd = UniqueFd(::accept4(_listener.get(), reinterpret_cast<sockaddr*>(&session.peer), &length,
                                    SOCK_CLOEXEC));
    if (!session.fd.valid()) {
        return;
    }
    const int fd = session.fd.get();
    _sessions.emplace(fd, std::move(session));
}

bool EncapServer::handleMessage(Session& session, const std::vector<std::uint8_t>& message) {
    BufferReader reader(message);
    const std::uint16_t command = reader.u16le();
    reader.u16le();
    const std::uint32_t handle = reader.u32le();
    reader.u32le();
    const auto context = reader.bytes(8);
    reader.u32le();
    const auto body = reader.bytes(reader.remaining());

    const auto reply = [&](std::uint16_t replyCommand, std::uint32_t replyHandle, std::uint32_t status,
                           const std::vector<std::uint8_t>& replyBody) {
        std::vector<std::uint8_t> out;
        BufferWriter writer(out);
        writer.u16le(replyCommand).u16le(static_cast<std::uint16_t>(replyBody.size())).u32le(replyHandle)
            .u32le(status).bytes(context).u32le(0).bytes(replyBody);
        sendAll(session.fd.get(), out);
    };

    switch (command) {
    case kNop:
        return true;
    case kUnRegisterSession:
        return false;
    case kRegisterSession:
        if (session.handle != 0) {
            reply(kRegisterSession, session.handle, kStatusInvalidCommand, {});
            return true;
        }
        session.handle = _nextSessionHandle++;
        reply(kRegisterSession, session.handle, 0, {1, 0, 0, 0});
        return true;
    case kSendRRData:
        break;
    default:
        reply(command, handle, kStatusInvalidCommand, {});
        return true;
    }

    if (session.handle == 0 || handle != session.handle) {
        reply(kSendRRData, handle, kStatusInvalidSession, {});
        return true;
    }
    BufferReader cpf(body);
    cpf.u32le();  // interface handle
    cpf.u16le();  // timeout
    const std::uint16_t itemCount = cpf.u16le();
    std::vector<std::uint8_t> request;
    std::vector<std::uint8_t> t2oSockaddr;
    bool haveRequest = false;
    for (std::uint16_t i = 0; i < itemCount && cpf.ok(); ++i) {
        const std::uint16_t type = cpf.u16le();
        const std::uint16_t length = cpf.u16le();
        const auto data = cpf.bytes(length);
        if (type == 0x00B2) {
            request.assign(data.begin(), data.end());
            haveRequest = true;
        } else if (type == 0x8001 && length == 16) {
            t2oSockaddr.assign(data.begin(), data.end());
        }
    }
    if (!cpf.ok() || !haveRequest) {
        reply(kSendRRData, handle, kStatusIncorrectData, {});
        return true;
    }
    const std::vector<std::uint8_t> routerReply = handleRequest(session, request, t2oSockaddr);
    const bool opened = routerReply.size() >= 3 && routerReply[0] == (kForwardOpen | 0x80) && routerReply[2] == 0;

    std::vector<std::uint8_t> replyBody;
    BufferWriter writer(replyBody);
    const bool multicast = opened && _lastOpenMulticast;
    writer.u32le(0).u16le(0).u16le(opened ? (multicast ? 4 : 3) : 2).u16le(0x0000).u16le(0).u16le(0x00B2)
        .u16le(static_cast<std::uint16_t>(routerReply.size())).bytes(routerReply);
    if (opened) {
        // O->T sockaddr: heartbeats go to our I/O socket; address 0 means "this target's IP".
        writer.u16le(0x8000).u16le(16).u16be(2).u16be(_ioPort).u32be(0).zeros(8);
    }
    if (multicast) {
        writer.u16le(0x8001).u16le(16).u16be(2).u16be(2222).u32be(kMulticastGroup).zeros(8);
    }
    reply(kSendRRData, handle, 0, replyBody);
    return true;
}

std::vector<std::uint8_t> EncapServer::handleRequest(Session& session, const std::vector<std::uint8_t>& request,
                                                     const std::vector<std::uint8_t>& t2oSockaddr) {
    BufferReader reader(request);
    const std::uint8_t service = reader.u8();
    const std::uint8_t pathWords = reader.u8();
    reader.skip(2 * static_cast<std::size_t>(pathWords));
    const auto rest = reader.bytes(reader.remaining());
    const std::vector<std::uint8_t> body(rest.begin(), rest.end());
    if (!reader.ok()) {
        return {static_cast<std::uint8_t>(service | 0x80), 0, 0x04, 0};
    }
    switch (service) {
    case kForwardOpen:
        return forwardOpen(session, body, t2oSockaddr);
    case kForwardClose:
        return forwardClose(body);
    default:
        return {static_cast<std::uint8_t>(service | 0x80), 0, 0x08, 0};  // service not supported
    }
}

std::vector<std::uint8_t> EncapServer::forwardOpen(Session& session, const std::vector<std::uint8_t>& body,
                                                   const std::vector<std::uint8_t>& t2oSockaddr) {
    BufferReader reader(body);
    reader.u8();  // priority / time tick
    reader.u8();  // timeout ticks
    reader.u32le();  // O->T ID: ours to choose for point-to-point
    std::uint32_t t2oId = reader.u32le();
    const std::uint16_t serial = reader.u16le();
    const std::uint16_t vendor = reader.u16le();
    const std::uint32_t originatorSerial = reader.u32le();
    reader.u8();  // timeout multiplier
    reader.skip(3);
    const std::uint32_t o2tRpi = reader.u32le();
    reader.u16le();  // O->T parameters: any heartbeat or output size is accepted
    const std::uint32_t t2oRpi = reader.u32le();
    const std::uint16_t t2oParameters = reader.u16le();
    reader.u8();  // transport
    const std::uint8_t pathWords = reader.u8();
    reader.skip(2 * static_cast<std::size_t>(pathWords));
    if (!reader.ok()) {
        return {kForwardOpen | 0x80, 0, 0x13, 0};  // not enough data
    }
    const std::uint16_t t2oSize = t2oParameters & 0x01FF;
    if (t2oSize < 2) {
        return connectionFailure(kForwardOpen | 0x80, 0x01, 0x0109, serial, vendor, originatorSerial);
    }
    // Connection type 1 (bits 14-13): multicast, whose producer chooses the ID.
    _lastOpenMulticast = ((t2oParameters >> 13) & 0x3) == 1;
    if (t2oId == 0 || _lastOpenMulticast) {
        t2oId = _nextT2oId++;
    }

    IoTarget target;
    target.t2oConnectionId = t2oId;
    target.o2tConnectionId = _nextO2tId++;
    target.connectionSerial = serial;
    target.originatorVendor = vendor;
    target.originatorSerial = originatorSerial;
    target.destination = session.peer;
    std::uint16_t port = 2222;
    if (t2oSockaddr.size() == 16) {
        BufferReader sockaddr(t2oSockaddr);
        sockaddr.u16be();
        port = sockaddr.u16be();
    }
    if (_lastOpenMulticast) {
        target.destination.sin_addr.s_addr = htonl(kMulticastGroup);
        port = 2222;
    }
    target.destination.sin_port = htons(port);
    target.dataSize = static_cast<std::uint16_t>(t2oSize - 2);
    target.t2oRpiUs = t2oRpi;
    _connections[serial] = target;
    _onOpen(target);

    std::vector<std::uint8_t> reply;
    BufferWriter writer(reply);
    writer.u8(kForwardOpen | 0x80).u8(0).u8(0).u8(0)
        .u32le(target.o2tConnectionId).u32le(t2oId).u16le(serial).u16le(vendor).u32le(originatorSerial)
        .u32le(o2tRpi).u32le(t2oRpi).u8(0).u8(0);
    return reply;
}

std::vector<std::uint8_t> EncapServer::forwardClose(const std::vector<std::uint8_t>& body) {
    BufferReader reader(body);
    reader.u8();
    reader.u8();
    const std::uint16_t serial = reader.u16le();
    const std::uint16_t vendor = reader.u16le();
    const std::uint32_t originatorSerial = reader.u32le();
    if (!reader.ok()) {
        return {kForwardClose | 0x80, 0, 0x13, 0};
    }
    const auto found = _connections.find(serial);
    if (found == _connections.end() || found->second.originatorVendor != vendor ||
        found->second.originatorSerial != originatorSerial) {
        return connectionFailure(kForwardClose | 0x80, 0x01, 0x0107, serial, vendor, originatorSerial);
    }
    const IoTarget closed = found->second;
    _connections.erase(found);
    _onClose(closed);

    std::vector<std::uint8_t> reply;
    BufferWriter writer(reply);
    writer.u8(kForwardClose | 0x80).u8(0).u8(0).u8(0).u16le(serial).u16le(vendor).u32le(originatorSerial).u8(0).u8(0);
    return reply;
}

} // namespace bench
