// Payload parsing of the subscriber, kept to what the latency needs: no full JSON parser, only
// the data key that the bridge always writes fourth.
#include "SendTime.h"

namespace bench {
namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The little-endian 64-bit word at data byte 8 * word.
std::optional<std::uint64_t> binaryWord(std::string_view payload, std::size_t word) {
    const std::size_t at = 2 + 8 * word;
    if (payload.size() < at + 8) return std::nullopt;
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | static_cast<std::uint8_t>(payload[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

std::optional<std::uint64_t> jsonWord(std::string_view payload, std::size_t word) {
    constexpr std::string_view kDataKey = "\"data\":\"";
    const auto key = payload.find(kDataKey);
    if (key == std::string_view::npos) return std::nullopt;
    const std::size_t at = key + kDataKey.size() + 16 * word;
    if (payload.size() < at + 16) return std::nullopt;
    const std::string_view hex = payload.substr(at, 16);
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        const int high = hexDigit(hex[2 * static_cast<std::size_t>(i)]);
        const int low = hexDigit(hex[2 * static_cast<std::size_t>(i) + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        value = (value << 8) | static_cast<std::uint64_t>(high << 4 | low);
    }
    return value;
}

std::optional<std::int64_t> asTime(std::optional<std::uint64_t> word) {
    if (!word) return std::nullopt;
    return static_cast<std::int64_t>(*word);
}

} // namespace

std::optional<std::int64_t> sendTimeFromBinary(std::string_view payload) { return asTime(binaryWord(payload, 0)); }
std::optional<std::uint64_t> streamIndexFromBinary(std::string_view payload) { return binaryWord(payload, 1); }
std::optional<std::int64_t> sendTimeFromJson(std::string_view payload) { return asTime(jsonWord(payload, 0)); }
std::optional<std::uint64_t> streamIndexFromJson(std::string_view payload) { return jsonWord(payload, 1); }

} // namespace bench
