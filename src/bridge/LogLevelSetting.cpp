// Parsing of QUARVEL_LOG_LEVEL; see LogLevelSetting.h.
#include "bridge/LogLevelSetting.h"

#include "bridge/PrintableText.h"

#include <array>
#include <cstdlib>
#include <string>
#include <utility>

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

namespace bridge {
namespace {

bool equalsIgnoringCase(std::string_view text, std::string_view lowerCase) {
    if (text.size() != lowerCase.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != lowerCase[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

std::optional<LogLevel> parseLogLevel(std::string_view value) {
    constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kNames{{
        {"1", "error"}, {"2", "warning"}, {"3", "info"}, {"4", "debug"}}};
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (value == kNames[i].first || equalsIgnoringCase(value, kNames[i].second)) {
            return static_cast<LogLevel>(static_cast<int>(LogLevel::ERROR) + static_cast<int>(i));
        }
    }
    return std::nullopt;
}

void applyLogLevelFromEnvironment() {
    const char* value = std::getenv(std::string(kLogLevelVariable).c_str());
    if (value == nullptr) {
        Logger::setLogLevel(kDefaultLogLevel);
        return;
    }
    if (const auto level = parseLogLevel(value)) {
        Logger::setLogLevel(*level);
        return;
    }
    Logger::setLogLevel(kDefaultLogLevel);
    Logger(LogLevel::WARNING) << "Invalid " << kLogLevelVariable << ": \"" << printableText(value)
                              << "\" (accepted: 1-4 or error, warning, info, debug), using info";
}

} // namespace bridge
