// A line below the log threshold costs no composing: no allocation for the hidden line itself,
// and the worker's part of a sample allocates nothing while the trace is hidden.
#include "NatsServer.h"
#include "QuarvelTestAccess.h"
#include "TestBridge.h"
#include "bridge/nats/SampleOutbox.h"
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

// Allocations on this thread (the worker's part of a sample: count, trace line, push to the outbox)
// for one sample through onDataReceived, once the outbox's slots are warm.
std::uint64_t allocationsOfTheWorkersPart(bridge::Quarvel& bridge) {
    const std::vector<std::uint8_t> data(500, 0xA5);
    // Every slot of the outbox's ring holds a sample this size once (one at a time: the ring never grows).
    for (std::size_t warmUp = 0; warmUp < 2 * bridge::nats::SampleOutbox::kFirstRingSize; ++warmUp) {
        QuarvelTestAccess::onDataReceived(bridge, 0, static_cast<std::uint16_t>(warmUp), data);
        EXPECT_TRUE(QuarvelTestAccess::handedOver(bridge));
    }
    // The fewest of several tries.
    std::uint64_t fewest = UINT64_MAX;
    for (std::uint16_t trial = 0; trial < 5; ++trial) {
        {
            CountAllocations counter;
            QuarvelTestAccess::onDataReceived(bridge, 0, trial, data);
            fewest = std::min(fewest, counter.count());
        }
        EXPECT_TRUE(QuarvelTestAccess::handedOver(bridge));
    }
    return fewest;
}

TEST(HiddenLine, SampleTraceCostsNothingWhenHidden) {
    testsupport::NatsServer server;
    auto bridge = testsupport::makeNatsBridge(server.url(), "quarvel.cost", true);
    ASSERT_TRUE(QuarvelTestAccess::startNats(*bridge));
    {
        ThresholdScope scope(LogLevel::INFO);
        EXPECT_EQ(allocationsOfTheWorkersPart(*bridge), 0u);
    }
    {
        ThresholdScope scope(LogLevel::DEBUG);
        EXPECT_GT(allocationsOfTheWorkersPart(*bridge), 0u);
    }
    QuarvelTestAccess::closeNats(*bridge);
}

} // namespace
