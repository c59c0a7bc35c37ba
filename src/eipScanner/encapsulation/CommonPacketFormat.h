// The common packet format (CPF): a count of typed, length-prefixed items. It carries the
// unconnected CIP messages on TCP and, with the sequenced-address item, the class-1 datagrams.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "eipScanner/utils/Buffer.h"

namespace eipScanner::encapsulation {

enum class CpfItemId : std::uint16_t {
    NULL_ADDRESS = 0x0000,
    CONNECTED_DATA = 0x00B1,
    UNCONNECTED_DATA = 0x00B2,
    O2T_SOCKADDR_INFO = 0x8000,
    T2O_SOCKADDR_INFO = 0x8001,
    SEQUENCED_ADDRESS = 0x8002,
};

struct CpfItem {
    std::uint16_t typeId = 0;
    std::span<const std::uint8_t> data;  // a view into the encoded or received bytes

    bool is(CpfItemId id) const { return typeId == static_cast<std::uint16_t>(id); }
};

void encodeCpf(utils::BufferWriter& writer, std::span<const CpfItem> items);

struct CpfPacket {
    std::vector<CpfItem> items;
    // Bytes after the items the count declares. Some targets append an uncounted item (seen: a
    // T->O sockaddr item after a refused Forward Open); readers ignore them.
    std::span<const std::uint8_t> trailing;
};

// Splits a CPF packet into its declared items by their lengths. Empty when the bytes are shorter
// than the count and the items it declares.
std::optional<CpfPacket> parseCpf(std::span<const std::uint8_t> bytes);

// The first item of that type, if any.
const CpfItem* findCpfItem(const std::vector<CpfItem>& items, CpfItemId id);

} // namespace eipScanner::encapsulation
