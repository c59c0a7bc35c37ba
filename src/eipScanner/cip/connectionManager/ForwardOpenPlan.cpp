// Forward Open planning: record checks, identity choices (process-wide counters) and sizes.
// A T->O sockaddr item is sent only for a point-to-point port other than 2222, as targets
// default to 2222 (and choose the group and port of a multicast connection themselves).
#include "eipScanner/cip/connectionManager/ForwardOpenPlan.h"

#include <string>

#include "eipScanner/cip/UnconnectedMessage.h"
#include "eipScanner/cip/connectionManager/ConnectionIdentity.h"
#include "eipScanner/cip/connectionManager/ForwardOpenRequest.h"
#include "eipScanner/encapsulation/SockaddrInfo.h"
#include "eipScanner/utils/Error.h"

namespace eipScanner::cip::connectionManager {

namespace {

void checkRecord(const ConnectionParameters& params) {
    const std::size_t pathBytes = params.connectionPath.size();
    if (pathBytes == 0) {
        throw Error("connection path is empty");
    }
    if (pathBytes % 2 != 0) {
        throw Error("connection path of " + std::to_string(pathBytes) +
                    " bytes is not a whole number of 16-bit words");
    }
    if (pathBytes / 2 > 0xFF) {
        throw Error("connection path of " + std::to_string(pathBytes) + " bytes exceeds 255 words");
    }
    if (params.connectionPathSize != 0 && params.connectionPathSize != pathBytes / 2) {
        throw Error("connection path size of " + std::to_string(params.connectionPathSize) +
                    " words does not match the " + std::to_string(pathBytes) + "-byte connection path");
    }
    if (params.connectionTimeoutMultiplier > 7) {
        throw Error("connection timeout multiplier " + std::to_string(params.connectionTimeoutMultiplier) +
                    " is outside the CIP range 0..7");
    }
    if (params.o2tRPI == 0 || params.t2oRPI == 0) {
        throw Error(std::string(params.o2tRPI == 0 ? "O->T" : "T->O") + " RPI of 0 us is not a packet interval");
    }
    if (params.t2oUDPPort == 0) {
        throw Error("local UDP port 0 cannot be announced to the target");
    }
}

} // namespace

ForwardOpenPlan planForwardOpen(ConnectionParameters params, bool large) {
    checkRecord(params);
    ForwardOpenPlan plan;
    plan.large = large;
    plan.o2t = layoutDirection(params.o2tNetworkConnectionParams, params.o2tRealTimeFormat != 0, large, "O->T");
    plan.t2o = layoutDirection(params.t2oNetworkConnectionParams, params.t2oRealTimeFormat != 0, large, "T->O");
    if (plan.o2t.type == ConnectionType::MULTICAST) {
        throw Error("multicast O->T connections are not supported; ask for a point-to-point O->T connection");
    }
    params.connectionPathSize = static_cast<std::uint8_t>(params.connectionPath.size() / 2);
    if (params.connectionSerialNumber == 0) {
        params.connectionSerialNumber = nextConnectionSerialNumber();
    }
    // The producer of a multicast connection chooses its ID: 0 is sent, the reply's is used.
    if (params.t2oNetworkConnectionId == 0 && plan.t2o.type != ConnectionType::MULTICAST) {
        params.t2oNetworkConnectionId = nextT2oConnectionId();
    }
    plan.params = std::move(params);
    return plan;
}

ForwardOpenPlan withoutO2tRunIdleHeader(const ForwardOpenPlan& plan) {
    ForwardOpenPlan heartbeat = plan;
    heartbeat.params.o2tRealTimeFormat = 0;
    heartbeat.o2t = layoutDirection(plan.params.o2tNetworkConnectionParams, false, plan.large, "O->T");
    return heartbeat;
}

std::vector<std::uint8_t> encodeForwardOpenCpf(const ForwardOpenPlan& plan) {
    const auto request = encodeForwardOpenRequest(plan.params, plan.o2t.wireParams, plan.t2o.wireParams, plan.large);
    if (plan.params.t2oUDPPort == kDefaultIoPort || plan.t2o.type == ConnectionType::MULTICAST) {
        return encodeUnconnectedCpf(request);
    }
    const auto sockaddr = encapsulation::SockaddrInfo{encapsulation::SockaddrInfo::kAfInet, plan.params.t2oUDPPort, 0}.encode();
    const encapsulation::CpfItem t2oItem{static_cast<std::uint16_t>(encapsulation::CpfItemId::T2O_SOCKADDR_INFO),
                                         sockaddr};
    return encodeUnconnectedCpf(request, std::span(&t2oItem, 1));
}

} // namespace eipScanner::cip::connectionManager
