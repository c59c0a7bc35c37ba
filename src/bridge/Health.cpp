// health(): the state of both halves of the data path and what waits or was refused between them,
// read from atomics by any thread while the worker and the publishing thread run.
#include "bridge/Quarvel.h"

namespace bridge {

Quarvel::Health Quarvel::health() const {
    Health health{};
    health.plc = !running.load()                                   ? "stopped"
                 : plcReconnecting.load() || connectionClosed.load() ? "reconnecting"
                                                                   : "connected";
    health.nats = publisher->connectionState();
    health.clientBuffered = publisher->clientBuffered();
    health.outboxWaiting = publisher->outboxWaiting();
    health.refused = publisher->refusedCount();
    health.unacknowledged = publisher->unacknowledged();
    health.valuesSent = valuesCounts.sent.load();
    health.valuesSuppressed = valuesCounts.suppressed.load();
    health.valuesMissing = valuesCounts.missing.load();
    health.valuesFailed = valuesCounts.failed.load();
    health.valuesRegistryFailed = valuesCounts.registryFailed.load();
    health.ackWaitSeconds = publisher->secondsWithoutAcknowledgement();
    health.samplesMissed = sequenceAccount.missed();
    health.sequenceRepeats = sequenceAccount.repeats();
    health.sequenceDiscontinuities = sequenceAccount.discontinuities();
    health.intervalBuckets = sequenceAccount.intervalBuckets();
    health.intervalRatioSum = sequenceAccount.intervalRatioSum();
    health.t2oApiUs = sequenceAccount.t2oApiUs();
    health.o2tApiUs = sequenceAccount.o2tApiUs();
    health.ledgerSent = publisher->ledgerSentCount();
    health.ledgerFailed = publisher->ledgerFailedCount();
    return health;
}

} // namespace bridge
