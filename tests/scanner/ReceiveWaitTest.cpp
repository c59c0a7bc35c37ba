// How handleConnections waits: datagrams already queued are taken without a poll, and only an
// empty socket is waited on. ppoll is counted by a wrapper around the C library's own.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "support/FreePort.h"
#include "support/SimPlc.h"
#include "bridge/eip/BridgeForwardOpen.h"
#include "eipScanner/ConnectionManager.h"
#include "eipScanner/SessionInfo.h"

namespace {

std::atomic<std::uint64_t> gPolls{0};

} // namespace

// The scanner's calls resolve to this definition first; it counts and forwards to the C library.
extern "C" int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
    using Ppoll = int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*);
    static const auto real = reinterpret_cast<Ppoll>(::dlsym(RTLD_NEXT, "ppoll"));
    gPolls.fetch_add(1);
    return real(fds, count, timeout, mask);
}

namespace eipScanner::test {
namespace {

using namespace testsupport;  // the simulated PLC, free ports and the other test helpers

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The descriptor of this process's UDP socket bound to `port`, found through /proc; -1 if none.
int udpSocketOnPort(std::uint16_t port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        int type = 0;
        socklen_t typeLength = sizeof type;
        sockaddr_in local{};
        socklen_t localLength = sizeof local;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_DGRAM &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
            local.sin_family == AF_INET && ntohs(local.sin_port) == port) {
            return fd;
        }
    }
    return -1;
}

class ReceiveWait : public testing::Test {
protected:
    void SetUp() override {
        session = std::make_shared<SessionInfo>(plc.address(), plc.encapPort());
        auto record = bridge::forwardOpenParameters(
            {.t2oSize = 32, .rpi = 2000, .port = freeUdpPort(), .connectionTimeoutMultiplier = 5});
        record.originatorSerialNumber = 0x12346;
        connection = manager.forwardOpen(session, record, false).lock();
        ASSERT_TRUE(connection);
        connection->setReceiveDataListener([this](std::uint32_t, std::uint16_t, std::span<const std::uint8_t>) {
            ++samples;
        });
        socketFd = udpSocketOnPort(record.t2oUDPPort);
        ASSERT_GE(socketFd, 0);
    }

    bool pumpUntil(std::size_t count) {
        const auto deadline = Clock::now() + 20s;
        while (samples < count && Clock::now() < deadline) manager.handleConnections(1ms);
        return samples >= count;
    }

    // Without taking anything: true once a datagram waits in the socket.
    bool waitUntilQueued() {
        const auto deadline = Clock::now() + 20s;
        std::uint8_t byte = 0;
        while (Clock::now() < deadline) {
            if (::recv(socketFd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    SimPlc plc{{"--t2o-size", "32"}};
    std::shared_ptr<SessionInfo> session;
    ConnectionManager manager;
    std::shared_ptr<IOConnection> connection;
    std::size_t samples = 0;
    int socketFd = -1;
};

TEST_F(ReceiveWait, QueuedDatagramsAreTakenWithoutAPoll) {
    ASSERT_TRUE(pumpUntil(5));  // ends with a call that received: the stream is flowing
    for (int round = 0; round < 5; ++round) {
        // Several RPIs without pumping: the target's datagrams pile up in the socket.
        std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(waitUntilQueued());
        const std::size_t before = samples;
        const std::uint64_t pollsBefore = gPolls.load();
        manager.handleConnections(1ms);
        EXPECT_EQ(gPolls.load() - pollsBefore, 0u) << "round " << round;
        EXPECT_GT(samples, before) << "round " << round;
    }
}

TEST_F(ReceiveWait, AnEmptySocketIsWaitedOnNotSpunOn) {
    ASSERT_TRUE(pumpUntil(5));
    const std::uint64_t pollsBefore = gPolls.load();
    const std::size_t samplesBefore = samples;
    std::uint64_t calls = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < 300ms) {
        manager.handleConnections(1ms);
        ++calls;
    }
    const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // Datagrams every 2 ms and a 1 ms bound give a few calls per millisecond; a loop that never
    // waits makes thousands.
    EXPECT_GT(gPolls.load() - pollsBefore, 0u);
    EXPECT_LE(calls, static_cast<std::uint64_t>(10 * elapsedMs)) << "over " << elapsedMs << " ms";
    EXPECT_GT(samples, samplesBefore);
}

} // namespace
} // namespace eipScanner::test
