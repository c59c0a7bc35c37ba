// An unconnected CIP exchange as SendRRData carries it: the request's CPF (Null address,
// unconnected data, optional extra items) and the checks on the reply's CPF.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "eipScanner/cip/MessageRouter.h"
#include "eipScanner/encapsulation/CommonPacketFormat.h"

namespace eipScanner::cip {

std::vector<std::uint8_t> encodeUnconnectedCpf(std::span<const std::uint8_t> messageRouterRequest,
                                               std::span<const encapsulation::CpfItem> extraItems = {});

struct UnconnectedReply {
    std::vector<encapsulation::CpfItem> items;  // views into the reply bytes
    MessageRouterResponse response;
};

// Checks that the reply's declared items fit its bytes (anything after them is ignored, noted at
// debug level), carries an unconnected data item and answers
// `requestService`. Throws eipScanner::Error whose text starts with `context` ("Forward Open to 1.2.3.4:44818").
UnconnectedReply parseUnconnectedReply(std::span<const std::uint8_t> cpf, std::uint8_t requestService,
                                       std::string_view context);

} // namespace eipScanner::cip
