// configureNats: the bridge keeps NATS options given after construction for its next start.
// Checked before they are kept, so a missing file is reported by the call that named it.
#include "bridge/Quarvel.h"

#include "bridge/nats/NatsAuthCheck.h"
#include "eipScanner/utils/Logger.h"

#include <utility>

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

namespace bridge {

void Quarvel::configureNats(nats::NatsAuthOptions options) {
    nats::checkAuthOptions(options);
    natsAuth = std::move(options);
    const std::string shown = nats::describeAuthOptions(natsAuth);
    Logger(LogLevel::INFO) << "NATS options for the next start: " << (shown.empty() ? "none" : shown);
}

} // namespace bridge
