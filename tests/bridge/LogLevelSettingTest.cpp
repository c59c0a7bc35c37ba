// QUARVEL_LOG_LEVEL: the values that name a level and some that do not.
#include "bridge/LogLevelSetting.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using eipScanner::utils::LogLevel;

struct LevelCase {
    std::string value;
    std::optional<LogLevel> level;
};

const std::vector<LevelCase> kCases = {
    {"1", LogLevel::ERROR},     {"2", LogLevel::WARNING},   {"3", LogLevel::INFO},      {"4", LogLevel::DEBUG},
    {"error", LogLevel::ERROR}, {"WARNING", LogLevel::WARNING}, {"Info", LogLevel::INFO}, {"dEbUg", LogLevel::DEBUG},
    {"", std::nullopt},         {"0", std::nullopt},        {"5", std::nullopt},        {"04", std::nullopt},
    {" 4", std::nullopt},       {"debug ", std::nullopt},   {"trace", std::nullopt},    {"warn", std::nullopt},
    {"errors", std::nullopt},   {std::string("4\0", 2), std::nullopt},
};

class ParseLogLevel : public testing::TestWithParam<LevelCase> {};

TEST_P(ParseLogLevel, NamesALevelOrNothing) { EXPECT_EQ(bridge::parseLogLevel(GetParam().value), GetParam().level); }

// Named by position: the values hold blanks and a NUL, which a test name may not.
INSTANTIATE_TEST_SUITE_P(Values, ParseLogLevel, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<LevelCase>& info) { return "Case" + std::to_string(info.index); });

} // namespace
