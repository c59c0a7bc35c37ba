// Reads the load source's send time back out of a bridge message: the first 8 data bytes,
// little-endian CLOCK_MONOTONIC nanoseconds, in either payload format.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace bench {

// Binary: 2-byte sequence number, then the data.
std::optional<std::int64_t> sendTimeFromBinary(std::string_view payload);
// JSON: {"timestamp":..,"sequence":..,"size":..,"data":"<hex>"}; the first 16 hex digits.
std::optional<std::int64_t> sendTimeFromJson(std::string_view payload);

} // namespace bench
