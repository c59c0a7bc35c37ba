// Forward Open body: ticks, connection IDs, triad, multiplier, RPIs and parameter words,
// transport byte, connection path. The part before the path is 36 bytes (40 when large: 32-bit parameter words).
#include "eipScanner/cip/connectionManager/ForwardOpenRequest.h"

#include "eipScanner/cip/MessageRouter.h"
#include "eipScanner/cip/connectionManager/ConnectionManagerPath.h"
#include "eipScanner/utils/Buffer.h"

namespace eipScanner::cip::connectionManager {

std::vector<std::uint8_t> encodeForwardOpenRequest(const ConnectionParameters& params, std::uint32_t o2tWireParams,
                                                   std::uint32_t t2oWireParams, bool large) {
    std::vector<std::uint8_t> body;
    body.reserve(48 + params.connectionPath.size());
    utils::BufferWriter writer(body);
    writer.u8(params.priorityTimeTick)
        .u8(params.timeoutTicks)
        .u32le(params.o2tNetworkConnectionId)
        .u32le(params.t2oNetworkConnectionId)
        .u16le(params.connectionSerialNumber)
        .u16le(params.originatorVendorId)
        .u32le(params.originatorSerialNumber)
        .u8(params.connectionTimeoutMultiplier)
        .zeros(3)
        .u32le(params.o2tRPI);
    if (large) writer.u32le(o2tWireParams); else writer.u16le(static_cast<std::uint16_t>(o2tWireParams));
    writer.u32le(params.t2oRPI);
    if (large) writer.u32le(t2oWireParams); else writer.u16le(static_cast<std::uint16_t>(t2oWireParams));
    writer.u8(params.transportTypeTrigger)
        .u8(static_cast<std::uint8_t>(params.connectionPath.size() / 2))
        .bytes(params.connectionPath);

    std::vector<std::uint8_t> request;
    utils::BufferWriter requestWriter(request);
    encodeMessageRouterRequest(requestWriter, large ? kLargeForwardOpenService : kForwardOpenService,
                               kConnectionManagerPath, body);
    return request;
}

} // namespace eipScanner::cip::connectionManager
