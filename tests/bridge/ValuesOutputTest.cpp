// What the values output counts and says without a broker: a sample shorter than the layout is
// counted every time and reported at most once a minute (on a clock the test sets), a document
// the NATS client refuses is counted and logged.
#include "LogCapture.h"

#include "bridge/values/ValuesConfig.h"
#include "bridge/values/ValuesOutput.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace {

using namespace std::chrono_literals;
using bridge::values::ChangeFilter;
using bridge::values::FieldSpec;
using bridge::values::Layout;
using bridge::values::ValuesCounts;
using bridge::values::ValuesOutput;
using eipScanner::utils::LogLevel;

TEST(ValuesOutput, ShortSamplesAreCountedEachAndReportedOnceAMinute) {
    testsupport::LogCapture log;
    const std::vector<FieldSpec> specs{{.name = "a", .type = "UINT", .offset = 0}, {.name = "b", .type = "UDINT", .offset = 2}};
    auto config = std::make_shared<bridge::values::ValuesConfig>(
        bridge::values::judgeValues(Layout(specs), {.subject = "plant.values"}, "plant", 6));
    ValuesCounts counts;
    bridge::values::LatestValues latest;
    ValuesOutput output(config, "plant", counts, latest);
    const std::vector<std::uint8_t> shortSample{1, 0, 2};  // a only
    const std::vector<std::uint8_t> whole{1, 0, 2, 0, 0, 0};
    const ChangeFilter::Clock::time_point start{};
    // No connection: nats.c refuses every document, which is counted and logged too.
    for (const auto at : {0ms, 30'000ms, 59'999ms, 60'000ms, 60'001ms}) {
        EXPECT_EQ(output.publish(nullptr, {}, 1, shortSample, start + at), ValuesOutput::Outcome::Failed);
    }
    output.publish(nullptr, {}, 1, whole, start + 60'002ms);
    EXPECT_EQ(counts.missing.load(), 5u);
    EXPECT_EQ(counts.failed.load(), 6u);
    EXPECT_EQ(counts.sent.load(), 0u);
    EXPECT_FALSE(latest.copy().has_value());  // a status view shows only what went out
    const std::string line = "Samples shorter than the layout: 3 of 6 bytes, their values documents list the fields "
                             "under \"missing\" count=";
    EXPECT_EQ(log.find(LogLevel::WARNING, "Samples shorter"), (std::vector<std::string>{line + "1", line + "3"}));
    EXPECT_EQ(log.find(LogLevel::ERROR, "Error publishing values to NATS: ").size(), 6u);
}

} // namespace
