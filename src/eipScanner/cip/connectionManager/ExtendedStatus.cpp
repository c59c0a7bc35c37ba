// Texts of the Connection Manager's extended status codes, as errors and log lines show them.
// Unknown codes read "unknown extended status".
#include "eipScanner/cip/connectionManager/ExtendedStatus.h"

#include "eipScanner/cip/GeneralStatus.h"
#include "eipScanner/utils/Hex.h"

namespace eipScanner::cip::connectionManager {

std::string_view extendedStatusText(std::uint16_t status) {
    switch (status) {
    case 0x0100: return "connection in use or duplicate Forward Open";
    case 0x0103: return "transport class and trigger combination not supported";
    case 0x0106: return "ownership conflict";
    case 0x0107: return "target connection not found";
    case 0x0108: return "invalid network connection parameter";
    case 0x0109: return "invalid connection size";
    case 0x0110: return "target for connection not configured";
    case 0x0111: return "RPI not supported";
    case 0x0112: return "RPI value not acceptable";
    case 0x0113: return "out of connections";
    case 0x0114: return "vendor ID or product code mismatch";
    case 0x0115: return "device type mismatch";
    case 0x0116: return "revision mismatch";
    case 0x0117: return "invalid produced or consumed application path";
    case 0x0118: return "invalid or inconsistent configuration application path";
    case 0x0119: return "non-listen-only connection not opened";
    case 0x011A: return "target object out of connections";
    case 0x011B: return "RPI smaller than the production inhibit time";
    case 0x011C: return "transport class not supported";
    case 0x011D: return "production trigger not supported";
    case 0x011E: return "direction not supported";
    case 0x011F: return "invalid O->T fixed/variable flag";
    case 0x0120: return "invalid T->O fixed/variable flag";
    case 0x0121: return "invalid O->T priority";
    case 0x0122: return "invalid T->O priority";
    case 0x0123: return "invalid O->T connection type";
    case 0x0124: return "invalid T->O connection type";
    case 0x0125: return "invalid O->T redundant owner flag";
    case 0x0126: return "invalid configuration size";
    case 0x0127: return "invalid O->T size";
    case 0x0128: return "invalid T->O size";
    case 0x0129: return "invalid configuration application path";
    case 0x012A: return "invalid consuming application path";
    case 0x012B: return "invalid producing application path";
    case 0x012C: return "configuration symbol does not exist";
    case 0x012D: return "consuming symbol does not exist";
    case 0x012E: return "producing symbol does not exist";
    case 0x012F: return "inconsistent application path combination";
    case 0x0130: return "inconsistent consume data format";
    case 0x0131: return "inconsistent produce data format";
    case 0x0132: return "null Forward Open not supported";
    case 0x0133: return "connection timeout multiplier not acceptable";
    case 0x0203: return "connection timed out";
    case 0x0204: return "unconnected request timed out";
    case 0x0205: return "parameter error in unconnected request";
    case 0x0206: return "message too large for unconnected send";
    case 0x0207: return "unconnected acknowledge without reply";
    case 0x0301: return "no buffer memory available";
    case 0x0302: return "network bandwidth not available for data";
    case 0x0303: return "no consumed connection ID filter available";
    case 0x0304: return "not configured to send scheduled priority data";
    case 0x0305: return "schedule signature mismatch";
    case 0x0306: return "schedule signature validation not possible";
    case 0x0311: return "port not available";
    case 0x0312: return "link address not valid";
    case 0x0315: return "invalid segment in connection path";
    case 0x0316: return "Forward Close connection path mismatch";
    case 0x0317: return "scheduling not specified";
    case 0x0318: return "link address to self invalid";
    case 0x0319: return "secondary resources unavailable";
    case 0x031A: return "rack connection already established";
    case 0x031B: return "module connection already established";
    case 0x031C: return "miscellaneous";
    case 0x031D: return "redundant connection mismatch";
    case 0x031E: return "no more user-configurable link consumer resources available";
    case 0x031F: return "no user-configurable link consumer resources configured";
    case 0x0800: return "network link offline";
    case 0x0801: return "incompatible multicast RPI";
    case 0x0810: return "no target application data available";
    case 0x0811: return "no originator application data available";
    case 0x0812: return "node address changed since the network was scheduled";
    case 0x0813: return "not configured for off-subnet multicast";
    case 0x0814: return "invalid produce/consume data format";
    default:
        if (status >= 0x0802 && status <= 0x080F) return "CIP Safety parameter error";
        return "unknown extended status";
    }
}

std::string describeConnectionManagerStatus(std::uint8_t generalStatus, const std::vector<std::uint16_t>& additional) {
    std::string text = "general status " + utils::hex(generalStatus, 2) + " (" +
                       std::string(generalStatusText(generalStatus)) + ")";
    if (additional.empty()) return text;
    std::size_t next = 1;
    if (generalStatus == kGeneralStatusConnectionFailure) {
        const std::uint16_t extended = additional.front();
        text += ", extended status " + utils::hex(extended, 4) + " (" + std::string(extendedStatusText(extended)) + ")";
        if (extended >= 0x0126 && extended <= 0x0128 && additional.size() > 1) {
            text += ", expected size " + std::to_string(additional[1]);
            next = 2;
        }
    } else {
        text += ", additional status " + utils::hex(additional.front(), 4);
    }
    for (std::size_t i = next; i < additional.size(); ++i) {
        text += (i == next ? ", additional words " : " ") + utils::hex(additional[i], 4);
    }
    return text;
}

} // namespace eipScanner::cip::connectionManager
