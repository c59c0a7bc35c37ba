// One allocation of the exact size: a 500-byte sample makes a line of some 1500 characters.
#include "bridge/nats/TraceLine.h"

#include "bridge/nats/DecimalText.h"
#include "bridge/nats/HexText.h"

#include <string_view>

namespace bridge::nats {

std::string composeTraceLine(std::uint64_t received, std::uint16_t sequence, std::span<const std::uint8_t> data) {
    constexpr std::string_view kStart = "EIP RX [";
    constexpr std::string_view kSequence = "] seq=";
    constexpr std::string_view kSize = " size=";
    constexpr std::string_view kData = " data=";
    constexpr std::size_t kNumbers = 20 + 5 + 20;  // the longest received count, sequence and size
    std::string line;
    line.reserve(kStart.size() + kSequence.size() + kSize.size() + kData.size() + kNumbers + 3 * data.size());
    line.append(kStart);
    appendDecimal(line, received);
    line.append(kSequence);
    appendDecimal(line, sequence);
    line.append(kSize);
    appendDecimal(line, static_cast<std::uint64_t>(data.size()));
    line.append(kData);
    appendHexWithBlanks(line, data);
    return line;
}

} // namespace bridge::nats
