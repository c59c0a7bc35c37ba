// The sockaddr info items (0x8000 O->T, 0x8001 T->O): 16 bytes, the only big-endian structure
// on the wire. Used to ask for T->O on another port and to learn where to send O->T.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace eipScanner::encapsulation {

struct SockaddrInfo {
    static constexpr std::uint16_t kAfInet = 2;
    static constexpr std::size_t kSize = 16;

    std::uint16_t family = kAfInet;
    std::uint16_t port = 0;
    std::uint32_t address = 0;  // IPv4, host byte order; 0 = the target's own address

    std::array<std::uint8_t, kSize> encode() const;
    // Empty unless exactly 16 bytes.
    static std::optional<SockaddrInfo> decode(std::span<const std::uint8_t> bytes);
};

} // namespace eipScanner::encapsulation
