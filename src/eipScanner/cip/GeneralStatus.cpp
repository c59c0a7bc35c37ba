// Texts of the CIP general status codes a scanner meets, as errors and log lines show them.
// Unknown codes read "unknown general status".
#include "eipScanner/cip/GeneralStatus.h"

namespace eipScanner::cip {

std::string_view generalStatusText(std::uint8_t status) {
    switch (status) {
    case 0x00: return "success";
    case 0x01: return "connection failure";
    case 0x02: return "resource unavailable";
    case 0x03: return "invalid parameter value";
    case 0x04: return "path segment error";
    case 0x05: return "path destination unknown";
    case 0x06: return "partial transfer";
    case 0x07: return "connection lost";
    case 0x08: return "service not supported";
    case 0x09: return "invalid attribute value";
    case 0x0A: return "attribute list error";
    case 0x0B: return "already in requested mode/state";
    case 0x0C: return "object state conflict";
    case 0x0D: return "object already exists";
    case 0x0E: return "attribute not settable";
    case 0x0F: return "privilege violation";
    case 0x10: return "device state conflict";
    case 0x11: return "reply data too large";
    case 0x12: return "fragmentation of a primitive value";
    case 0x13: return "not enough data";
    case 0x14: return "attribute not supported";
    case 0x15: return "too much data";
    case 0x16: return "object does not exist";
    case 0x17: return "service fragmentation sequence not in progress";
    case 0x18: return "no stored attribute data";
    case 0x19: return "store operation failure";
    case 0x1A: return "routing failure, request packet too large";
    case 0x1B: return "routing failure, response packet too large";
    case 0x1C: return "missing attribute list entry data";
    case 0x1D: return "invalid attribute value list";
    case 0x1E: return "embedded service error";
    case 0x1F: return "vendor specific error";
    case 0x20: return "invalid parameter";
    case 0x21: return "write-once value or medium already written";
    case 0x22: return "invalid reply received";
    case 0x25: return "key failure in path";
    case 0x26: return "path size invalid";
    case 0x27: return "unexpected attribute in list";
    case 0x28: return "invalid member ID";
    case 0x29: return "member not settable";
    default: return "unknown general status";
    }
}

} // namespace eipScanner::cip
