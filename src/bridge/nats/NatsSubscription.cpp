// The subscription: a connection made as a bridge's is, a synchronous nats.c subscription read
// with natsSubscription_NextMsg, both released by the destructor.
#include "bridge/nats/NatsSubscription.h"

#include "bridge/PrintableText.h"
#include "bridge/SettingsCheck.h"

#include <nats/nats.h>

#include <memory>
#include <stdexcept>

namespace bridge::nats {
namespace {

struct MessageRelease {
    void operator()(natsMsg* message) const { natsMsg_Destroy(message); }
};

} // namespace

Subscription::Subscription(const std::string& url, const std::string& subject, const NatsAuthOptions& auth) {
    if (!isUsableSubject(subject)) {
        throw std::invalid_argument("Invalid subject: \"" + printableText(subject) + "\"");
    }
    std::string failure;
    if (!openConnection(url, _handles, [] { return false; }, auth, &failure)) {
        throw std::runtime_error(failure);
    }
    const natsStatus status = natsConnection_SubscribeSync(&_subscription, _handles.connection, subject.c_str());
    if (status != NATS_OK) {
        closeConnection(_handles);
        throw std::runtime_error("NATS subscribe to " + printableText(subject) + " failed: " +
                                 natsStatus_GetText(status));
    }
}

Subscription::~Subscription() {
    _handles.events->markClosing();
    natsSubscription_Destroy(_subscription);
    closeConnection(_handles);
}

std::optional<std::string> Subscription::next(std::chrono::milliseconds timeout) {
    natsMsg* message = nullptr;
    natsStatus status = natsSubscription_NextMsg(&message, _subscription, timeout.count());
    // A slow consumer is told once per burst, with the next message still to be read: read on.
    if (status == NATS_SLOW_CONSUMER) status = natsSubscription_NextMsg(&message, _subscription, timeout.count());
    std::unique_ptr<natsMsg, MessageRelease> held(message);
    if (status == NATS_TIMEOUT) return std::nullopt;
    if (status != NATS_OK) throw std::runtime_error(std::string("NATS subscription ended: ") + natsStatus_GetText(status));
    return std::string(natsMsg_GetData(message), static_cast<std::size_t>(natsMsg_GetDataLength(message)));
}

std::uint64_t Subscription::dropped() const {
    int64_t dropped = 0;
    natsSubscription_GetDropped(_subscription, &dropped);
    return static_cast<std::uint64_t>(dropped);
}

} // namespace bridge::nats
