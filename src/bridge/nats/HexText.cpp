// Hexadecimal digits of sample bytes without streams: this runs twice for every received packet,
// so each byte is one lookup in a table of ready-made digits.
#include "bridge/nats/HexText.h"

#include <array>
#include <cstring>

namespace bridge::nats {
namespace {

// Two digits and two blanks, so that the trace line copies four bytes per byte and keeps three.
using Digits = std::array<char, 4>;

constexpr std::array<Digits, 256> makeDigits() {
    constexpr char kHex[] = "0123456789abcdef";
    std::array<Digits, 256> table{};
    for (int value = 0; value < 256; ++value) {
        table[value] = {kHex[value >> 4], kHex[value & 0x0F], ' ', ' '};
    }
    return table;
}

constexpr std::array<Digits, 256> kDigits = makeDigits();

} // namespace

void appendHex(std::string& out, std::span<const std::uint8_t> bytes) {
    const std::size_t start = out.size();
    out.resize(start + 2 * bytes.size());
    char* cursor = out.data() + start;
    for (const std::uint8_t byte : bytes) {
        std::memcpy(cursor, kDigits[byte].data(), 2);
        cursor += 2;
    }
}

void appendHexWithBlanks(std::string& out, std::span<const std::uint8_t> bytes) {
    const std::size_t start = out.size();
    out.resize(start + 3 * bytes.size() + 1);  // room for the last copy's fourth byte
    char* cursor = out.data() + start;
    for (const std::uint8_t byte : bytes) {
        std::memcpy(cursor, kDigits[byte].data(), 4);
        cursor += 3;
    }
    out.pop_back();
}

} // namespace bridge::nats
