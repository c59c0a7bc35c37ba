// Hex text for error messages and log lines.
// Kept out of the per-datagram path: it allocates.
#include "eipScanner/utils/Hex.h"

#include <array>

namespace eipScanner::utils {

std::string hex(std::uint32_t value, int digits) {
    static constexpr std::array<char, 16> kDigits{'0', '1', '2', '3', '4', '5', '6', '7',
                                                  '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
    std::string text = "0x";
    int shown = digits;
    while (shown < 8 && (value >> (4 * shown)) != 0) {
        ++shown;
    }
    for (int i = shown - 1; i >= 0; --i) {
        text.push_back(kDigits[(value >> (4 * i)) & 0xF]);
    }
    return text;
}

} // namespace eipScanner::utils
