// ListIdentity on its own TCP connection: a header with session 0 and no body, then the reply
// matched by its sender context and command, its identity item read through the byte reader.
#include "eipScanner/encapsulation/ListIdentity.h"

#include <array>
#include <vector>

#include "eipScanner/encapsulation/CommonPacketFormat.h"
#include "eipScanner/encapsulation/EncapsPacket.h"
#include "eipScanner/encapsulation/EncapsStatus.h"
#include "eipScanner/sockets/TcpSocket.h"
#include "eipScanner/utils/Buffer.h"
#include "eipScanner/utils/Error.h"
#include "eipScanner/utils/Hex.h"

namespace eipScanner::encapsulation {

namespace {

// Version, the 16-byte sockaddr, vendor, device type, product code, revision, status, serial,
// the name's length byte: everything before the name and the state byte.
constexpr std::size_t kFixedPart = 2 + 16 + 2 + 2 + 2 + 2 + 2 + 4 + 1;
constexpr std::uint64_t kSenderContext = 0x51;  // first two bytes: no response delay asked

} // namespace

Identity decodeListIdentityReply(std::span<const std::uint8_t> body) {
    const auto packet = parseCpf(body);
    if (!packet) throw Error("ListIdentity reply: item list shorter than its count");
    const CpfItem* item = nullptr;
    for (const CpfItem& candidate : packet->items) {
        if (candidate.typeId == kCpfItemIdentity) {
            item = &candidate;
            break;
        }
    }
    if (item == nullptr) throw Error("ListIdentity reply: no identity item");
    utils::BufferReader reader(item->data);
    Identity identity;
    identity.encapsulationVersion = reader.u16le();
    reader.skip(16);  // the target's sockaddr: we reached it already
    identity.vendorId = reader.u16le();
    identity.deviceType = reader.u16le();
    identity.productCode = reader.u16le();
    identity.revisionMajor = reader.u8();
    identity.revisionMinor = reader.u8();
    identity.status = reader.u16le();
    identity.serialNumber = reader.u32le();
    const std::uint8_t nameLength = reader.u8();
    const auto name = reader.bytes(nameLength);
    identity.state = reader.u8();
    if (!reader.ok()) {
        throw Error("ListIdentity reply: identity item of " + std::to_string(item->data.size()) +
                    " bytes, at least " + std::to_string(kFixedPart + nameLength + 1) + " needed");
    }
    identity.productName.assign(name.begin(), name.end());
    return identity;
}

Identity listIdentity(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    using Clock = sockets::TcpSocket::Clock;
    const auto deadline = Clock::now() + timeout;
    sockets::TcpSocket socket(host, port, deadline);
    const std::string where = "ListIdentity to " + socket.remoteEndPoint().toString();
    const std::string noReply = where + ": no reply within " + std::to_string(timeout.count()) + " ms";
    std::vector<std::uint8_t> request;
    encodeEncapsPacket(request, EncapsCommand::LIST_IDENTITY, 0, kSenderContext, {});
    try {
        if (!socket.send(request, deadline)) throw Error(where + ": request not sent within " +
                                                         std::to_string(timeout.count()) + " ms");
        for (;;) {
            std::array<std::uint8_t, kEncapsHeaderSize> headerBytes{};
            if (!socket.receive(headerBytes, deadline)) throw Error(noReply);
            const EncapsHeader header = decodeEncapsHeader(headerBytes);
            std::vector<std::uint8_t> body(header.length);
            if (!socket.receive(body, deadline)) throw Error(noReply);
            if (header.senderContext != kSenderContext || header.command != static_cast<std::uint16_t>(EncapsCommand::LIST_IDENTITY)) {
                continue;  // not the answer to our request
            }
            if (header.status != 0) throw Error(where + " failed: " + describeEncapsStatus(header.status));
            try {
                return decodeListIdentityReply(body);
            } catch (const Error& error) {
                throw Error(where + ": " + error.what());
            }
        }
    } catch (const ConnectionClosedError& error) {
        throw Error(where + ": " + error.what());
    }
}

} // namespace eipScanner::encapsulation
