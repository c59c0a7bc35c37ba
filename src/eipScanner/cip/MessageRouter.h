// CIP Message Router framing inside the unconnected-data item: service, padded path, data on
// the way out; reply service, general status, additional status words, data on the way back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "eipScanner/utils/Buffer.h"

namespace eipScanner::cip {

inline constexpr std::uint8_t kReplyFlag = 0x80;

// The path must be a whole number of 16-bit words.
void encodeMessageRouterRequest(utils::BufferWriter& writer, std::uint8_t service,
                                std::span<const std::uint8_t> path, std::span<const std::uint8_t> data);

struct MessageRouterResponse {
    std::uint8_t service = 0;  // request service | 0x80
    std::uint8_t generalStatus = 0;
    std::vector<std::uint16_t> additionalStatus;  // first word: extended status of the Connection Manager
    std::span<const std::uint8_t> data;           // view into the parsed bytes
};

// Empty when the bytes are shorter than the header and status words they announce.
std::optional<MessageRouterResponse> parseMessageRouterResponse(std::span<const std::uint8_t> bytes);

} // namespace eipScanner::cip
