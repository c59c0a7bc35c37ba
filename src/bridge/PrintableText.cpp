// Escaping of control bytes for log lines; see PrintableText.h.
#include "bridge/PrintableText.h"

namespace bridge {

std::string printableText(std::string_view text) {
    constexpr char kHexDigits[] = "0123456789abcdef";
    std::string printable;
    printable.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            printable.append("\\x").push_back(kHexDigits[byte >> 4]);
            printable.push_back(kHexDigits[byte & 0x0F]);
        } else {
            printable.push_back(c);
        }
    }
    return printable;
}

} // namespace bridge
