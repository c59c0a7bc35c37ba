// Reads the load source's stamps back out of a bridge message, in either payload format: the
// send time (data bytes 0-7, CLOCK_MONOTONIC ns) and the stream index (bytes 8-15), little-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace bench {

// Binary: 2-byte sequence number, then the data.
std::optional<std::int64_t> sendTimeFromBinary(std::string_view payload);
std::optional<std::uint64_t> streamIndexFromBinary(std::string_view payload);
// JSON: {"timestamp":..,"sequence":..,"size":..,"data":"<hex>"}; 16 hex digits per stamp.
std::optional<std::int64_t> sendTimeFromJson(std::string_view payload);
std::optional<std::uint64_t> streamIndexFromJson(std::string_view payload);

} // namespace bench
