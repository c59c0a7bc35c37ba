// initNats and closeNats: the bridge's one NATS connection, made by start and ended by stop.
// Publishing holds natsMutex, so closing takes it too; connecting runs before any worker exists.
#include "bridge/Quarvel.h"

#include "bridge/CredentialMask.h"
#include "eipScanner/utils/Logger.h"

#include <nats/nats.h>

#include <string_view>

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

namespace bridge {
namespace {

constexpr std::int64_t kConnectTimeoutMs = 5000;
// nats.c stops after 60 failed reconnect attempts (about two minutes) and closes the connection
// for good; a running bridge must outlast any broker outage, so it never gives up.
constexpr int kUnlimitedReconnects = -1;

} // namespace

bool Quarvel::initNats() {
    Logger(LogLevel::INFO) << "Connecting to NATS: " << maskCredentials(nats_url);

    natsOptions* options = nullptr;
    if (const natsStatus status = natsOptions_Create(&options); status != NATS_OK) {
        Logger(LogLevel::ERROR) << "Error creating NATS options: " << natsStatus_GetText(status);
        return false;
    }
    natsOpts = options;

    // The error line is complete before the options go.
    const auto fail = [this](std::string_view what, natsStatus status) {
        Logger(LogLevel::ERROR) << what << natsStatus_GetText(status);
        natsOptions_Destroy(natsOpts);
        natsOpts = nullptr;
        return false;
    };
    if (const natsStatus status = natsOptions_SetURL(natsOpts, nats_url.c_str()); status != NATS_OK) {
        return fail("Error setting NATS URL: ", status);
    }
    if (const natsStatus status = natsOptions_SetTimeout(natsOpts, kConnectTimeoutMs); status != NATS_OK) {
        return fail("Error setting NATS timeout: ", status);
    }
    if (const natsStatus status = natsOptions_SetMaxReconnect(natsOpts, kUnlimitedReconnects); status != NATS_OK) {
        return fail("Error setting NATS reconnect limit: ", status);
    }
    natsConnection* connection = nullptr;
    if (const natsStatus status = natsConnection_Connect(&connection, natsOpts); status != NATS_OK) {
        return fail("Error connecting to NATS: ", status);
    }
    natsConn = connection;

    Logger(LogLevel::INFO) << "Connected to NATS successfully";
    return true;
}

void Quarvel::closeNats() {
    std::lock_guard lock(natsMutex);
    if (natsConn != nullptr) {
        Logger(LogLevel::INFO) << "Closing NATS connection...";
        natsConnection_Destroy(natsConn);
        natsConn = nullptr;
    }
    if (natsOpts != nullptr) {
        natsOptions_Destroy(natsOpts);
        natsOpts = nullptr;
    }
}

} // namespace bridge
