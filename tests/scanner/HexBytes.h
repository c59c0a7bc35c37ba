// Byte vectors written as hex text in tests: "54 02 20 06" reads as the wire shows it.
// Spaces and line breaks are ignored.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace eipScanner::test {

std::vector<std::uint8_t> bytes(std::string_view hex);
std::string hexText(std::span<const std::uint8_t> data);

} // namespace eipScanner::test
