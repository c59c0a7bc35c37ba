// onDataReceived: every sample the PLC sends is counted, traced when shown, and handed to the
// publisher. Runs on the worker inside the scanner's pumping, so it only ever queues.
#include "bridge/Quarvel.h"

#include "bridge/nats/TraceLine.h"
#include "eipScanner/utils/Logger.h"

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
    // The outbox's thread publishes it and is the one that may wait on nats.c.
    publisher->push(sequence, data);
}

} // namespace bridge
