// Class-1 datagram encoding and parsing. The CIP sequence count comes first in the connected
// data, before any run/idle header; the two items are read by type, in either order.
#include "eipScanner/io/ClassOneDatagram.h"

#include "eipScanner/encapsulation/CommonPacketFormat.h"
#include "eipScanner/utils/Buffer.h"

namespace eipScanner::io {

using encapsulation::CpfItemId;

void encodeClassOneDatagram(std::vector<std::uint8_t>& out, std::uint32_t connectionId,
                            std::uint32_t encapsulationSequence, std::uint16_t cipSequence,
                            std::optional<std::uint32_t> runIdleHeader, std::size_t dataSize) {
    const std::size_t length = 2 + (runIdleHeader ? 4 : 0) + dataSize;
    utils::BufferWriter writer(out);
    writer.u16le(2)
        .u16le(static_cast<std::uint16_t>(CpfItemId::SEQUENCED_ADDRESS))
        .u16le(8)
        .u32le(connectionId)
        .u32le(encapsulationSequence)
        .u16le(static_cast<std::uint16_t>(CpfItemId::CONNECTED_DATA))
        .u16le(static_cast<std::uint16_t>(length))
        .u16le(cipSequence);
    if (runIdleHeader) writer.u32le(*runIdleHeader);
    writer.zeros(dataSize);
}

ClassOneDatagram parseClassOneDatagram(std::span<const std::uint8_t> bytes) {
    ClassOneDatagram result;
    utils::BufferReader reader(bytes);
    const std::uint16_t count = reader.u16le();
    bool haveAddress = false;
    bool haveData = false;
    for (std::uint16_t i = 0; i < count && reader.ok(); ++i) {
        const std::uint16_t type = reader.u16le();
        const std::uint16_t length = reader.u16le();
        const auto data = reader.bytes(length);
        if (!reader.ok()) break;
        if (type == static_cast<std::uint16_t>(CpfItemId::SEQUENCED_ADDRESS) && length == 8 && !haveAddress) {
            utils::BufferReader address(data);
            result.connectionId = address.u32le();
            result.encapsulationSequence = address.u32le();
            haveAddress = true;
        } else if (type == static_cast<std::uint16_t>(CpfItemId::CONNECTED_DATA) && !haveData) {
            result.connectedData = data;
            haveData = true;
        }
    }
    if (!haveAddress) {
        result.shape = ClassOneDatagram::Shape::NO_ADDRESS;
    } else if (count != 2 || !haveData || !reader.atEnd()) {
        result.shape = ClassOneDatagram::Shape::BAD_DATA;
    } else {
        result.shape = ClassOneDatagram::Shape::VALID;
    }
    return result;
}

} // namespace eipScanner::io
