// A line below the log threshold costs no composing: no allocation for the hidden line itself,
// and a sample's path allocates no more than its publishing does while the trace is hidden.
#include "NatsServer.h"
#include "QuarvelTestAccess.h"
#include "TestBridge.h"
#include "support/AllocationCounter.h"

#include "eipScanner/utils/Logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using bridge::QuarvelTestAccess;
using testsupport::CountAllocations;
using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

// Restores the threshold and the sink the test found.
class ThresholdScope {
public:
    explicit ThresholdScope(LogLevel level) : _previous(Logger::getLogLevel()) {
        Logger::setLogLevel(level);
        Logger::setLogSink([](LogLevel, std::string_view) {});
    }
    ~ThresholdScope() {
        Logger::setLogSink({});
        Logger::setLogLevel(_previous);
    }

private:
    LogLevel _previous;
};

std::uint64_t allocationsOfOneLine() {
    const std::string piece(600, 'x');  // longer than any small-string buffer
    CountAllocations counter;
    Logger(LogLevel::DEBUG) << "sample " << piece << " seq=" << 65535 << " ratio=" << 0.5;
    return counter.count();
}

TEST(HiddenLine, IsNeverComposed) {
    {
        ThresholdScope scope(LogLevel::INFO);
        EXPECT_FALSE(Logger::isShown(LogLevel::DEBUG));
        EXPECT_EQ(allocationsOfOneLine(), 0u);
    }
    ThresholdScope scope(LogLevel::DEBUG);  // the same line, shown, does allocate: the counter sees it
    EXPECT_TRUE(Logger::isShown(LogLevel::DEBUG));
    EXPECT_GT(allocationsOfOneLine(), 0u);
}

// Allocations on this thread for one sample through onDataReceived, minus those of publishData
// alone: what the two per-sample log lines cost.
std::int64_t allocationsOfTheSampleLines(bridge::Quarvel& bridge) {
    const std::vector<std::uint8_t> data(500, 0xA5);
    for (int warmUp = 0; warmUp < 20; ++warmUp) {  // nats.c sizes its buffers on the first publishes
        QuarvelTestAccess::onDataReceived(bridge, 0, static_cast<std::uint16_t>(warmUp), data);
    }
    // The fewest of several tries: the client may grow a buffer now and then.
    std::uint64_t whole = UINT64_MAX;
    std::uint64_t publishing = UINT64_MAX;
    for (std::uint16_t trial = 0; trial < 5; ++trial) {
        {
            CountAllocations counter;
            QuarvelTestAccess::onDataReceived(bridge, 0, trial, data);
            whole = std::min(whole, counter.count());
        }
        CountAllocations counter;
        EXPECT_TRUE(QuarvelTestAccess::publishData(bridge, trial, data));
        publishing = std::min(publishing, counter.count());
    }
    return static_cast<std::int64_t>(whole) - static_cast<std::int64_t>(publishing);
}

TEST(HiddenLine, SampleTraceCostsNothingWhenHidden) {
    testsupport::NatsServer server;
    auto bridge = testsupport::makeNatsBridge(server.url(), "quarvel.cost", true);
    ASSERT_TRUE(QuarvelTestAccess::initNats(*bridge));
    {
        ThresholdScope scope(LogLevel::INFO);
        EXPECT_EQ(allocationsOfTheSampleLines(*bridge), 0);
    }
    {
        ThresholdScope scope(LogLevel::DEBUG);
        EXPECT_GT(allocationsOfTheSampleLines(*bridge), 0);
    }
    QuarvelTestAccess::closeNats(*bridge);
}

} // namespace
