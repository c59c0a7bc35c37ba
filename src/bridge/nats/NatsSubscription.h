// One NATS subscription on a connection of its own, read message by message: what an operator's
// command needs to watch a bridge's samples (quarvel-gateway tail). Not used by the bridge.
#pragma once

#include "bridge/nats/ConnectionSetup.h"
#include "bridge/nats/NatsAuthOptions.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

struct __natsSubscription;

namespace bridge::nats {

class Subscription {
public:
    // Connects to `url` with the bridges' connection options and `auth` (reconnecting for as long
    // as it lives) and subscribes to `subject`. Throws std::runtime_error with nats.c's text when the
    // connect or the subscribe fails, std::invalid_argument for a subject no message is sent on.
    Subscription(const std::string& url, const std::string& subject, const NatsAuthOptions& auth);
    // Unsubscribes and closes the connection.
    ~Subscription();

    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // The next message's payload, waiting at most `timeout`; nothing when none came. Throws
    // std::runtime_error when the subscription can no longer deliver (the connection closed).
    // One thread at a time.
    std::optional<std::string> next(std::chrono::milliseconds timeout);
    // Messages the client dropped because they came faster than they were read.
    std::uint64_t dropped() const;

private:
    NatsHandles _handles;
    __natsSubscription* _subscription = nullptr;
};

} // namespace bridge::nats
