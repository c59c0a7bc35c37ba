// Meanings of the Connection Manager's extended status codes (general status 0x01), for error
// texts; the size-rejection codes carry the size the target expects in the next word.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace eipScanner::cip::connectionManager {

enum class ExtendedStatusCode : std::uint16_t {
    CONNECTION_IN_USE = 0x0100,
    TARGET_CONNECTION_NOT_FOUND = 0x0107,
    INVALID_CONFIGURATION_SIZE = 0x0126,
    INVALID_O2T_SIZE = 0x0127,
    INVALID_T2O_SIZE = 0x0128,
    INVALID_T2O_CONNECTION_TYPE = 0x0124,
};

std::string_view extendedStatusText(std::uint16_t status);

// "general status 0x01 (connection failure), extended status 0x0100 (connection in use or
// duplicate Forward Open)", followed by any further additional status words.
std::string describeConnectionManagerStatus(std::uint8_t generalStatus, const std::vector<std::uint16_t>& additional);

} // namespace eipScanner::cip::connectionManager
