// Lower-case hexadecimal text of sample bytes, shared by the JSON payload and the trace line.
// Appends to a caller's string so that a line or payload is built in one buffer.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace bridge::nats {

// Two digits per byte, no separator: 01 0A FF -> "010aff".
void appendHex(std::string& out, std::span<const std::uint8_t> bytes);

// Two digits and one blank per byte: 01 0A FF -> "01 0a ff ".
void appendHexWithBlanks(std::string& out, std::span<const std::uint8_t> bytes);

} // namespace bridge::nats
