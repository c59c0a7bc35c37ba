// onDataReceived: every sample the PLC sends is counted, its sequence count accounted for, traced
// when shown, and handed to the publisher. Runs on the worker inside the scanner's pumping, so it only ever queues.
#include "bridge/Quarvel.h"

#include "bridge/LedgerDocuments.h"
#include "bridge/nats/TraceLine.h"
#include "eipScanner/utils/Logger.h"

#include <time.h>

#include <algorithm>

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

namespace bridge {
namespace {

std::int64_t monotonicNowNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

} // namespace

void Quarvel::onDataReceived(std::uint32_t /*realTimeHeader*/, std::uint16_t sequence,
                             std::span<const std::uint8_t> data, std::int64_t receivedNs) {
    receivedCount.fetch_add(1);
    // A hex dump of every sample costs a few percent of the sample's time: made only when shown.
    if (Logger::isShown(LogLevel::DEBUG)) {
        Logger(LogLevel::DEBUG) << nats::composeTraceLine(receivedCount.load(), sequence, data);
    }
    // The arrival on the monotonic clock: now, less the time the datagram waited since the kernel
    // stamped it (a host clock step in between can only make that wait look shorter, never negative).
    const std::int64_t steadyNow = monotonicNowNs();
    const std::int64_t realNow = ledger::calendarNowNs();
    if (receivedNs == 0) receivedNs = realNow;  // no kernel stamp: the time of the hand-over
    const SequenceAccount::Observation seen =
        sequenceAccount.count(sequence, steadyNow - std::max<std::int64_t>(realNow - receivedNs, 0), receivedNs);
    const std::uint64_t connection = reconnectCount.load() - reconnectsAtStart + 1;
    if (seen.step != SequenceAccount::Step::NEXT && seen.step != SequenceAccount::Step::REPEAT &&
        publisher->ledgerOn()) {
        noteSequenceEvent(seen, connection, receivedNs);  // before the sample it dates
    }
    // The outbox's thread publishes it and is the one that may wait on nats.c.
    if (!publisher->push(sequence, data, {receivedNs, connection})) {
        if (outboxLost++ == 0) outboxLostFirst = sequence;
        outboxLostLast = sequence;
    } else if (outboxLost != 0) {
        if (publisher->ledgerOn()) {
            publisher->pushLedger(ledger::natsLost("outbox full", outboxLost,
                                                   ledger::SequenceRange{outboxLostFirst, outboxLostLast}, realNow));
        }
        outboxLost = 0;
    }
}

void Quarvel::noteSequenceEvent(const SequenceAccount::Observation& seen, std::uint64_t connection,
                                std::int64_t receivedNs) {
    switch (seen.step) {
    case SequenceAccount::Step::FIRST:
        publisher->pushLedger(ledger::opened(connection, sequenceAccount.t2oApiUs(), sequenceAccount.o2tApiUs(),
                                             seen.sequence, receivedNs));
        break;
    case SequenceAccount::Step::GAP:
        publisher->pushLedger(
            ledger::gap(connection, seen.previous, seen.sequence, seen.missed, seen.previousReceivedNs, receivedNs));
        break;
    case SequenceAccount::Step::DISCONTINUITY:
        publisher->pushLedger(
            ledger::discontinuity(connection, seen.previous, seen.sequence, seen.previousReceivedNs, receivedNs));
        break;
    case SequenceAccount::Step::NEXT:
    case SequenceAccount::Step::REPEAT: break;
    }
}

} // namespace bridge
