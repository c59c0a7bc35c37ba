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

} // namespace

std::optional<std::int64_t> sendTimeFromBinary(std::string_view payload) {
    if (payload.size() < 2 + 8) return std::nullopt;
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | static_cast<std::uint8_t>(payload[2 + static_cast<std::size_t>(i)]);
    }
    return static_cast<std::int64_t>(value);
}

std::optional<std::int64_t> sendTimeFromJson(std::string_view payload) {
    constexpr std::string_view kDataKey = "\"data\":\"";
    const auto at = payload.find(kDataKey);
    if (at == std::string_view::npos || payload.size() < at + kDataKey.size() + 16) return std::nullopt;
    const std::string_view hex = payload.substr(at + kDataKey.size(), 16);
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        const int high = hexDigit(hex[2 * static_cast<std::size_t>(i)]);
        const int low = hexDigit(hex[2 * static_cast<std::size_t>(i) + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        value = (value << 8) | static_cast<std::uint64_t>(high << 4 | low);
    }
    return static_cast<std::int64_t>(value);
}

} // namespace bench
