// The network connection parameters word of each direction: connection type, priority,
// fixed/variable flag and size. Turns the record's word (size = data bytes) into the word sent.
#pragma once

#include <cstdint>
#include <string_view>

namespace eipScanner::cip::connectionManager {

enum class ConnectionType : std::uint8_t { NULL_TYPE = 0, MULTICAST = 1, POINT_TO_POINT = 2, RESERVED = 3 };

inline constexpr std::uint32_t kSequenceCountSize = 2;  // class-1 CIP sequence count
inline constexpr std::uint32_t kRunIdleHeaderSize = 4;
inline constexpr std::uint32_t kMaxSize16 = 0x01FF;  // Forward Open: nine size bits
inline constexpr std::uint32_t kMaxSize32 = 0xFFFF;  // Large Forward Open: sixteen size bits

// One direction of a connection as it appears on the wire.
struct DirectionLayout {
    std::uint32_t wireParams = 0;  // parameter word as sent
    std::uint32_t wireSize = 0;    // connected-data item length: data + sequence count (+ header)
    std::uint32_t dataSize = 0;    // application data bytes
    bool runIdleHeader = false;
    bool variableSize = false;
    ConnectionType type = ConnectionType::NULL_TYPE;
};

// `recordWord` is in the 16-bit layout of Forward Open (large = false) or the 32-bit layout of
// Large Forward Open; its size bits count data bytes and its other bits are kept. Throws
// eipScanner::Error naming `direction` ("O->T", "T->O") when the result does not fit.
DirectionLayout layoutDirection(std::uint32_t recordWord, bool runIdleHeader, bool large, std::string_view direction);

// Data bytes that a full wire size stands for, or -1 when it is too small to carry the headers.
long dataBytesForWireSize(std::uint32_t wireSize, bool runIdleHeader);

} // namespace eipScanner::cip::connectionManager
