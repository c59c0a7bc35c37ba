// Attempts at a new NATS connection, 3 s apart, off the publishing thread: a connect may take a
// connect timeout per seed, which a worker that must keep heartbeats flowing cannot wait for.
#include "bridge/nats/ConnectionReopener.h"

#include "eipScanner/utils/Logger.h"

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

namespace bridge::nats {

ConnectionReopener::~ConnectionReopener() {
    if (attempt.joinable()) {
        attempt.join();
    }
    if (made) {
        closeConnection(*made);
    }
}

void ConnectionReopener::kick() {
    const auto now = std::chrono::steady_clock::now();
    if (busy.load() || (lastStart && now - *lastStart < kAttemptInterval)) {
        return;
    }
    {
        std::lock_guard lock(madeMutex);
        if (made) {
            return;
        }
    }
    if (attempt.joinable()) {
        attempt.join();  // finished: busy is false
    }
    lastStart = now;
    busy.store(true);
    attempt = std::thread(&ConnectionReopener::attemptOnce, this);
}

std::optional<NatsHandles> ConnectionReopener::take() {
    std::lock_guard lock(madeMutex);
    std::optional<NatsHandles> result = std::move(made);
    made.reset();
    if (result) {
        announced = false;
        failureLogged = false;  // no attempt runs now: a connection is made only by a finished one
    }
    return result;
}

void ConnectionReopener::attemptOnce() {
    NatsHandles opened;
    if (openConnection(url, opened, !failureLogged, auth)) {
        std::lock_guard lock(madeMutex);
        made = std::move(opened);
    } else {
        failureLogged = true;
    }
    busy.store(false);
}

} // namespace bridge::nats
