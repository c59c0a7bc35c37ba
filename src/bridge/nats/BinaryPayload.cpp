// Builds the binary payload in one new buffer of exactly n + 2 bytes.
#include "bridge/nats/BinaryPayload.h"

namespace bridge::nats {

std::vector<std::uint8_t> encodeBinaryPayload(std::uint16_t sequence, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> payload;
    payload.reserve(data.size() + 2);
    payload.push_back(static_cast<std::uint8_t>(sequence & 0xFF));
    payload.push_back(static_cast<std::uint8_t>(sequence >> 8));
    payload.insert(payload.end(), data.begin(), data.end());
    return payload;
}

} // namespace bridge::nats
