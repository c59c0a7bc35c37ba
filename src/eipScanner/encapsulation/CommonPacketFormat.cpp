// CPF encoding and parsing. Items are read by their type IDs and lengths, never by position,
// because targets differ in which optional items they append and in what order.
#include "eipScanner/encapsulation/CommonPacketFormat.h"

#include <stdexcept>

namespace eipScanner::encapsulation {

void encodeCpf(utils::BufferWriter& writer, std::span<const CpfItem> items) {
    writer.u16le(static_cast<std::uint16_t>(items.size()));
    for (const CpfItem& item : items) {
        if (item.data.size() > 0xFFFF) {
            throw std::length_error("CPF item larger than 65535 bytes");
        }
        writer.u16le(item.typeId).u16le(static_cast<std::uint16_t>(item.data.size())).bytes(item.data);
    }
}

std::optional<CpfPacket> parseCpf(std::span<const std::uint8_t> bytes) {
    utils::BufferReader reader(bytes);
    const std::uint16_t count = reader.u16le();
    CpfPacket packet;
    std::vector<CpfItem>& items = packet.items;
    items.reserve(count);
    for (std::uint16_t i = 0; i < count && reader.ok(); ++i) {
        CpfItem item;
        item.typeId = reader.u16le();
        const std::uint16_t length = reader.u16le();
        item.data = reader.bytes(length);
        items.push_back(item);
    }
    if (!reader.ok()) {
        return std::nullopt;
    }
    packet.trailing = reader.bytes(reader.remaining());
    return packet;
}

const CpfItem* findCpfItem(const std::vector<CpfItem>& items, CpfItemId id) {
    for (const CpfItem& item : items) {
        if (item.is(id)) return &item;
    }
    return nullptr;
}

} // namespace eipScanner::encapsulation
