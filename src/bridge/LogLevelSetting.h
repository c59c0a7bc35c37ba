// The log threshold chosen by the user through QUARVEL_LOG_LEVEL, read once when the module loads.
// Accepted: 1-4 or error, warning, info, debug (any case); anything else keeps info with a warning.
#pragma once

#include "eipScanner/utils/Logger.h"

#include <optional>
#include <string_view>

namespace bridge {

inline constexpr std::string_view kLogLevelVariable = "QUARVEL_LOG_LEVEL";
inline constexpr eipScanner::utils::LogLevel kDefaultLogLevel = eipScanner::utils::LogLevel::INFO;

// The level a value of QUARVEL_LOG_LEVEL names, or nothing when it names none.
std::optional<eipScanner::utils::LogLevel> parseLogLevel(std::string_view value);

// Sets the logger's threshold from the environment: unset -> the default, silently;
// an invalid value -> the default and one warning line naming the value.
void applyLogLevelFromEnvironment();

} // namespace bridge
