// Forward Close encoding (note the reserved byte after the path size, which Forward Open lacks)
// and reply decoding: a success echoes the triad and carries an application reply.
#include "eipScanner/cip/connectionManager/ForwardClose.h"

#include <string>

#include "eipScanner/cip/GeneralStatus.h"
#include "eipScanner/cip/MessageRouter.h"
#include "eipScanner/cip/UnconnectedMessage.h"
#include "eipScanner/cip/connectionManager/ConnectionManagerPath.h"
#include "eipScanner/utils/Buffer.h"
#include "eipScanner/utils/Error.h"
#include "eipScanner/utils/Logger.h"

namespace eipScanner::cip::connectionManager {

std::vector<std::uint8_t> encodeForwardCloseRequest(const ForwardCloseRequest& request) {
    std::vector<std::uint8_t> body;
    utils::BufferWriter writer(body);
    writer.u8(request.priorityTimeTick)
        .u8(request.timeoutTicks)
        .u16le(request.connectionSerialNumber)
        .u16le(request.originatorVendorId)
        .u32le(request.originatorSerialNumber)
        .u8(static_cast<std::uint8_t>(request.connectionPath.size() / 2))
        .u8(0)
        .bytes(request.connectionPath);

    std::vector<std::uint8_t> message;
    utils::BufferWriter messageWriter(message);
    encodeMessageRouterRequest(messageWriter, kForwardCloseService, kConnectionManagerPath, body);
    return message;
}

ForwardCloseResult parseForwardCloseReply(std::span<const std::uint8_t> cpf, std::string_view context) {
    const auto reply = parseUnconnectedReply(cpf, kForwardCloseService, context);
    if (reply.response.generalStatus != kGeneralStatusSuccess) {
        return ForwardCloseResult{reply.response.generalStatus, reply.response.additionalStatus};
    }
    utils::BufferReader reader(reply.response.data);
    reader.skip(8);  // triad echo
    const std::uint8_t applicationReplyWords = reader.u8();
    reader.skip(1);
    reader.skip(2u * applicationReplyWords);
    if (!reader.ok()) {
        throw Error(std::string(context) + ": success reply too short (" +
                    std::to_string(reply.response.data.size()) + " bytes)");
    }
    if (!reader.atEnd()) {
        utils::Logger(utils::LogLevel::DEBUG) << context << ": ignoring " << reader.remaining()
                                              << " byte(s) after the application reply";
    }
    return ForwardCloseResult{};
}

} // namespace eipScanner::cip::connectionManager
