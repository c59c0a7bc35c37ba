// Fuzzes the decoding of a whole SendRRData reply as it arrives on TCP: the encapsulation header,
// the common packet format, the Message Router reply and the sockaddr items it may carry.
#include <cstddef>
#include <cstdint>
#include <span>

#include "Check.h"
#include "eipScanner/cip/MessageRouter.h"
#include "eipScanner/cip/UnconnectedMessage.h"
#include "eipScanner/encapsulation/CommonPacketFormat.h"
#include "eipScanner/encapsulation/EncapsPacket.h"
#include "eipScanner/encapsulation/EncapsStatus.h"
#include "eipScanner/encapsulation/SockaddrInfo.h"
#include "eipScanner/utils/Error.h"

namespace encaps = eipScanner::encapsulation;

namespace {

constexpr std::size_t kSendRRDataPrefix = 6;  // interface handle, timeout

void checkCpf(std::span<const std::uint8_t> cpf) {
    const auto packet = encaps::parseCpf(cpf);
    if (!packet) return;
    std::size_t total = 2;
    for (const encaps::CpfItem& item : packet->items) {
        fuzz::check(fuzz::within(item.data, cpf), "CPF item outside the packet");
        total += 4 + item.data.size();
        if (item.is(encaps::CpfItemId::O2T_SOCKADDR_INFO) || item.is(encaps::CpfItemId::T2O_SOCKADDR_INFO)) {
            const auto info = encaps::SockaddrInfo::decode(item.data);
            fuzz::check(info.has_value() == (item.data.size() == encaps::SockaddrInfo::kSize),
                        "sockaddr item accepted with a size other than 16");
        }
        if (item.is(encaps::CpfItemId::UNCONNECTED_DATA)) {
            const auto response = eipScanner::cip::parseMessageRouterResponse(item.data);
            if (response) {
                fuzz::check(fuzz::within(response->data, item.data), "reply data outside its item");
                fuzz::check(4 + 2 * response->additionalStatus.size() + response->data.size() == item.data.size(),
                            "Message Router reply fields do not add up to its item");
            }
        }
    }
    // Bytes after the declared items are kept apart as the tail, never lost or counted twice.
    fuzz::check(total + packet->trailing.size() == cpf.size(), "a parsed CPF with bytes that belong nowhere");
    fuzz::check(packet->trailing.empty() || packet->trailing.data() + packet->trailing.size() == cpf.data() + cpf.size(),
                "the tail of a parsed CPF is not its end");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < encaps::kEncapsHeaderSize) return 0;
    const std::span<const std::uint8_t> bytes(data, size);
    const encaps::EncapsHeader header = encaps::decodeEncapsHeader(bytes.first<encaps::kEncapsHeaderSize>());
    (void)encaps::describeEncapsStatus(header.status);

    // The session reads exactly `length` bytes after the header, whatever else the peer sends.
    const auto body = bytes.subspan(encaps::kEncapsHeaderSize);
    if (body.size() < header.length || header.length < kSendRRDataPrefix) return 0;
    const auto cpf = body.subspan(kSendRRDataPrefix, header.length - kSendRRDataPrefix);
    checkCpf(cpf);
    try {
        // The service the reply claims to answer comes from the header's options field, so that
        // both matching and mismatching services are reached.
        const auto reply = eipScanner::cip::parseUnconnectedReply(
            cpf, static_cast<std::uint8_t>(header.options & 0x7F), "SendRRData to 127.0.0.1:44818");
        fuzz::check(fuzz::within(reply.response.data, cpf), "reply data outside the packet");
    } catch (const eipScanner::Error&) {
        // A malformed reply is a clear error; anything else escaping is a finding.
    }
    return 0;
}
