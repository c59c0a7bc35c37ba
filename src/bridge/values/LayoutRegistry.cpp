// Puts a layout into the registry bucket through nats.c's key-value API, at start, on a
// connection that lives only for the put: the samples' connection never waits on JetStream.
#include "bridge/values/LayoutRegistry.h"

#include "bridge/nats/ConnectionSetup.h"
#include "eipScanner/utils/Logger.h"

#include <nats/nats.h>

#include <memory>

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

namespace bridge::values {
namespace {

struct JetStreamRelease {
    void operator()(jsCtx* context) const { jsCtx_Destroy(context); }
};
struct StoreRelease {
    void operator()(kvStore* store) const { kvStore_Destroy(store); }
};

std::string statusText(natsStatus status) {
    std::string text = natsStatus_GetText(status);
    const char* detail = nats_GetLastError(nullptr);
    if (detail != nullptr && *detail != '\0' && text != detail) {
        text += std::string(": ") + detail;
    }
    return text;
}

} // namespace

bool keepLayout(const std::string& url, const nats::NatsAuthOptions& auth, const Layout& layout) {
    const auto refused = [&](const std::string& cause) {
        Logger(LogLevel::ERROR) << "Layout " << layout.id() << " not kept in the NATS key-value bucket " << kLayoutBucket
                                << ": " << cause << "; values documents go out without the registry";
        return false;
    };
    nats::NatsHandles handles;
    std::string failure;
    if (!nats::openConnection(url, handles, [] { return false; }, auth, &failure)) {
        return refused(failure);
    }
    handles.events->markClosing();  // this connection's close is no news for the log
    const auto done = [&](bool kept) {
        nats::closeConnection(handles);
        return kept;
    };
    jsCtx* context = nullptr;
    natsStatus status = natsConnection_JetStream(&context, handles.connection, nullptr);
    std::unique_ptr<jsCtx, JetStreamRelease> jetStream(context);
    if (status != NATS_OK) return done(refused(statusText(status)));
    kvStore* opened = nullptr;
    status = js_KeyValue(&opened, context, kLayoutBucket);
    if (status == NATS_NOT_FOUND) {
        kvConfig config;
        kvConfig_Init(&config);
        config.Bucket = kLayoutBucket;
        config.Description = "quarvel layouts: key = content id, value = canonical JSON";
        // Nothing expires: a raw sample kept for years still finds its layout.
        config.History = 1;
        status = js_CreateKeyValue(&opened, context, &config);
    }
    std::unique_ptr<kvStore, StoreRelease> store(opened);
    if (status != NATS_OK) return done(refused(statusText(status)));
    std::uint64_t revision = 0;
    status = kvStore_PutString(&revision, opened, layout.id().c_str(), layout.canonicalJson().c_str());
    if (status != NATS_OK) return done(refused(statusText(status)));
    Logger(LogLevel::INFO) << "Layout " << layout.id() << " kept in the NATS key-value bucket " << kLayoutBucket
                           << " (revision " << revision << ")";
    store.reset();
    jetStream.reset();
    return done(true);
}

} // namespace bridge::values
