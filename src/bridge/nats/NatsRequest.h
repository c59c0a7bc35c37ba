// One NATS request on a connection of its own, for callers that ask a server something now and
// then (the gateway's JetStream API calls) rather than publish samples.
#pragma once

#include "bridge/nats/NatsAuthOptions.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace bridge::nats {

// Connects to `url` with the bridges' connection options and `auth`, sends `payload` on `subject`
// and returns the first reply's bytes; the connection is closed before it returns. The connect has
// its own bound (kConnectTimeoutMs); `timeout` bounds the wait for the reply. Throws
// std::runtime_error with nats.c's text when the connect or the request fails (refused, timed
// out, no responders), std::invalid_argument for a subject no message can be sent on. Blocks the
// calling thread; logs nothing of its own connection's disconnects or close.
std::string request(const std::string& url, const std::string& subject, std::span<const std::uint8_t> payload,
                    std::chrono::milliseconds timeout, const NatsAuthOptions& auth);

} // namespace bridge::nats
