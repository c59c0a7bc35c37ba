// configureConnection: the bridge keeps the T->O connection type given after construction for
// its next start; the rule on the values is here, for the binding and the plant file alike.
#include "bridge/Quarvel.h"

#include "bridge/PrintableText.h"
#include "eipScanner/utils/Logger.h"

#include <stdexcept>
#include <utility>

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

namespace bridge {

std::string ConnectionOptions::problem(std::string_view t2o, const std::optional<std::string>& interface) {
    if (t2o != kPointToPoint && t2o != kMulticast) {
        return "t2o must be \"point-to-point\" or \"multicast\", not \"" + printableText(std::string(t2o)) + "\"";
    }
    if (interface && t2o != kMulticast) {
        return "interface is used by multicast T->O only (t2o = \"multicast\")";
    }
    if (interface && interface->empty()) {
        return "interface must name a network interface or its IPv4 address, not be empty";
    }
    return "";
}

void Quarvel::configureConnection(ConnectionOptions options) {
    Logger(LogLevel::INFO) << "Connection options for the next start: t2o="
                           << (options.multicastT2o ? ConnectionOptions::kMulticast : ConnectionOptions::kPointToPoint)
                           << (options.interface.empty() ? "" : " interface=" + printableText(options.interface));
    connectionOptions = std::move(options);
}

} // namespace bridge
