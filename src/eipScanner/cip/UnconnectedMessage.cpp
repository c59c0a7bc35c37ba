// Null address + unconnected data: the CPF shape of every SendRRData request and reply.
// The reply's service must be the request's with the reply bit, or it answers something else;
// bytes after the declared items are ignored.
#include "eipScanner/cip/UnconnectedMessage.h"

#include <string>

#include "eipScanner/utils/Error.h"
#include "eipScanner/utils/Hex.h"
#include "eipScanner/utils/Logger.h"

namespace eipScanner::cip {

using encapsulation::CpfItem;
using encapsulation::CpfItemId;

std::vector<std::uint8_t> encodeUnconnectedCpf(std::span<const std::uint8_t> messageRouterRequest,
                                               std::span<const CpfItem> extraItems) {
    std::vector<CpfItem> items;
    items.push_back({static_cast<std::uint16_t>(CpfItemId::NULL_ADDRESS), {}});
    items.push_back({static_cast<std::uint16_t>(CpfItemId::UNCONNECTED_DATA), messageRouterRequest});
    items.insert(items.end(), extraItems.begin(), extraItems.end());
    std::vector<std::uint8_t> bytes;
    utils::BufferWriter writer(bytes);
    encapsulation::encodeCpf(writer, items);
    return bytes;
}

UnconnectedReply parseUnconnectedReply(std::span<const std::uint8_t> cpf, std::uint8_t requestService,
                                       std::string_view context) {
    const std::string where(context);
    auto packet = encapsulation::parseCpf(cpf);
    if (!packet) {
        throw Error(where + ": malformed reply (item lengths do not match the " + std::to_string(cpf.size()) +
                    " bytes received)");
    }
    if (!packet->trailing.empty()) {
        utils::Logger(utils::LogLevel::DEBUG) << where << ": ignoring " << packet->trailing.size()
                                              << " byte(s) after the " << packet->items.size()
                                              << " item(s) the reply declares";
    }
    const CpfItem* data = encapsulation::findCpfItem(packet->items, CpfItemId::UNCONNECTED_DATA);
    if (data == nullptr) {
        throw Error(where + ": reply carries no unconnected data item");
    }
    auto response = parseMessageRouterResponse(data->data);
    if (!response) {
        throw Error(where + ": reply too short (" + std::to_string(data->data.size()) + " bytes of CIP data)");
    }
    const std::uint8_t expected = requestService | kReplyFlag;
    if (response->service != expected) {
        throw Error(where + ": reply has service " + utils::hex(response->service, 2) + ", expected " +
                    utils::hex(expected, 2));
    }
    return UnconnectedReply{std::move(packet->items), std::move(*response)};
}

} // namespace eipScanner::cip
