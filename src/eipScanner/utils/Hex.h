// Hex text for error messages and log lines: "0x0127", "0x01".
// Status codes are always shown this way so a user can look them up.
#pragma once

#include <cstdint>
#include <string>

namespace eipScanner::utils {

std::string hex(std::uint32_t value, int digits);

} // namespace eipScanner::utils
