// The binary NATS payload of one sample: the sequence number, little-endian, then the data bytes.
// Its only length is the message length: n data bytes give n + 2 payload bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace bridge::nats {

// Replaces the content of `out` with the payload; its capacity is kept, so a buffer that has
// held a payload of this size once takes the next one without allocating.
void encodeBinaryPayload(std::uint16_t sequence, std::span<const std::uint8_t> data, std::string& out);

} // namespace bridge::nats
