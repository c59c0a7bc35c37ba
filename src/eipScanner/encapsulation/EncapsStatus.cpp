// Texts of the encapsulation status codes, as errors and log lines show them.
// Unknown codes read "unknown status".
#include "eipScanner/encapsulation/EncapsStatus.h"

#include "eipScanner/utils/Hex.h"

namespace eipScanner::encapsulation {

std::string_view encapsStatusText(std::uint32_t status) {
    switch (status) {
    case 0x0000: return "success";
    case 0x0001: return "invalid or unsupported command";
    case 0x0002: return "insufficient memory";
    case 0x0003: return "incorrect data";
    case 0x0064: return "invalid session handle";
    case 0x0065: return "invalid length";
    case 0x0069: return "unsupported encapsulation protocol version";
    case 0x006A: return "encapsulated CIP service not allowed on this port";
    default: return "unknown status";
    }
}

std::string describeEncapsStatus(std::uint32_t status) {
    return "encapsulation status " + utils::hex(status, 4) + " (" + std::string(encapsStatusText(status)) + ")";
}

} // namespace eipScanner::encapsulation
