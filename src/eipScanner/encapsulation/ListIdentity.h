// ListIdentity (0x0063): who a target says it is (vendor, product, revision, serial, status),
// asked on TCP without a session; the reply's identity item decoded field by field.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace eipScanner::encapsulation {

inline constexpr std::uint16_t kCpfItemIdentity = 0x000C;

struct Identity {
    std::uint16_t encapsulationVersion = 0;
    std::uint16_t vendorId = 0;
    std::uint16_t deviceType = 0;
    std::uint16_t productCode = 0;
    std::uint8_t revisionMajor = 0;
    std::uint8_t revisionMinor = 0;
    std::uint16_t status = 0;  // the Identity object's status word
    std::uint32_t serialNumber = 0;
    std::string productName;   // as sent: printable ASCII is expected, not enforced
    std::uint8_t state = 0;
};

// The identity in a ListIdentity reply's body (a CPF with one identity item). Throws
// eipScanner::Error naming what is missing or short.
Identity decodeListIdentityReply(std::span<const std::uint8_t> body);

// Connects to host:port, sends ListIdentity and returns the decoded reply; the connect and the
// reply together take at most `timeout`. Throws eipScanner::Error (the step, the peer, the cause).
Identity listIdentity(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);

} // namespace eipScanner::encapsulation
