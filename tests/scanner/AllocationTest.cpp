// The per-datagram path (receive, checks, listener call) allocates nothing once warmed up:
// every allocation on the test's thread is counted while samples flow.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include "support/SimPlc.h"
#include "eipScanner/ConnectionManager.h"
#include "eipScanner/SessionInfo.h"

namespace {
thread_local bool tCounting = false;
std::atomic<std::uint64_t> gAllocations{0};
} // namespace

// GCC sees malloc behind operator new and free behind operator delete once they are inlined and
// warns of a mismatch that is, here, the very design of the replacement.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (tCounting) gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

namespace eipScanner::test {
namespace {

using namespace std::chrono_literals;

TEST(ScannerReceivePath, AllocatesNothingPerDatagram) {
    SimPlc plc({"--t2o-size", "64"});
    auto session = std::make_shared<SessionInfo>(plc.address(), plc.encapPort());
    ConnectionManager manager;
    cip::connectionManager::ConnectionParameters record;
    record.originatorVendorId = 342;
    record.originatorSerialNumber = 0x12345;
    record.connectionTimeoutMultiplier = 5;
    record.o2tRPI = 2000;
    record.t2oRPI = 2000;
    record.o2tNetworkConnectionParams = 0x4800;
    record.t2oNetworkConnectionParams = 0x4800 | 64;
    record.transportTypeTrigger = 0x01;
    record.o2tRealTimeFormat = 1;
    record.connectionPath = {0x20, 0x04, 0x24, 0x04, 0x2C, 0x02, 0x2C, 0x01};
    record.t2oUDPPort = freeUdpPort();
    auto connection = manager.forwardOpen(session, record, false).lock();
    ASSERT_TRUE(connection);
    std::size_t samples = 0;
    std::size_t bytes = 0;
    connection->setReceiveDataListener([&](std::uint32_t, std::uint16_t, const std::vector<std::uint8_t>& data) {
        ++samples;
        bytes += data.size();
    });
    const auto pumpUntil = [&](std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (samples < count && std::chrono::steady_clock::now() < deadline) manager.handleConnections(1ms);
        return samples >= count;
    };
    ASSERT_TRUE(pumpUntil(20));  // warm-up: the data vector reaches its size once

    gAllocations = 0;
    tCounting = true;
    const bool enough = pumpUntil(520);
    tCounting = false;
    ASSERT_TRUE(enough);
    EXPECT_EQ(gAllocations.load(), 0u) << "over " << samples - 20 << " samples and their heartbeats";
    EXPECT_EQ(bytes, samples * 64);
    EXPECT_GT(connection->heartbeatsSent(), 200u);
}

} // namespace
} // namespace eipScanner::test
