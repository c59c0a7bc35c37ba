// Big-endian sockaddr info item: family, port, address, eight zero bytes.
// Written through the byte writer like every other field.
#include "eipScanner/encapsulation/SockaddrInfo.h"

#include <algorithm>
#include <vector>

#include "eipScanner/utils/Buffer.h"

namespace eipScanner::encapsulation {

std::array<std::uint8_t, SockaddrInfo::kSize> SockaddrInfo::encode() const {
    std::vector<std::uint8_t> bytes;
    utils::BufferWriter(bytes).u16be(family).u16be(port).u32be(address).zeros(8);
    std::array<std::uint8_t, kSize> result{};
    std::copy(bytes.begin(), bytes.end(), result.begin());
    return result;
}

std::optional<SockaddrInfo> SockaddrInfo::decode(std::span<const std::uint8_t> bytes) {
    utils::BufferReader reader(bytes);
    SockaddrInfo info;
    info.family = reader.u16be();
    info.port = reader.u16be();
    info.address = reader.u32be();
    reader.skip(8);
    if (!reader.atEnd()) return std::nullopt;
    return info;
}

} // namespace eipScanner::encapsulation
