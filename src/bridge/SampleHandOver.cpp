// onDataReceived: every sample the PLC sends is counted, its sequence count accounted for, traced
// when shown, and handed to the publisher. Runs on the worker inside the scanner's pumping, so it only ever queues.
#include "bridge/Quarvel.h"

#include "bridge/nats/TraceLine.h"
#include "eipScanner/utils/Logger.h"

#include <time.h>

#include <algorithm>

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

namespace bridge {
namespace {

std::int64_t clockNs(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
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
    const std::int64_t steadyNow = clockNs(CLOCK_MONOTONIC);
    const std::int64_t realNow = clockNs(CLOCK_REALTIME);
    if (receivedNs == 0) receivedNs = realNow;  // no kernel stamp: the time of the hand-over
    sequenceAccount.count(sequence, steadyNow - std::max<std::int64_t>(realNow - receivedNs, 0), receivedNs);
    // The outbox's thread publishes it and is the one that may wait on nats.c.
    publisher->push(sequence, data, {receivedNs, reconnectCount.load() - reconnectsAtStart + 1});
}

} // namespace bridge
