// Everything decided before a Forward Open goes out: the record checked, the serial number and
// T->O ID chosen, the parameter words sized for the wire. Bad records fail here, before sending.
#pragma once

#include <cstdint>
#include <vector>

#include "eipScanner/cip/connectionManager/ConnectionParameters.h"
#include "eipScanner/cip/connectionManager/NetworkConnectionParams.h"

namespace eipScanner::cip::connectionManager {

inline constexpr std::uint16_t kDefaultIoPort = 2222;

struct ForwardOpenPlan {
    ConnectionParameters params;  // path size, serial number and T->O ID filled in
    DirectionLayout o2t;
    DirectionLayout t2o;
    bool large = false;
};

// Throws eipScanner::Error naming the offending setting.
ForwardOpenPlan planForwardOpen(ConnectionParameters params, bool large);

// The same plan for an O->T heartbeat point: no run/idle header, so size 2 with no data.
ForwardOpenPlan withoutO2tRunIdleHeader(const ForwardOpenPlan& plan);

// The request's CPF: Null address, the Forward Open, and a T->O sockaddr item asking for the
// record's local port when it is not 2222 and T->O is point-to-point.
std::vector<std::uint8_t> encodeForwardOpenCpf(const ForwardOpenPlan& plan);

} // namespace eipScanner::cip::connectionManager
