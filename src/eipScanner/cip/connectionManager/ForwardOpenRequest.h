// Encodes the Forward Open (0x54) and Large Forward Open (0x5B) requests to the Connection
// Manager from a record whose IDs, serial number and parameter words are already decided.
#pragma once

#include <cstdint>
#include <vector>

#include "eipScanner/cip/connectionManager/ConnectionParameters.h"

namespace eipScanner::cip::connectionManager {

inline constexpr std::uint8_t kForwardOpenService = 0x54;
inline constexpr std::uint8_t kLargeForwardOpenService = 0x5B;

// The Message Router request: service, path to the Connection Manager, body. The parameter words
// are sent as given (16-bit unless `large`); the path size is computed from the path.
std::vector<std::uint8_t> encodeForwardOpenRequest(const ConnectionParameters& params, std::uint32_t o2tWireParams,
                                                   std::uint32_t t2oWireParams, bool large);

} // namespace eipScanner::cip::connectionManager
