// Makes a new NATS connection on a thread of its own, for a bridge whose connection nats.c has
// closed for good; the publisher only starts attempts and collects the result, it never waits.
// Used by one thread at a time (the publisher, under natsMutex); the attempt thread touches only
// `made` (under madeMutex), `busy` and `failureLogged`.
#pragma once

#include "bridge/nats/ConnectionSetup.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace bridge::nats {

class ConnectionReopener {
public:
    static constexpr std::chrono::seconds kAttemptInterval{3};

    explicit ConnectionReopener(std::string url, NatsAuthOptions auth = {}) : url(std::move(url)), auth(std::move(auth)) {}
    // Waits for an attempt under way (at most one connect timeout per seed) and ends a
    // connection that nobody collected.
    ~ConnectionReopener();

    ConnectionReopener(const ConnectionReopener&) = delete;
    ConnectionReopener& operator=(const ConnectionReopener&) = delete;

    // Starts an attempt unless one is under way, one succeeded, or the last began less than
    // kAttemptInterval ago. Only the first failed attempt is logged.
    void kick();
    // The connection an attempt made, once.
    std::optional<NatsHandles> take();
    // True the first time it is asked after a start or after take() handed out a connection:
    // one log line per closing.
    bool announce() { return !std::exchange(announced, true); }

private:
    void attemptOnce();

    const std::string url;
    const NatsAuthOptions auth;
    std::mutex madeMutex;
    std::optional<NatsHandles> made;
    std::atomic<bool> busy{false};
    bool failureLogged = false;  // touched by the attempt thread only
    std::optional<std::chrono::steady_clock::time_point> lastStart;
    bool announced = false;
    std::thread attempt;
};

} // namespace bridge::nats
