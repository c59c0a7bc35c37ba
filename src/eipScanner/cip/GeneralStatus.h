// Meanings of the CIP general status codes, for error texts.
// "0x01 (connection failure)".
#pragma once

#include <cstdint>
#include <string_view>

namespace eipScanner::cip {

enum class GeneralStatusCode : std::uint8_t {
    SUCCESS = 0x00,
    CONNECTION_FAILURE = 0x01,
};

std::string_view generalStatusText(std::uint8_t status);

} // namespace eipScanner::cip
