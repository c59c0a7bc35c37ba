// The 24-byte encapsulation header that frames every TCP message, and the command codes used.
// Encoding and decoding go through the layer's byte reader/writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace eipScanner::encapsulation {

enum class EncapsCommand : std::uint16_t {
    NOP = 0x0000,
    LIST_IDENTITY = 0x0063,
    REGISTER_SESSION = 0x0065,
    UN_REGISTER_SESSION = 0x0066,
    SEND_RR_DATA = 0x006F,
};

inline constexpr std::size_t kEncapsHeaderSize = 24;

struct EncapsHeader {
    std::uint16_t command = 0;
    std::uint16_t length = 0;  // bytes after the header
    std::uint32_t sessionHandle = 0;
    std::uint32_t status = 0;
    std::uint64_t senderContext = 0;  // echoed by the target: matches replies to requests
    std::uint32_t options = 0;        // must be 0: targets drop messages with options set
};

// Appends header and body to `out`. The body must fit the 16-bit length field.
void encodeEncapsPacket(std::vector<std::uint8_t>& out, EncapsCommand command, std::uint32_t sessionHandle,
                        std::uint64_t senderContext, std::span<const std::uint8_t> body);

EncapsHeader decodeEncapsHeader(std::span<const std::uint8_t, kEncapsHeaderSize> bytes);

} // namespace eipScanner::encapsulation
