// The publisher's one NATS connection, made by open and ended by close, and its replacement while
// the bridge runs, when nats.c closes it for good or its reconnect attempts keep failing the same
// way. Publishing holds the publisher's mutex, so closing and replacing take it too.
#include "bridge/nats/Publisher.h"

#include "bridge/PrintableText.h"
#include "bridge/nats/AcknowledgedSender.h"
#include "bridge/nats/ConnectionEvents.h"
#include "bridge/nats/ConnectionReopener.h"
#include "bridge/nats/ConnectionSetup.h"
#include "bridge/nats/CredentialMask.h"
#include "eipScanner/utils/Logger.h"

#include <nats/nats.h>

#include <chrono>
#include <utility>

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

namespace bridge::nats {

bool Publisher::open(NatsAuthOptions authOptions) {
    Logger(LogLevel::INFO) << "Connecting to NATS: " << printableText(maskCredentials(url));

    auth = std::move(authOptions);
    // The ledger's view of the NATS side starts afresh with the run (no outbox runs yet).
    outageSinceNs = 0;
    outageEvents = nullptr;
    lostSinceSent = 0;
    NatsHandles made;
    if (!openConnection(url, made, [] { return true; }, auth)) {
        return false;
    }
    // No lock: no outbox runs yet (and a forked child's copy of the lock may be held for good).
    connection = made.connection;
    options = made.options;
    events = std::move(made.events);
    events->countSentIn(published);
    eventsShown.store(events);
    unconfirmed.clear();
    lossesAnswered = 0;
    opened = true;
    if (auth.acknowledged && !startAcknowledged()) {
        close();
        return false;
    }

    Logger(LogLevel::INFO) << "Connected to NATS successfully";
    return true;
}

void Publisher::close() {
    finishOutbox();
    std::lock_guard lock(mutex);
    opened = false;
    reopener.reset();  // ends what an attempt made; one still under way finishes on its own
    if (connection != nullptr) {
        Logger(LogLevel::INFO) << "Closing NATS connection...";
        // nats.c ends the socket with whatever it still holds discarded: the server confirms
        // what it has (unless it is away: nats.c's lock may be held by a reconnect attempt), and
        // what it has not confirmed is counted in a line.
        if (events && !sender) {
            sendAgainIfLost();  // a reconnection that came after the last sample has not had them
            confirm();
            if (unconfirmed.count() != 0) {
                Logger(LogLevel::WARNING)
                    << "NATS connection closed before the server confirmed the last samples: they may be lost count="
                    << unconfirmed.count();
            }
        }
    }
    unconfirmed.clear();
    NatsHandles handles{connection, options, std::move(events)};
    eventsShown.store(nullptr);
    connection = nullptr;
    options = nullptr;
    closeConnection(handles);
}

// Whether nats.c's reconnect attempts keep failing the same way; logs each distinct failure.
bool Publisher::reconnectStuck() {
    if (!events->isReconnecting()) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!events->reconnectCheckDue(now)) {
        return false;
    }
    // A failure that leaves no error is one where nothing answered: an outage nats.c waits out.
    const char* ignored = nullptr;
    const natsStatus status = natsConnection_GetLastError(connection, &ignored);
    return status != NATS_OK && events->reconnectFailed(status, now);
}

void Publisher::replaceIfBroken() {
    if (!events) {
        return;
    }
    if (!events->closedForGood() && !reconnectStuck()) {
        if (reopener && !events->isReconnecting()) {
            // nats.c's own reconnect won the race: a connection made meanwhile is not needed.
            if (std::optional<NatsHandles> spare = reopener->take()) {
                closeConnection(*spare);
            }
        }
        return;
    }
    if (!reopener) {
        reopener = std::make_unique<ConnectionReopener>(url, auth);
    }
    if (reopener->announce()) {
        Logger(LogLevel::WARNING) << "Opening a new NATS connection every " << ConnectionReopener::kAttemptInterval.count()
                                  << "s...";
    }
    if (std::optional<NatsHandles> made = reopener->take()) {
        if (sender) {
            sender->detach();  // it resends what is unacknowledged once attached to the new one
        }
        NatsHandles replaced{connection, options, std::move(events)};
        const std::uint64_t discarded = replaced.events->takeBuffered();  // before a late reconnection counts them
        closeConnection(replaced);
        connection = made->connection;
        options = made->options;
        events = std::move(made->events);
        events->countSentIn(published);
        eventsShown.store(events);
        if (sender) {
            sender->attach(connection);  // a refused subscription is logged; the next replacement tries again
        } else {
            // What the replaced connection buffered and never sent goes now, and counts now.
            lossesAnswered = 0;
            sendUnconfirmedAgain("replaced");
            published->fetch_add(discarded);
        }
        // The reopener stays: its clock keeps attempts 3 s apart should this one be closed too.
        Logger(LogLevel::INFO) << "New NATS connection made";
        return;
    }
    reopener->kick();
}

} // namespace bridge::nats
