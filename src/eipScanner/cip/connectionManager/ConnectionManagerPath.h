// Where Forward Open and Forward Close requests go: the Connection Manager object (class 0x06),
// instance 1, as a logical class segment and a logical instance segment.
#pragma once

#include <cstdint>

namespace eipScanner::cip::connectionManager {

inline constexpr std::uint8_t kConnectionManagerPath[] = {0x20, 0x06, 0x24, 0x01};

} // namespace eipScanner::cip::connectionManager
