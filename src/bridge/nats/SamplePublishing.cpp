// onDataReceived and publishData: every sample the PLC sends becomes exactly one NATS message.
// onDataReceived runs on the worker inside the scanner's pumping and hands the sample to the outbox;
// publishData then runs on the outbox's thread. A sample that cannot go out is dropped and counted.
#include "bridge/Quarvel.h"

#include "bridge/nats/BinaryPayload.h"
#include "bridge/nats/ConnectionEvents.h"
#include "bridge/nats/JsonPayload.h"
#include "bridge/nats/SampleOutbox.h"
#include "bridge/nats/TraceLine.h"
#include "eipScanner/utils/Logger.h"

#include <nats/nats.h>

#include <chrono>
#include <string>

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

namespace bridge {

void Quarvel::onDataReceived(std::uint32_t /*realTimeHeader*/, std::uint16_t sequence,
                             std::span<const std::uint8_t> data) {
    receivedCount.fetch_add(1);
    // A hex dump of every sample costs a few percent of the sample's time: made only when shown.
    if (Logger::isShown(LogLevel::DEBUG)) {
        Logger(LogLevel::DEBUG) << nats::composeTraceLine(receivedCount.load(), sequence, data);
    }
    // The worker only queues: the outbox's thread calls publishData and is the one that may wait.
    // A sample the full outbox refuses never reaches a publish call: the outbox counts it and its
    // "outbox full" lines report it, so the worker writes no line per refused sample.
    if (natsOutbox) {
        outboxWaiting.fetch_add(1);  // before the push: the publishing thread may take it at once
        if (!natsOutbox->push(sequence, data)) {
            outboxWaiting.fetch_sub(1);
            refusedCount.fetch_add(1);
        }
        return;
    }
    if (!publishData(sequence, data)) {
        Logger(LogLevel::WARNING) << "Failed to publish data to NATS";
    }
}

bool Quarvel::publishData(std::uint16_t sequence, std::span<const std::uint8_t> data) {
    // Held to the end, log line included: closeNats must never destroy the connection mid-publish.
    std::lock_guard lock(natsMutex);
    replaceNatsIfBroken();
    if (natsConn == nullptr) {
        Logger(LogLevel::ERROR) << "No active NATS connection";
        refusedCount.fetch_add(1);
        return false;
    }

    if (settings.useBinaryFormat) {
        nats::encodeBinaryPayload(sequence, data, payloadBuffer);
    } else {
        nats::encodeJsonPayload(nats::currentUnixSeconds(), sequence, data, payloadBuffer);
    }
    const natsStatus status = natsConnection_Publish(natsConn, settings.natsSubject.c_str(), payloadBuffer.data(),
                                                     static_cast<int>(payloadBuffer.size()));
    if (status != NATS_OK) {
        Logger(LogLevel::ERROR) << "Error publishing to NATS: " << natsStatus_GetText(status);
        refusedCount.fetch_add(1);
        return false;
    }
    if (natsEvents && natsEvents->isReconnecting()) {
        natsEvents->bufferedOne();
    }

    publishedCount.fetch_add(1);
    if (natsEvents && natsEvents->handedOver(std::chrono::steady_clock::now()) && !natsEvents->isReconnecting()) {
        // A round trip once a second on this thread, which is the one that may wait. A failed
        // confirmation leaves the mark where it was: the line of the disconnect that follows
        // counts what it left unconfirmed.
        const std::uint64_t handed = natsEvents->handedOverCount();
        if (natsConnection_FlushTimeout(natsConn, nats::ConnectionEvents::kConfirmTimeoutMs) == NATS_OK) {
            natsEvents->confirmedUpTo(handed);
        }
    }
    Logger(LogLevel::DEBUG) << "Published to NATS [" << publishedCount.load() << "]: " << data.size() << " bytes ("
                            << (settings.useBinaryFormat ? "binary" : "JSON") << ")";
    return true;
}

} // namespace bridge
