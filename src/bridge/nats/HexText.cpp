// Hexadecimal digits of sample bytes without streams: this runs twice for every received packet.
#include "bridge/nats/HexText.h"

namespace bridge::nats {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

} // namespace

void appendHex(std::string& out, std::span<const std::uint8_t> bytes) {
    const std::size_t start = out.size();
    out.resize(start + 2 * bytes.size());
    char* cursor = out.data() + start;
    for (const std::uint8_t byte : bytes) {
        *cursor++ = kDigits[byte >> 4];
        *cursor++ = kDigits[byte & 0x0F];
    }
}

void appendHexWithBlanks(std::string& out, std::span<const std::uint8_t> bytes) {
    const std::size_t start = out.size();
    out.resize(start + 3 * bytes.size());
    char* cursor = out.data() + start;
    for (const std::uint8_t byte : bytes) {
        *cursor++ = kDigits[byte >> 4];
        *cursor++ = kDigits[byte & 0x0F];
        *cursor++ = ' ';
    }
}

} // namespace bridge::nats
