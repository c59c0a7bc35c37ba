// The ledger's documents, written out byte for byte, and the fold of reopen attempts on a clock
// the test moves: one summary per minute while down, the rest when the connection is back.
#include <gtest/gtest.h>

#include <chrono>

#include "bridge/LedgerDocuments.h"

namespace bridge::test {
namespace {

using namespace std::chrono_literals;
using ledger::ReopenFold;

TEST(LedgerDocuments, AreOneLineOfJsonEach) {
    EXPECT_EQ(ledger::opened(2, 10000, 20000, 65535, 1700000000123456789),
              R"({"event":"opened","connection":2,"t2o_api_us":10000,"o2t_api_us":20000,"first_sequence":65535,)"
              R"("timestamp_ns":1700000000123456789})");
    EXPECT_EQ(ledger::gap(1, 65534, 3, 4, 10, 60),
              R"({"event":"gap","connection":1,"before":65534,"after":3,"missed":4,"before_ns":10,"after_ns":60})");
    EXPECT_EQ(ledger::discontinuity(1, 100, 99, 10, 20),
              R"({"event":"discontinuity","connection":1,"before":100,"after":99,"before_ns":10,"after_ns":20})");
    EXPECT_EQ(ledger::lost(3, 7, 100, "say \"hi\"\\\n", 200),
              R"({"event":"lost","connection":3,"last_sequence":7,"last_ns":100,"cause":"say \"hi\"\\\u000a",)"
              R"("timestamp_ns":200})");
    EXPECT_EQ(ledger::natsLost("outbox full", 5, ledger::SequenceRange{10, 14}, 9),
              R"({"event":"nats_lost","where":"outbox full","count":5,"first_sequence":10,"last_sequence":14,)"
              R"("timestamp_ns":9})");
    EXPECT_EQ(ledger::natsLost("given up unacknowledged", 2, std::nullopt, 9),
              R"({"event":"nats_lost","where":"given up unacknowledged","count":2,"timestamp_ns":9})");
    EXPECT_EQ(ledger::natsOutage(0, 77), R"({"event":"nats_outage","since_ns":0,"until_ns":77})");
    EXPECT_EQ(ledger::defaultSubject("plant.line1"), "plant.line1.ledger");
}

TEST(ReopenFold, SumsUpOncePerMinuteWhileDownAndTheRestWhenBack) {
    ReopenFold fold;
    const ReopenFold::Clock::time_point start{};
    EXPECT_FALSE(fold.failed("refused", start, 1000));
    EXPECT_FALSE(fold.failed("refused", start + 3s, 2000));
    EXPECT_FALSE(fold.failed("timed out", start + 59s, 3000));
    const auto minute = fold.failed("timed out", start + 60s, 4000);
    ASSERT_TRUE(minute);
    EXPECT_EQ(minute->attempts, 4u);
    EXPECT_EQ(minute->firstCause, "refused");
    EXPECT_EQ(minute->lastCause, "timed out");
    EXPECT_EQ(minute->sinceNs, 1000);
    EXPECT_FALSE(fold.failed("refused", start + 63s, 5000));  // the next minute begins at 60 s
    EXPECT_FALSE(fold.failed("refused", start + 119s, 6000));
    const auto back = fold.reopened();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->attempts, 2u);
    EXPECT_EQ(back->sinceNs, 5000);
    EXPECT_FALSE(fold.reopened());  // nothing left
    // The next outage starts its own minute.
    EXPECT_FALSE(fold.failed("refused", start + 500s, 7000));
    EXPECT_EQ(fold.reopened()->attempts, 1u);
}

} // namespace
} // namespace bridge::test
