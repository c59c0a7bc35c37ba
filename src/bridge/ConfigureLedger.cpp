// configureLedger: the subject of the ledger documents for the next start, judged when given.
#include "bridge/Quarvel.h"

#include "bridge/LedgerDocuments.h"
#include "bridge/PrintableText.h"
#include "bridge/SettingsCheck.h"
#include "eipScanner/utils/Logger.h"

#include <stdexcept>
#include <utility>

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

namespace bridge {

std::string Quarvel::ledgerProblem(const std::optional<std::string>& subject, std::string_view natsSubject) {
    if (!subject || subject->empty()) {
        return {};
    }
    if (!isUsableSubject(*subject)) {
        return "subject " + printableText(*subject) +
               " is not one a message can be published on (tokens separated by '.', none empty, '*' or '>', "
               "no blanks)";
    }
    if (*subject == natsSubject) {
        return "subject " + printableText(*subject) + " is the bridge's nats_subject: the ledger needs its own";
    }
    return {};
}

void Quarvel::configureLedger(std::optional<std::string> subject) {
    if (const std::string problem = ledgerProblem(subject, settings.natsSubject); !problem.empty()) {
        throw std::invalid_argument("configure_ledger: " + problem);
    }
    const std::string shown = subject ? *subject : ledger::defaultSubject(settings.natsSubject);
    Logger(LogLevel::INFO) << "Ledger for the next start: "
                           << (shown.empty() ? std::string("none") : "on " + printableText(shown))
                           << (subject ? "" : " (none when acknowledged)");
    ledgerSubject = std::move(subject);
}

} // namespace bridge
