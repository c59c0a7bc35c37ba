// Builds the binary payload in the caller's buffer: two sequence bytes and a copy of the data.
#include "bridge/nats/BinaryPayload.h"

#include <cstring>

namespace bridge::nats {

void encodeBinaryPayload(std::uint16_t sequence, std::span<const std::uint8_t> data, std::string& out) {
    out.resize(data.size() + 2);
    out[0] = static_cast<char>(sequence & 0xFF);
    out[1] = static_cast<char>(sequence >> 8);
    if (!data.empty()) {
        std::memcpy(out.data() + 2, data.data(), data.size());
    }
}

} // namespace bridge::nats
