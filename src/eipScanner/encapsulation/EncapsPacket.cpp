// Encapsulation header encoding: command, length, session handle, status, sender context, options.
// All fields little-endian.
#include "eipScanner/encapsulation/EncapsPacket.h"

#include <stdexcept>

#include "eipScanner/utils/Buffer.h"

namespace eipScanner::encapsulation {

void encodeEncapsPacket(std::vector<std::uint8_t>& out, EncapsCommand command, std::uint32_t sessionHandle,
                        std::uint64_t senderContext, std::span<const std::uint8_t> body) {
    if (body.size() > 0xFFFF) {
        throw std::length_error("encapsulation body larger than 65535 bytes");
    }
    utils::BufferWriter writer(out);
    writer.u16le(static_cast<std::uint16_t>(command))
        .u16le(static_cast<std::uint16_t>(body.size()))
        .u32le(sessionHandle)
        .u32le(0)
        .u64le(senderContext)
        .u32le(0)
        .bytes(body);
}

EncapsHeader decodeEncapsHeader(std::span<const std::uint8_t, kEncapsHeaderSize> bytes) {
    utils::BufferReader reader(bytes);
    EncapsHeader header;
    header.command = reader.u16le();
    header.length = reader.u16le();
    header.sessionHandle = reader.u32le();
    header.status = reader.u32le();
    header.senderContext = reader.u64le();
    header.options = reader.u32le();
    return header;
}

} // namespace eipScanner::encapsulation
