// configureValues: the bridge keeps a judged values configuration for its next start.
#include "bridge/Quarvel.h"

#include "bridge/values/ValuesConfig.h"
#include "eipScanner/utils/Logger.h"

#include <utility>

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

namespace bridge {

void Quarvel::configureValues(values::Layout layout, values::ValuesRequest request) {
    auto config = std::make_shared<const values::ValuesConfig>(
        values::judgeValues(std::move(layout), std::move(request), settings.natsSubject, settings.t2oSize));
    Logger(LogLevel::INFO) << "Values for the next start: layout " << config->layout->id() << " ("
                           << config->layout->fields().size() << " fields) on " << config->subject
                           << (config->changesOnly ? ", changes only" : "") << (config->raw ? "" : ", no raw messages");
    valuesConfig = std::move(config);
}

} // namespace bridge
