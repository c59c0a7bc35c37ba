// Decimal numbers appended to a line or payload without a stream; shared by the JSON payload
// and the trace line, which both run for every packet.
#pragma once

#include <charconv>
#include <concepts>
#include <string>

namespace bridge::nats {

template <std::integral Integer>
void appendDecimal(std::string& out, Integer value) {
    char digits[24];  // enough for any 64-bit value with its sign
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

} // namespace bridge::nats
