// Forward Close (0x4E): the request that names a connection by its triad and path, and the
// decoding of its reply.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace eipScanner::cip::connectionManager {

inline constexpr std::uint8_t kForwardCloseService = 0x4E;

struct ForwardCloseRequest {
    std::uint8_t priorityTimeTick = 0;
    std::uint8_t timeoutTicks = 0;
    std::uint16_t connectionSerialNumber = 0;
    std::uint16_t originatorVendorId = 0;
    std::uint32_t originatorSerialNumber = 0;
    std::vector<std::uint8_t> connectionPath;  // the path of the Forward Open
};

// The Message Router request: service, path to the Connection Manager, body.
std::vector<std::uint8_t> encodeForwardCloseRequest(const ForwardCloseRequest& request);

struct ForwardCloseResult {
    std::uint8_t generalStatus = 0;
    std::vector<std::uint16_t> additionalStatus;
};

// Throws eipScanner::Error (text starting with `context`) when the reply is malformed or
// answers another service; a refusal is returned, not thrown. Bytes after the declared items or
// after the application reply are ignored.
ForwardCloseResult parseForwardCloseReply(std::span<const std::uint8_t> cpf, std::string_view context);

} // namespace eipScanner::cip::connectionManager
