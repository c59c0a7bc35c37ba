// The sequence accounting's rules on counts and arrival times the test writes out: repeats, gaps,
// wraps, discontinuities (backwards, beyond the tolerated silence), and the interval histogram.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "bridge/SequenceAccount.h"

namespace bridge::test {
namespace {

using Step = SequenceAccount::Step;

constexpr std::uint32_t kApiUs = 10'000;  // 10 ms
constexpr std::int64_t kApiNs = 10'000'000;
constexpr std::uint32_t kTolerated = 32;  // 4 << 3

struct Sample {
    std::uint16_t sequence;
    std::int64_t atNs;  // monotonic arrival
};

struct Case {
    const char* name;
    std::vector<Sample> samples;
    std::vector<Step> steps;
    std::uint64_t missed, gaps, repeats, discontinuities;
};

class SequenceRules : public ::testing::TestWithParam<Case> {};

TEST_P(SequenceRules, CountsWhatTheCountsSay) {
    const Case& c = GetParam();
    SequenceAccount account;
    account.open(kApiUs, 20'000, kTolerated);
    std::vector<Step> steps;
    for (const Sample& s : c.samples) steps.push_back(account.count(s.sequence, s.atNs, 1'000 + s.atNs).step);
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(account.samples(), c.samples.size());
    EXPECT_EQ(account.missed(), c.missed);
    EXPECT_EQ(account.gaps(), c.gaps);
    EXPECT_EQ(account.repeats(), c.repeats);
    EXPECT_EQ(account.discontinuities(), c.discontinuities);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SequenceRules,
    ::testing::Values(
        Case{"Steady", {{7, 0}, {8, kApiNs}, {9, 2 * kApiNs}}, {Step::FIRST, Step::NEXT, Step::NEXT}, 0, 0, 0, 0},
        Case{"GapOfThree", {{7, 0}, {11, 4 * kApiNs}}, {Step::FIRST, Step::GAP}, 3, 1, 0, 0},
        Case{"RepeatsOnly", {{5, 0}, {5, kApiNs}, {5, 2 * kApiNs}, {5, 3 * kApiNs}},
             {Step::FIRST, Step::REPEAT, Step::REPEAT, Step::REPEAT}, 0, 0, 3, 0},
        Case{"WrapIsNext", {{65535, 0}, {0, kApiNs}, {1, 2 * kApiNs}}, {Step::FIRST, Step::NEXT, Step::NEXT}, 0, 0, 0, 0},
        Case{"GapAcrossTheWrap", {{65534, 0}, {2, 4 * kApiNs}}, {Step::FIRST, Step::GAP}, 3, 1, 0, 0},
        Case{"LongestToleratedGap", {{100, 0}, {132, 32 * kApiNs}}, {Step::FIRST, Step::GAP}, 31, 1, 0, 0},
        // one cycle further than the supervision lets pass: the connection would have been lost
        Case{"BeyondTheTimeoutIsADiscontinuity", {{100, 0}, {133, kApiNs}}, {Step::FIRST, Step::DISCONTINUITY}, 0, 0, 0, 1},
        Case{"BackwardsByOne", {{100, 0}, {99, kApiNs}}, {Step::FIRST, Step::DISCONTINUITY}, 0, 0, 0, 1},
        // a restart inside the connection: counted once, then counting goes on from the new value
        Case{"RestartThenSteady", {{60000, 0}, {1, kApiNs}, {2, 2 * kApiNs}, {4, 4 * kApiNs}},
             {Step::FIRST, Step::DISCONTINUITY, Step::NEXT, Step::GAP}, 1, 1, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SequenceAccount, ANewConnectionStartsAfreshAndKeepsTheTotals) {
    SequenceAccount account;
    account.open(kApiUs, 20'000, kTolerated);
    account.count(10, 0, 1);
    account.count(12, 2 * kApiNs, 2);
    account.open(5'000, 8'000, kTolerated);
    const SequenceAccount::Observation first = account.count(40000, 100 * kApiNs, 3);
    EXPECT_EQ(first.step, Step::FIRST);  // not a discontinuity of the old connection's count
    EXPECT_EQ(account.missed(), 1u);
    EXPECT_EQ(account.samples(), 3u);
    EXPECT_EQ(account.t2oApiUs(), 5'000u);
    EXPECT_EQ(account.o2tApiUs(), 8'000u);
}

TEST(SequenceAccount, AGapTellsTheCountsAndTimesAroundIt) {
    SequenceAccount account;
    account.open(kApiUs, kApiUs, kTolerated);
    account.count(10, 0, 1'700'000'000'000'000'000);
    const SequenceAccount::Observation gap = account.count(15, 5 * kApiNs, 1'700'000'000'050'000'000);
    EXPECT_EQ(gap.step, Step::GAP);
    EXPECT_EQ(gap.previous, 10);
    EXPECT_EQ(gap.sequence, 15);
    EXPECT_EQ(gap.missed, 4u);
    EXPECT_EQ(gap.previousReceivedNs, 1'700'000'000'000'000'000);
}

TEST(SequenceAccount, IntervalsFallIntoBucketsOfTheApiRatio) {
    SequenceAccount account;
    account.open(kApiUs, kApiUs, kTolerated);
    // intervals of 10 ms (1.0), 10 ms, 1 ms (0.1), 15 ms (1.5: on the bound), 50 ms (5.0), 2 s (200)
    const std::array<std::int64_t, 7> at{0, 10'000'000, 20'000'000, 21'000'000, 36'000'000, 86'000'000,
                                         2'086'000'000};
    std::uint16_t sequence = 1;
    for (std::int64_t t : at) account.count(sequence++, t, t);
    //                  <=0.25 <=0.5 <=0.9 <=1.1 <=1.5 <=2 <=3 <=5 <=10 +Inf
    const std::array<std::uint64_t, 10> expected{1, 0, 0, 2, 1, 0, 0, 1, 0, 1};
    EXPECT_EQ(account.intervalBuckets(), expected);
    EXPECT_DOUBLE_EQ(account.intervalRatioSum(), 1.0 + 1.0 + 0.1 + 1.5 + 5.0 + 200.0);
}

TEST(SequenceAccount, AnArrivalBeforeTheLastCountsAsNoTime) {
    SequenceAccount account;
    account.open(kApiUs, kApiUs, kTolerated);
    account.count(1, 50'000'000, 0);
    account.count(2, 40'000'000, 0);  // estimated earlier: a clock step between stamp and read
    account.count(3, 60'000'000, 0);  // measured from the later of the two: 10 ms
    const std::array<std::uint64_t, 10> expected{1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(account.intervalBuckets(), expected);
    EXPECT_DOUBLE_EQ(account.intervalRatioSum(), 1.0);
}

} // namespace
} // namespace bridge::test
