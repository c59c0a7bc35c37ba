// initNats and closeNats: the bridge's one NATS connection, made by start and ended by stop, and
// its replacement when nats.c closes it for good while the bridge runs. Publishing holds
// natsMutex, so closing and replacing take it too; connecting runs before any worker exists.
#include "bridge/Quarvel.h"

#include "bridge/CredentialMask.h"
#include "bridge/nats/ConnectionEvents.h"
#include "bridge/nats/ConnectionReopener.h"
#include "bridge/nats/ConnectionSetup.h"
#include "eipScanner/utils/Logger.h"

#include <nats/nats.h>

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

namespace bridge {

bool Quarvel::initNats() {
    Logger(LogLevel::INFO) << "Connecting to NATS: " << maskCredentials(nats_url);

    natsAuthInUse = natsAuth;
    nats::NatsHandles opened;
    if (!nats::openConnection(nats_url, opened, true, natsAuthInUse)) {
        return false;
    }
    natsConn = opened.connection;
    natsOpts = opened.options;
    natsEvents = std::move(opened.events);

    Logger(LogLevel::INFO) << "Connected to NATS successfully";
    return true;
}

void Quarvel::closeNats() {
    std::lock_guard lock(natsMutex);
    natsReopener.reset();  // waits for an attempt under way and ends what it made
    nats::NatsHandles handles{natsConn, natsOpts, std::move(natsEvents)};
    natsConn = nullptr;
    natsOpts = nullptr;
    if (handles.connection != nullptr) {
        Logger(LogLevel::INFO) << "Closing NATS connection...";
    }
    nats::closeConnection(handles);
}

// Called with natsMutex held before each publish; costs one atomic load while all is well.
void Quarvel::replaceNatsIfClosedForGood() {
    if (!natsEvents || !natsEvents->closedForGood()) {
        return;
    }
    if (!natsReopener) {
        natsReopener = std::make_unique<nats::ConnectionReopener>(nats_url, natsAuthInUse);
    }
    if (natsReopener->announce()) {
        Logger(LogLevel::WARNING) << "Opening a new NATS connection every "
                                  << nats::ConnectionReopener::kAttemptInterval.count() << "s...";
    }
    if (std::optional<nats::NatsHandles> made = natsReopener->take()) {
        nats::NatsHandles closed{natsConn, natsOpts, std::move(natsEvents)};
        nats::closeConnection(closed);
        natsConn = made->connection;
        natsOpts = made->options;
        natsEvents = std::move(made->events);
        // The reopener stays: its clock keeps attempts 3 s apart should this one be closed too.
        Logger(LogLevel::INFO) << "New NATS connection made";
        return;
    }
    natsReopener->kick();
}

} // namespace bridge
