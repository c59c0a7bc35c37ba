// Fuzzes the parser that every UDP datagram on the bridge's port goes through, whoever sent it.
// It must never crash or read outside the datagram, and VALID must mean exactly two items.
#include <cstddef>
#include <cstdint>
#include <span>

#include "Check.h"
#include "eipScanner/io/ClassOneDatagram.h"

using eipScanner::io::ClassOneDatagram;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const ClassOneDatagram datagram = eipScanner::io::parseClassOneDatagram(bytes);

    fuzz::check(fuzz::within(datagram.connectedData, bytes), "connected data outside the datagram");
    if (datagram.shape == ClassOneDatagram::Shape::VALID) {
        // Item count, an 8-byte sequenced-address item and the data item, nothing else.
        fuzz::check(size == eipScanner::io::kClassOneOverhead + datagram.connectedData.size(),
                    "a VALID datagram has bytes that belong to no item");
        fuzz::check(bytes[0] == 2 && bytes[1] == 0, "a VALID datagram without exactly two items");
    }
    if (datagram.shape == ClassOneDatagram::Shape::NO_ADDRESS) {
        fuzz::check(datagram.connectionId == 0 && datagram.encapsulationSequence == 0,
                    "an unaddressed datagram names a connection");
    }
    return 0;
}
