// Size arithmetic of the two parameter words: the wire size adds the class-1 sequence count and,
// when the direction carries it, the run/idle header; a result that does not fit is refused.
#include "eipScanner/cip/connectionManager/NetworkConnectionParams.h"

#include <string>

#include "eipScanner/utils/Error.h"
#include "eipScanner/utils/Hex.h"

namespace eipScanner::cip::connectionManager {

DirectionLayout layoutDirection(std::uint32_t recordWord, bool runIdleHeader, bool large, std::string_view direction) {
    const std::string name(direction);
    const std::uint32_t sizeMask = large ? kMaxSize32 : kMaxSize16;
    const std::uint32_t typeShift = large ? 29 : 13;
    const std::uint32_t variableBit = large ? 0x02000000 : 0x0200;
    const std::uint32_t reservedBits = large ? 0x11FF0000 : 0x1000;

    if (!large && recordWord > 0xFFFF) {
        throw Error(name + " network connection parameters " + utils::hex(recordWord, 4) +
                    " do not fit the 16-bit word of a Forward Open");
    }
    if ((recordWord & reservedBits) != 0) {
        throw Error(name + " network connection parameters " + utils::hex(recordWord, 4) +
                    " set reserved bits (is the size too large for its field?)");
    }
    DirectionLayout layout;
    layout.type = static_cast<ConnectionType>((recordWord >> typeShift) & 0x3);
    if (layout.type == ConnectionType::RESERVED) {
        throw Error(name + " network connection parameters " + utils::hex(recordWord, 4) +
                    " name the reserved connection type 3");
    }
    layout.variableSize = (recordWord & variableBit) != 0;
    layout.runIdleHeader = runIdleHeader;
    layout.dataSize = recordWord & sizeMask;
    layout.wireSize = layout.dataSize + kSequenceCountSize + (runIdleHeader ? kRunIdleHeaderSize : 0);
    if (layout.wireSize > sizeMask) {
        const std::uint32_t limit = sizeMask - kSequenceCountSize - (runIdleHeader ? kRunIdleHeaderSize : 0);
        throw Error(name + " connection size of " + std::to_string(layout.dataSize) + " data bytes exceeds " +
                    std::to_string(limit) + " data bytes, the most a " +
                    (large ? "Large Forward Open" : "Forward Open") + " can announce" +
                    (runIdleHeader ? " with the run/idle header" : ""));
    }
    layout.wireParams = (recordWord & ~sizeMask) | layout.wireSize;
    return layout;
}

long dataBytesForWireSize(std::uint32_t wireSize, bool runIdleHeader) {
    const long overhead = kSequenceCountSize + (runIdleHeader ? kRunIdleHeaderSize : 0);
    const long data = static_cast<long>(wireSize) - overhead;
    return data < 0 ? -1 : data;
}

} // namespace eipScanner::cip::connectionManager
