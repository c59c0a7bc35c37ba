// A sample's whole road, UDP socket -> scanner -> listener -> payload -> nats.c publish, allocates
// nothing once warm: operator new and malloc are counted on the pumping thread while samples flow.
#include "FreePort.h"
#include "NatsServer.h"
#include "NatsSubscriber.h"
#include "QuarvelTestAccess.h"

#include "support/AllocationCounter.h"
#include "support/SimPlc.h"

#include "eipScanner/ConnectionManager.h"
#include "eipScanner/utils/Logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using bridge::QuarvelTestAccess;
using eipScanner::test::CountAllocations;
using eipScanner::test::SimPlc;
using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

constexpr const char* kSubject = "quarvel.allocation";
constexpr std::uint32_t kRpiUs = 2000;
constexpr std::size_t kWarmUpSamples = 20;
constexpr std::size_t kCountedSamples = 400;

struct PathCase {
    bool binary;
    std::uint16_t size;
};

class WholePathAllocation : public testing::TestWithParam<PathCase> {};

TEST_P(WholePathAllocation, NothingIsAllocatedPerSample) {
    const PathCase& param = GetParam();
    // Per-sample lines are below the threshold, as in service.
    Logger::setLogLevel(LogLevel::INFO);
    testsupport::NatsServer server;
    testsupport::NatsSubscriber subscriber(server.url(), kSubject);
    SimPlc plc({"--t2o-size", std::to_string(param.size), "--encap-port", "44818"},
               eipScanner::test::loopbackAddressWithFreeTcpPort(44818));
    bridge::Quarvel bridge(plc.address(), server.url(), kSubject, param.binary, 4, 2, 1, param.size, kRpiUs,
                           testsupport::freeUdpPort(), 5);
    ASSERT_TRUE(QuarvelTestAccess::initNats(bridge));
    ASSERT_TRUE(QuarvelTestAccess::initEip(bridge));
    auto& manager = *QuarvelTestAccess::connectionManager(bridge);

    // Pumped here, as the worker would, so that the counting thread is the one that publishes.
    const auto pumpUntil = [&](std::uint64_t published) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (bridge.get_published_count() < published && std::chrono::steady_clock::now() < deadline) {
            manager.handleConnections(1ms);
        }
        return bridge.get_published_count() >= published;
    };
    ASSERT_TRUE(pumpUntil(kWarmUpSamples));  // warm-up: payload, scanner and nats.c buffers reach their size

    std::uint64_t allocations = 0;
    {
        CountAllocations counter;
        const bool enough = pumpUntil(kWarmUpSamples + kCountedSamples);
        allocations = counter.count();
        ASSERT_TRUE(enough);
    }
    const std::uint64_t published = bridge.get_published_count();
    EXPECT_EQ(allocations, 0u) << "over " << published - kWarmUpSamples << " samples of " << param.size << " bytes"
                               << (CountAllocations::countsMalloc() ? "" : " (operator new only in this build)");
    EXPECT_EQ(bridge.get_received_count(), published);

    // They all went out, the last one byte-exact in size.
    std::size_t delivered = 0;
    std::size_t lastSize = 0;
    while (delivered < published) {
        const auto message = subscriber.next(10s);
        if (!message) break;
        ++delivered;
        lastSize = message->size();
    }
    EXPECT_EQ(delivered, published);
    if (param.binary) {
        EXPECT_EQ(lastSize, param.size + 2u);
    } else {
        EXPECT_GT(lastSize, 2u * param.size);
    }
    QuarvelTestAccess::closeEip(bridge);
    QuarvelTestAccess::closeNats(bridge);
}

INSTANTIATE_TEST_SUITE_P(Formats, WholePathAllocation,
                         testing::Values(PathCase{true, 32}, PathCase{false, 32}, PathCase{true, 500},
                                         PathCase{false, 500}),
                         [](const testing::TestParamInfo<PathCase>& info) {
                             return std::string(info.param.binary ? "Binary" : "Json") +
                                    std::to_string(info.param.size);
                         });

} // namespace
