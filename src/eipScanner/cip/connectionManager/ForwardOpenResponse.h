// Decodes the Forward Open reply: on success the connection IDs, APIs and sockaddr items that
// the I/O connection needs; on refusal the statuses, described with the sizes a target expects.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "eipScanner/cip/connectionManager/NetworkConnectionParams.h"
#include "eipScanner/encapsulation/SockaddrInfo.h"

namespace eipScanner::cip::connectionManager {

struct ForwardOpenSuccess {
    std::uint32_t o2tConnectionId = 0;  // put in O->T datagrams
    std::uint32_t t2oConnectionId = 0;  // carried by T->O datagrams
    std::uint16_t connectionSerialNumber = 0;
    std::uint16_t originatorVendorId = 0;
    std::uint32_t originatorSerialNumber = 0;
    std::uint32_t o2tApi = 0;  // microseconds
    std::uint32_t t2oApi = 0;  // microseconds
    std::optional<encapsulation::SockaddrInfo> o2tSockaddr;
    std::optional<encapsulation::SockaddrInfo> t2oSockaddr;
};

struct ForwardOpenRefusal {
    std::uint8_t generalStatus = 0;
    std::vector<std::uint16_t> additionalStatus;

    std::optional<std::uint16_t> extendedStatus() const;
    // The size a target names with 0x0126/0x0127/0x0128, in bytes on the wire.
    std::optional<std::uint16_t> expectedSize() const;
};

using ForwardOpenResult = std::variant<ForwardOpenSuccess, ForwardOpenRefusal>;

// `cpf` is the SendRRData reply's CPF. Throws eipScanner::Error (text starting with `context`)
// when the reply is malformed or too short, or answers another service. Bytes after the declared
// items or after the application reply are ignored (a debug line says so).
ForwardOpenResult parseForwardOpenReply(std::span<const std::uint8_t> cpf, bool large, std::string_view context);

// "general status 0x01 (connection failure), extended status 0x0128 (invalid T->O size): the
// device expects 32 T->O data bytes (34 bytes on the wire)".
std::string describeForwardOpenRefusal(const ForwardOpenRefusal& refusal, const DirectionLayout& o2t,
                                       const DirectionLayout& t2o);

} // namespace eipScanner::cip::connectionManager
