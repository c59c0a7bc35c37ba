// Builds the JSON payload in the caller's buffer, grown at most once; numbers through to_chars.
// The data is hexadecimal, so nothing in the document ever needs escaping.
#include "bridge/nats/JsonPayload.h"

#include "bridge/nats/DecimalText.h"
#include "bridge/nats/HexText.h"

#include <chrono>
#include <string_view>

namespace bridge::nats {
namespace {

constexpr std::string_view kTimestampKey = "{\"timestamp\":";
constexpr std::string_view kSequenceKey = ",\"sequence\":";
constexpr std::string_view kSizeKey = ",\"size\":";
constexpr std::string_view kDataKey = ",\"data\":\"";
constexpr std::string_view kEnd = "\"}";
constexpr std::size_t kNumbers = 20 + 5 + 20;  // the longest timestamp, sequence and size

} // namespace

void encodeJsonPayload(std::int64_t unixSeconds, std::uint16_t sequence, std::span<const std::uint8_t> data,
                       std::string& out) {
    out.clear();
    out.reserve(kTimestampKey.size() + kSequenceKey.size() + kSizeKey.size() + kDataKey.size() + kEnd.size() +
                kNumbers + 2 * data.size());
    out.append(kTimestampKey);
    appendDecimal(out, unixSeconds);
    out.append(kSequenceKey);
    appendDecimal(out, sequence);
    out.append(kSizeKey);
    appendDecimal(out, static_cast<std::uint64_t>(data.size()));
    out.append(kDataKey);
    appendHex(out, data);
    out.append(kEnd);
}

std::int64_t currentUnixSeconds() {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::floor<std::chrono::seconds>(sinceEpoch).count();
}

} // namespace bridge::nats
