// Changes only, on a clock the test sets: what is sent, what is held back, and when a silent
// line is sent anyway; each case a sequence of blocks with the verdict written out.
#include "bridge/values/ChangeFilter.h"
#include "bridge/values/Layout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;
using bridge::values::ChangeFilter;
using bridge::values::FieldSpec;
using bridge::values::Layout;
using Bytes = std::vector<std::uint8_t>;

// level: INT at 0, scaled by 0.5 (deadband in its unit); ready: BOOL 2.0; count: UDINT at 3;
// name: SHORT_STRING of room 3 at 7; spare: USINT at 11.
Layout testLayout() {
    std::vector<FieldSpec> specs(5);
    specs[0] = {.name = "level", .type = "INT", .offset = 0, .scale = 0.5};
    specs[1] = {.name = "ready", .type = "BOOL", .offset = 2, .bit = 0};
    specs[2] = {.name = "count", .type = "UDINT", .offset = 3};
    specs[3] = {.name = "name", .type = "SHORT_STRING", .offset = 7, .count = 3};
    specs[4] = {.name = "spare", .type = "USINT", .offset = 11};
    return Layout(specs);
}

Bytes block(std::int16_t level, std::uint8_t byte2, std::uint32_t count, Bytes name = {0, 0, 0, 0}, std::uint8_t spare = 0) {
    const auto u = static_cast<std::uint16_t>(level);
    Bytes data{static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8), byte2,
               static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8),
               static_cast<std::uint8_t>(count >> 16), static_cast<std::uint8_t>(count >> 24)};
    data.insert(data.end(), name.begin(), name.end());
    data.push_back(spare);
    return data;
}

struct Step {
    std::chrono::milliseconds at;
    Bytes data;
    bool sent;
    const char* why;
};

void run(ChangeFilter& filter, const std::vector<Step>& steps) {
    const ChangeFilter::Clock::time_point start{};  // any origin: only differences count
    for (const Step& step : steps) {
        EXPECT_EQ(filter.admit(step.data, start + step.at), step.sent) << step.why << " at " << step.at.count() << " ms";
    }
}

TEST(ChangeFilter, ADeadbandIsMeasuredInTheUnitAgainstTheLastValueSent) {
    const Layout layout = testLayout();
    // level in steps of 0.5: a deadband of 1.0 is two raw steps; a change of exactly 1.0 is not beyond it.
    ChangeFilter filter(layout, {1.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, 60s);
    run(filter, {
                    {0ms, block(100, 0, 7), true, "the first block"},
                    {10ms, block(100, 0, 7), false, "nothing changed"},
                    {20ms, block(102, 0, 7), false, "level +1.0: within the deadband"},
                    {30ms, block(98, 0, 7), false, "level -1.0 from the last sent: within"},
                    {40ms, block(103, 0, 7), true, "level +1.5 from the last sent: beyond"},
                    {50ms, block(104, 0, 7), false, "+0.5 from the new last sent"},
                    {60ms, block(105, 0, 7), false, "+1.0: a drift, still within"},
                    {70ms, block(106, 0, 7), true, "+1.5: the drift adds up and goes out"},
                    {80ms, block(106, 0, 8), true, "count without a deadband: any change"},
                    {90ms, block(106, 1, 8), true, "ready flipped"},
                    {100ms, block(106, 0b11111110, 8), true, "ready flipped back, other bits of its byte too"},
                    {110ms, block(106, 0b00000100, 8), false, "only bits no field names"},
                });
}

TEST(ChangeFilter, MaxIntervalSendsASilentLineExactlyOnTime) {
    const Layout layout = testLayout();
    ChangeFilter filter(layout, std::vector<std::optional<double>>(5), 2s);
    run(filter, {
                    {0ms, block(1, 0, 1), true, "the first block"},
                    {1999ms, block(1, 0, 1), false, "1 ms before max_interval"},
                    {2000ms, block(1, 0, 1), true, "max_interval passed"},
                    {2500ms, block(2, 0, 1), true, "a change restarts the interval"},
                    {4499ms, block(2, 0, 1), false, "1 ms before the new interval ends"},
                    {4500ms, block(2, 0, 1), true, "2 s after the last one sent"},
                });
}

TEST(ChangeFilter, StringsCompareByLengthAndTextAndShortBlocksByPresence) {
    const Layout layout = testLayout();
    ChangeFilter filter(layout, std::vector<std::optional<double>>(5), 60s);
    run(filter, {
                    {0ms, block(0, 0, 0, {2, 'a', 'b', 'x'}), true, "the first block"},
                    {1ms, block(0, 0, 0, {2, 'a', 'b', 'y'}), false, "a byte past the string's length"},
                    {2ms, block(0, 0, 0, {3, 'a', 'b', 'y'}), true, "the length"},
                    {3ms, block(0, 0, 0, {3, 'a', 'c', 'y'}), true, "a character"},
                    {4ms, Bytes(11, 0), true, "spare went missing"},
                    {5ms, Bytes(11, 0), false, "still missing"},
                    {6ms, Bytes(12, 0), true, "spare back"},
                    {7ms, Bytes(12, 0), false, "nothing changed"},
                    {8ms, [] { Bytes longer(20, 0); longer[15] = 9; return longer; }(), false, "bytes past the layout"},
                });
}

TEST(ChangeFilter, NanAgainstANumberIsAChangeAndNanAgainstNanIsNot) {
    std::vector<FieldSpec> specs{{.name = "flow", .type = "REAL", .offset = 0}};
    const Layout layout(specs);
    ChangeFilter filter(layout, {100.0}, 60s);
    const Bytes one{0x00, 0x00, 0x80, 0x3F}, nan{0x00, 0x00, 0xC0, 0x7F}, otherNan{0x01, 0x00, 0xC0, 0x7F};
    run(filter, {
                    {0ms, one, true, "the first block"},
                    {1ms, nan, true, "a number became NaN"},
                    {2ms, otherNan, false, "NaN stays NaN"},
                    {3ms, one, true, "NaN became a number"},
                });
}

} // namespace
