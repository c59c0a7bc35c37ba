// The exceptions of the scanner layer. Every text says the step, the peer and the cause.
// ConnectionClosedError marks a TCP session that the peer has closed (a fresh session may help);
// UnrequestedMulticastError a target that answered a point-to-point request with a multicast group.
// ConnectionRefusedError a target host that refuses TCP connections (its adapter not up, e.g. booting).
#pragma once

#include <stdexcept>
#include <string>

namespace eipScanner {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ConnectionClosedError : public Error {
public:
    using Error::Error;
};

class UnrequestedMulticastError : public Error {
public:
    using Error::Error;
};

class ConnectionRefusedError : public Error {
public:
    using Error::Error;
};

} // namespace eipScanner
