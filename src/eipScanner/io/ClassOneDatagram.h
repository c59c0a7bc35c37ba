// The class-1 I/O datagram on UDP: a sequenced-address item (connection ID, encapsulation
// sequence number) and a connected-data item (CIP sequence count, optional run/idle header, data).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace eipScanner::io {

// Item count, sequenced-address item and the connected-data item's type and length.
inline constexpr std::size_t kClassOneOverhead = 18;
inline constexpr std::uint32_t kRunIdleRun = 0x00000001;

// Appends one datagram to `out` (a reused vector keeps its capacity). Zero data bytes are sent
// when `dataSize` exceeds `data`, so that a fixed-size point always gets its announced size.
void encodeClassOneDatagram(std::vector<std::uint8_t>& out, std::uint32_t connectionId,
                            std::uint32_t encapsulationSequence, std::uint16_t cipSequence,
                            std::optional<std::uint32_t> runIdleHeader, std::size_t dataSize);

struct ClassOneDatagram {
    enum class Shape {
        VALID,
        NO_ADDRESS,  // no readable sequenced-address item: cannot say whose it is
        BAD_DATA,    // addressed, but the items do not add up or the data item is missing
    };
    Shape shape = Shape::NO_ADDRESS;
    std::uint32_t connectionId = 0;
    std::uint32_t encapsulationSequence = 0;
    std::span<const std::uint8_t> connectedData;  // sequence count first; a view into the datagram
};

// Never throws or allocates: it runs for every received datagram.
ClassOneDatagram parseClassOneDatagram(std::span<const std::uint8_t> bytes);

// Serial-number arithmetic: `candidate` comes after `last` even across the 32-bit wrap.
constexpr bool isNewerSequence(std::uint32_t candidate, std::uint32_t last) {
    return static_cast<std::int32_t>(candidate - last) > 0;
}

} // namespace eipScanner::io
