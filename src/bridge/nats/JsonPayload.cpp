// Builds the JSON payload into one string sized up front; numbers through to_chars, no streams.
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

std::string encodeJsonPayload(std::int64_t unixSeconds, std::uint16_t sequence, std::span<const std::uint8_t> data) {
    std::string json;
    json.reserve(kTimestampKey.size() + kSequenceKey.size() + kSizeKey.size() + kDataKey.size() + kEnd.size() +
                 kNumbers + 2 * data.size());
    json.append(kTimestampKey);
    appendDecimal(json, unixSeconds);
    json.append(kSequenceKey);
    appendDecimal(json, sequence);
    json.append(kSizeKey);
    appendDecimal(json, static_cast<std::uint64_t>(data.size()));
    json.append(kDataKey);
    appendHex(json, data);
    json.append(kEnd);
    return json;
}

std::int64_t currentUnixSeconds() {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::floor<std::chrono::seconds>(sinceEpoch).count();
}

} // namespace bridge::nats
