// Opening and ending one NATS connection with every option the bridge sets: the seed list, the
// bounds that keep a stalled server from freezing a publisher, endless reconnection, the callbacks.
#pragma once

#include "bridge/nats/ConnectionEvents.h"
#include "bridge/nats/NatsAuthOptions.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace bridge::nats {

// Bounds of the connection; docs/nats.md explains each figure.
inline constexpr std::int64_t kConnectTimeoutMs = 5000;
// A write the server does not take within this long fails, and the connection goes to reconnecting
// (nats.c holds its connection lock while it writes, so every publish waits at most about this).
inline constexpr std::int64_t kWriteDeadlineMs = 500;
// A server that answers no PING for kPingIntervalMs x (kMaxPingsOut + 1) is taken for dead.
inline constexpr std::int64_t kPingIntervalMs = 2000;
inline constexpr int kMaxPingsOut = 2;

// The two nats.c handles of one connection and the events its callbacks report into.
struct NatsHandles {
    __natsConnection* connection = nullptr;
    __natsOptions* options = nullptr;
    std::shared_ptr<ConnectionEvents> events;
};

// Makes the options for `url` (one URL or a comma-separated seed list) and `auth`, and connects.
// On failure the failing step is logged (unless `logFailure`, asked once the connect has failed,
// says no), nothing is left behind and false comes back; `failure`, when given, receives the
// same text as the log's lines, logged or not.
bool openConnection(const std::string& url, NatsHandles& opened,
                    const std::function<bool()>& logFailure = [] { return true; },
                    const NatsAuthOptions& auth = {}, std::string* failure = nullptr);
// Ends the connection (quietly: the bridge asked for it), then releases the options.
void closeConnection(NatsHandles& handles);

} // namespace bridge::nats
