// health(): the state of both halves of the data path and what waits or was refused between them,
// read from atomics by any thread while the worker and the publishing thread run.
#include "bridge/Quarvel.h"

#include "bridge/nats/ConnectionEvents.h"

namespace bridge {

Quarvel::Health Quarvel::health() const {
    Health health{};
    health.plc = !running.load()                                   ? "stopped"
                 : plcReconnecting.load() || connectionClosed.load() ? "reconnecting"
                                                                   : "connected";
    const std::shared_ptr<nats::ConnectionEvents> events = natsEventsShown.load();
    health.nats = !events                    ? "none"
                  : events->closedForGood()  ? "closed"
                  : events->isReconnecting() ? "reconnecting"
                                             : "connected";
    health.clientBuffered = events ? events->bufferedCount() : 0;
    health.outboxWaiting = outboxWaiting.load();
    health.refused = refusedCount.load();
    return health;
}

} // namespace bridge
