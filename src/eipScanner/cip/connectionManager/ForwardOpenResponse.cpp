// Forward Open reply decoding. A success holds 26 bytes plus its application reply (bytes after it
// are ignored); the sockaddr items may follow in either order. Size refusals are translated back to data bytes.
#include "eipScanner/cip/connectionManager/ForwardOpenResponse.h"

#include "eipScanner/cip/GeneralStatus.h"
#include "eipScanner/cip/UnconnectedMessage.h"
#include "eipScanner/cip/connectionManager/ExtendedStatus.h"
#include "eipScanner/cip/connectionManager/ForwardOpenRequest.h"
#include "eipScanner/utils/Buffer.h"
#include "eipScanner/utils/Error.h"
#include "eipScanner/utils/Hex.h"
#include "eipScanner/utils/Logger.h"

namespace eipScanner::cip::connectionManager {

using encapsulation::CpfItem;
using encapsulation::CpfItemId;
using encapsulation::SockaddrInfo;

std::optional<std::uint16_t> ForwardOpenRefusal::extendedStatus() const {
    if (additionalStatus.empty()) return std::nullopt;
    return additionalStatus.front();
}

std::optional<std::uint16_t> ForwardOpenRefusal::expectedSize() const {
    const auto extended = extendedStatus();
    if (!extended || additionalStatus.size() < 2) return std::nullopt;
    switch (static_cast<ExtendedStatusCode>(*extended)) {
    case ExtendedStatusCode::INVALID_CONFIGURATION_SIZE:
    case ExtendedStatusCode::INVALID_O2T_SIZE:
    case ExtendedStatusCode::INVALID_T2O_SIZE: return additionalStatus[1];
    default: return std::nullopt;
    }
}

namespace {

std::optional<SockaddrInfo> sockaddrItem(const std::vector<CpfItem>& items, CpfItemId id, const std::string& where) {
    const CpfItem* item = encapsulation::findCpfItem(items, id);
    if (item == nullptr) return std::nullopt;
    auto info = SockaddrInfo::decode(item->data);
    if (!info) {
        throw Error(where + ": sockaddr item " + utils::hex(static_cast<std::uint16_t>(id), 4) + " has " +
                    std::to_string(item->data.size()) + " bytes, expected 16");
    }
    return info;
}

} // namespace

ForwardOpenResult parseForwardOpenReply(std::span<const std::uint8_t> cpf, bool large, std::string_view context) {
    const std::string where(context);
    const auto reply =
        parseUnconnectedReply(cpf, large ? kLargeForwardOpenService : kForwardOpenService, context);
    if (reply.response.generalStatus != kGeneralStatusSuccess) {
        // The body after the statuses (triad echo, remaining path size) is informative only and
        // some targets leave it out.
        return ForwardOpenRefusal{reply.response.generalStatus, reply.response.additionalStatus};
    }

    utils::BufferReader reader(reply.response.data);
    ForwardOpenSuccess success;
    success.o2tConnectionId = reader.u32le();
    success.t2oConnectionId = reader.u32le();
    success.connectionSerialNumber = reader.u16le();
    success.originatorVendorId = reader.u16le();
    success.originatorSerialNumber = reader.u32le();
    success.o2tApi = reader.u32le();
    success.t2oApi = reader.u32le();
    const std::uint8_t applicationReplyWords = reader.u8();
    reader.skip(1);
    reader.skip(2u * applicationReplyWords);
    if (!reader.ok()) {
        throw Error(where + ": success reply too short (" + std::to_string(reply.response.data.size()) +
                    " bytes, expected " + std::to_string(26 + 2 * applicationReplyWords) + ")");
    }
    if (!reader.atEnd()) {
        utils::Logger(utils::LogLevel::DEBUG) << where << ": ignoring " << reader.remaining()
                                              << " byte(s) after the application reply";
    }
    success.o2tSockaddr = sockaddrItem(reply.items, CpfItemId::O2T_SOCKADDR_INFO, where);
    success.t2oSockaddr = sockaddrItem(reply.items, CpfItemId::T2O_SOCKADDR_INFO, where);
    return success;
}

std::string describeForwardOpenRefusal(const ForwardOpenRefusal& refusal, const DirectionLayout& o2t,
                                       const DirectionLayout& t2o) {
    std::string text = describeConnectionManagerStatus(refusal.generalStatus, refusal.additionalStatus);
    const auto extended = refusal.extendedStatus();
    const auto expected = refusal.expectedSize();
    if (refusal.generalStatus != kGeneralStatusConnectionFailure || !extended || !expected) {
        return text;
    }
    const auto code = static_cast<ExtendedStatusCode>(*extended);
    if (code == ExtendedStatusCode::INVALID_O2T_SIZE || code == ExtendedStatusCode::INVALID_T2O_SIZE) {
        const bool isO2t = code == ExtendedStatusCode::INVALID_O2T_SIZE;
        const DirectionLayout& layout = isO2t ? o2t : t2o;
        const char* direction = isO2t ? "O->T" : "T->O";
        const long data = dataBytesForWireSize(*expected, layout.runIdleHeader);
        if (data >= 0) {
            text += ": the device expects " + std::to_string(data) + " " + direction + " data bytes, not " +
                    std::to_string(layout.dataSize);
        } else {
            text += ": the device expects an " + std::string(direction) + " size of " + std::to_string(*expected) +
                    " bytes, too small for the run/idle header";
        }
    } else {
        text += ": the configuration data does not have the size the device expects";
    }
    return text;
}

} // namespace eipScanner::cip::connectionManager
