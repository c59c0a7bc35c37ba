// Message Router request and reply framing; the path size counts 16-bit words.
// The reply's reserved byte is skipped, as every target fills it with 0.
#include "eipScanner/cip/MessageRouter.h"

#include <stdexcept>

namespace eipScanner::cip {

void encodeMessageRouterRequest(utils::BufferWriter& writer, std::uint8_t service,
                                std::span<const std::uint8_t> path, std::span<const std::uint8_t> data) {
    if (path.size() % 2 != 0 || path.size() / 2 > 0xFF) {
        throw std::invalid_argument("request path must be whole words, at most 255");
    }
    writer.u8(service).u8(static_cast<std::uint8_t>(path.size() / 2)).bytes(path).bytes(data);
}

std::optional<MessageRouterResponse> parseMessageRouterResponse(std::span<const std::uint8_t> bytes) {
    utils::BufferReader reader(bytes);
    MessageRouterResponse response;
    response.service = reader.u8();
    reader.skip(1);
    response.generalStatus = reader.u8();
    const std::uint8_t words = reader.u8();
    for (std::uint8_t i = 0; i < words && reader.ok(); ++i) {
        response.additionalStatus.push_back(reader.u16le());
    }
    if (!reader.ok()) return std::nullopt;
    response.data = reader.bytes(reader.remaining());
    return response;
}

} // namespace eipScanner::cip
