// initNats and closeNats: the bridge's one NATS connection, made by start and ended by stop, and
// its replacement while the bridge runs, when nats.c closes it for good or its reconnect attempts
// keep failing the same way. Publishing holds natsMutex, so closing and replacing take it too;
// connecting runs before any worker exists.
#include "bridge/Quarvel.h"

#include "bridge/CredentialMask.h"
#include "bridge/PrintableText.h"
#include "bridge/nats/ConnectionEvents.h"
#include "bridge/nats/ConnectionReopener.h"
#include "bridge/nats/ConnectionSetup.h"
#include "eipScanner/utils/Logger.h"

#include <nats/nats.h>

#include <chrono>

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

namespace bridge {

bool Quarvel::initNats() {
    Logger(LogLevel::INFO) << "Connecting to NATS: " << printableText(maskCredentials(settings.natsUrl));

    natsAuthInUse = natsAuth;
    nats::NatsHandles opened;
    if (!nats::openConnection(settings.natsUrl, opened, [] { return true; }, natsAuthInUse)) {
        return false;
    }
    natsConn = opened.connection;
    natsOpts = opened.options;
    natsEvents = std::move(opened.events);
    natsEventsShown.store(natsEvents);

    Logger(LogLevel::INFO) << "Connected to NATS successfully";
    return true;
}

void Quarvel::closeNats() {
    std::lock_guard lock(natsMutex);
    natsReopener.reset();  // ends what an attempt made; one still under way finishes on its own
    nats::NatsHandles handles{natsConn, natsOpts, std::move(natsEvents)};
    natsEventsShown.store(nullptr);
    natsConn = nullptr;
    natsOpts = nullptr;
    if (handles.connection != nullptr) {
        Logger(LogLevel::INFO) << "Closing NATS connection...";
        // nats.c ends the socket with whatever it still holds discarded: the server confirms
        // what it has (unless it is away: nats.c's lock may be held by a reconnect attempt), and
        // what it has not confirmed is counted in a line.
        if (handles.events) {
            const std::uint64_t handed = handles.events->handedOverCount();
            if (!handles.events->isReconnecting() &&
                natsConnection_FlushTimeout(handles.connection, nats::ConnectionEvents::kConfirmTimeoutMs) == NATS_OK) {
                handles.events->confirmedUpTo(handed);
            }
            handles.events->reportUnconfirmed("closed");
        }
    }
    nats::closeConnection(handles);
}

// Whether nats.c's reconnect attempts keep failing the same way; logs each distinct failure.
bool Quarvel::natsReconnectStuck() {
    if (!natsEvents->isReconnecting()) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!natsEvents->reconnectCheckDue(now)) {
        return false;
    }
    // A failure that leaves no error is one where nothing answered: an outage nats.c waits out.
    const char* ignored = nullptr;
    const natsStatus status = natsConnection_GetLastError(natsConn, &ignored);
    return status != NATS_OK && natsEvents->reconnectFailed(status, now);
}

// Called with natsMutex held before each publish; costs two atomic loads while all is well.
void Quarvel::replaceNatsIfBroken() {
    if (!natsEvents) {
        return;
    }
    if (!natsEvents->closedForGood() && !natsReconnectStuck()) {
        if (natsReopener && !natsEvents->isReconnecting()) {
            // nats.c's own reconnect won the race: a connection made meanwhile is not needed.
            if (std::optional<nats::NatsHandles> spare = natsReopener->take()) {
                nats::closeConnection(*spare);
            }
        }
        return;
    }
    if (!natsReopener) {
        natsReopener = std::make_unique<nats::ConnectionReopener>(settings.natsUrl, natsAuthInUse);
    }
    if (natsReopener->announce()) {
        Logger(LogLevel::WARNING) << "Opening a new NATS connection every "
                                  << nats::ConnectionReopener::kAttemptInterval.count() << "s...";
    }
    if (std::optional<nats::NatsHandles> made = natsReopener->take()) {
        nats::NatsHandles replaced{natsConn, natsOpts, std::move(natsEvents)};
        // What the replaced connection still buffered goes with it.
        replaced.events->reportUnconfirmed("replaced");
        nats::closeConnection(replaced);
        natsConn = made->connection;
        natsOpts = made->options;
        natsEvents = std::move(made->events);
        natsEventsShown.store(natsEvents);
        // The reopener stays: its clock keeps attempts 3 s apart should this one be closed too.
        Logger(LogLevel::INFO) << "New NATS connection made";
        return;
    }
    natsReopener->kick();
}

} // namespace bridge
