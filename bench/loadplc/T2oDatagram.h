// One class-1 T->O datagram as a PLC sends it: sequenced address item, connected data item with
// the CIP sequence count, then the data, whose first 8 bytes carry the send time for latency and
// whose next 8 carry the datagram's index in its stream, so that a subscriber can find duplicates.
#pragma once

#include <cstdint>
#include <vector>

namespace bench {

constexpr std::size_t kT2oHeaderSize = 2 + 4 + 8 + 4 + 2;  // item count, 0x8002 item, 0x00B1 header, CIP sequence

// Replaces `out` with the datagram (its capacity is reused). Both stamps are little-endian and cut
// short by a small data size; data byte 16 onward is a pattern derived from the CIP sequence count,
// so consecutive samples differ like real process data.
void encodeT2oDatagram(std::vector<std::uint8_t>& out, std::uint32_t connectionId,
                       std::uint32_t encapsulationSequence, std::uint16_t cipSequence, std::int64_t sendTimeNs,
                       std::uint64_t streamIndex, std::uint16_t dataSize);

} // namespace bench
