// Meanings of the CIP general status codes, for error texts.
// "0x01 (connection failure)".
#pragma once

#include <cstdint>
#include <string_view>

namespace eipScanner::cip {

// The two general statuses the scanner acts on; the others only name an error.
inline constexpr std::uint8_t kGeneralStatusSuccess = 0x00;
inline constexpr std::uint8_t kGeneralStatusConnectionFailure = 0x01;  // details in the extended status

std::string_view generalStatusText(std::uint8_t status);

} // namespace eipScanner::cip
