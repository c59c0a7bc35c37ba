// The binary NATS payload of one sample: the sequence number, little-endian, then the data bytes.
// Its only length is the message length: n data bytes give n + 2 payload bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace bridge::nats {

std::vector<std::uint8_t> encodeBinaryPayload(std::uint16_t sequence, std::span<const std::uint8_t> data);

} // namespace bridge::nats
