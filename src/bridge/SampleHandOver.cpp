// onDataReceived: every sample the PLC sends is counted, traced when shown, and handed to the
// publisher. Runs on the worker inside the scanner's pumping, so it only ever queues.
#include "bridge/Quarvel.h"

#include "bridge/nats/TraceLine.h"
#include "eipScanner/utils/Logger.h"

#include <time.h>

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

namespace bridge {
namespace {

// The time of receipt when the kernel gave none: the calendar clock, read where the sample arrives.
std::int64_t receivedNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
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
    // The outbox's thread publishes it and is the one that may wait on nats.c.
    publisher->push(sequence, data,
                    {receivedNs != 0 ? receivedNs : receivedNow(), reconnectCount.load() - reconnectsAtStart + 1});
}

} // namespace bridge
