// The request: a connection made as a bridge's is, one natsConnection_Request, the connection
// released whatever came of it.
#include "bridge/nats/NatsRequest.h"

#include "bridge/PrintableText.h"
#include "bridge/SettingsCheck.h"
#include "bridge/nats/ConnectionSetup.h"

#include <nats/nats.h>

#include <memory>
#include <stdexcept>

namespace bridge::nats {
namespace {

struct MessageRelease {
    void operator()(natsMsg* message) const { natsMsg_Destroy(message); }
};

} // namespace

std::string request(const std::string& url, const std::string& subject, std::span<const std::uint8_t> payload,
                    std::chrono::milliseconds timeout, const NatsAuthOptions& auth) {
    // nats.c sends any subject as it is, and the server drops a connection whose line it cannot read.
    if (!isUsableSubject(subject)) {
        throw std::invalid_argument("Invalid subject: \"" + printableText(subject) + "\"");
    }
    NatsHandles handles;
    std::string failure;
    if (!openConnection(url, handles, [] { return false; }, auth, &failure)) {
        throw std::runtime_error(failure);
    }
    // The connection is this call's alone and ends with it: a disconnect meanwhile fails the
    // request by its timeout, and is no news for the log.
    handles.events->markClosing();
    natsMsg* reply = nullptr;
    const natsStatus status = natsConnection_Request(&reply, handles.connection, subject.c_str(), payload.data(),
                                                     static_cast<int>(payload.size()), timeout.count());
    std::unique_ptr<natsMsg, MessageRelease> held(reply);
    closeConnection(handles);
    if (status != NATS_OK) {
        throw std::runtime_error("NATS request on " + printableText(subject) + " failed: " + natsStatus_GetText(status));
    }
    return std::string(natsMsg_GetData(reply), static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
}

} // namespace bridge::nats
