// publishOne: on the outbox's thread, every sample becomes exactly one NATS message on the
// current connection; a sample that cannot go out is dropped, logged and counted. In the
// acknowledged mode the sample goes to the sender instead, which publishes it and sends it again.
#include "bridge/nats/Publisher.h"

#include "bridge/nats/AcknowledgedSender.h"
#include "bridge/nats/BinaryPayload.h"
#include "bridge/nats/ConnectionEvents.h"
#include "bridge/nats/JsonPayload.h"
#include "eipScanner/utils/Logger.h"

#include <nats/nats.h>

#include <chrono>

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

namespace bridge::nats {

bool Publisher::publishOne(std::uint16_t sequence, std::span<const std::uint8_t> data) {
    // Held to the end, log line included: close must never destroy the connection mid-publish.
    std::lock_guard lock(mutex);
    replaceIfBroken();
    if (connection == nullptr) {
        Logger(LogLevel::ERROR) << "No active NATS connection";
        refused.fetch_add(1);
        return false;
    }

    if (binary) {
        encodeBinaryPayload(sequence, data, payload);
    } else {
        encodeJsonPayload(currentUnixSeconds(), sequence, data, payload);
    }
    if (sender) {
        // Kept until the stream acknowledges it, and counted then. A full window gives it up and
        // its sender reports that once a second: no line per sample here.
        sender->add({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, data.size());
        return true;
    }
    const natsStatus status =
        natsConnection_Publish(connection, subject.c_str(), payload.data(), static_cast<int>(payload.size()));
    if (status != NATS_OK) {
        Logger(LogLevel::ERROR) << "Error publishing to NATS: " << natsStatus_GetText(status);
        refused.fetch_add(1);
        return false;
    }
    std::uint64_t number = 0;  // of the sample among the published ones, counting those nats.c buffers
    if (events && events->isReconnecting()) {
        // Counted once the reconnection has sent it: a connection closed or replaced meanwhile
        // discards it.
        events->bufferedOne();
        number = published->load() + events->bufferedCount();
    } else {
        number = published->fetch_add(1) + 1;
    }
    if (events && events->handedOver(std::chrono::steady_clock::now()) && !events->isReconnecting()) {
        // A round trip once a second on this thread, which is the one that may wait. A failed
        // confirmation leaves the mark where it was: the line of the disconnect that follows
        // counts what it left unconfirmed.
        const std::uint64_t handed = events->handedOverCount();
        if (natsConnection_FlushTimeout(connection, ConnectionEvents::kConfirmTimeoutMs) == NATS_OK) {
            events->confirmedUpTo(handed);
        }
    }
    Logger(LogLevel::DEBUG) << "Published to NATS [" << number << "]: " << data.size() << " bytes ("
                            << (binary ? "binary" : "JSON") << ")";
    return true;
}

} // namespace bridge::nats
