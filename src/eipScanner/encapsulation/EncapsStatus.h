// Meanings of the encapsulation status codes (header offset 8), for error texts.
// "0x0064 (invalid session handle)".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace eipScanner::encapsulation {

std::string_view encapsStatusText(std::uint32_t status);
// "encapsulation status 0x0064 (invalid session handle)"
std::string describeEncapsStatus(std::uint32_t status);

} // namespace eipScanner::encapsulation
