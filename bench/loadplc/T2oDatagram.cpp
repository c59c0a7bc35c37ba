// Encodes T->O datagrams through the scanner layer's byte writer, the project's one encoder.
// The connected data length is the T->O connection size of the Forward Open: data + 2.
#include "T2oDatagram.h"

#include "eipScanner/utils/Buffer.h"

namespace bench {

void encodeT2oDatagram(std::vector<std::uint8_t>& out, std::uint32_t connectionId,
                       std::uint32_t encapsulationSequence, std::uint16_t cipSequence, std::int64_t sendTimeNs,
                       std::uint64_t streamIndex, std::uint16_t dataSize) {
    out.clear();
    eipScanner::utils::BufferWriter writer(out);
    writer.u16le(2)
        .u16le(0x8002).u16le(8).u32le(connectionId).u32le(encapsulationSequence)
        .u16le(0x00B1).u16le(static_cast<std::uint16_t>(dataSize + 2)).u16le(cipSequence);
    std::uint8_t stamps[16];
    for (int i = 0; i < 8; ++i) {
        stamps[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(sendTimeNs) >> (8 * i));
        stamps[8 + i] = static_cast<std::uint8_t>(streamIndex >> (8 * i));
    }
    const std::size_t stampBytes = dataSize < sizeof stamps ? dataSize : sizeof stamps;
    writer.bytes({stamps, stampBytes});
    for (std::size_t i = stampBytes; i < dataSize; ++i) {
        writer.u8(static_cast<std::uint8_t>(cipSequence + i));
    }
}

} // namespace bench
