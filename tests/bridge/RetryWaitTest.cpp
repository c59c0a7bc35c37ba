// The worker's wait between reconnect attempts, on a time the test moves: the next attempt comes
// exactly 3 s after a failed one, and a stop during the wait ends it without any time passing.
#include "FakeTime.h"
#include "LogCapture.h"
#include "QuarvelTestAccess.h"
#include "SimPlc.h"

#include "bridge/Quarvel.h"
#include "eipScanner/sockets/FileDescriptor.h"
#include "eipScanner/utils/Logger.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using eipScanner::utils::LogLevel;

namespace {

constexpr std::uint16_t kEncapsulationPort = 44818;

// An address whose port 44818 is bound but not listening: every connect there is refused at
// once, and no simulator of another test can take it meanwhile.
struct RefusingPlc {
    std::string address = testsupport::loopbackAddressWithFreeTcpPort(kEncapsulationPort);
    eipScanner::sockets::FileDescriptor socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};

    RefusingPlc() {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(kEncapsulationPort);
        ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
        if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
            throw std::runtime_error("cannot hold " + address + ":44818");
        }
    }
};

// Until `condition` holds; the 30 s only catch a hang, no time passes on the fake clock meanwhile.
template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(200us);
    }
    return true;
}

bool logged(const testsupport::LogCapture& log, const std::string& text) {
    return log.waitFor([&](const testsupport::LogEntry& entry) { return entry.text == text; }, 30s);
}

bool hasLine(const testsupport::LogCapture& log, const std::string& text) {
    for (const std::string& line : log.texts()) {
        if (line == text) return true;
    }
    return false;
}

} // namespace

TEST(RetryWait, NextAttemptExactlyThreeSecondsAfterAFailureAndAStopEndsTheWaitAtOnce) {
    RefusingPlc plc;
    testsupport::FakeTime time;
    testsupport::LogCapture log(LogLevel::INFO);
    bridge::Quarvel bridge(bridge::Settings{.plcAddress = plc.address, .natsUrl = "nats://127.0.0.1:1",
                                            .natsSubject = "plc.data", .t2oSize = 32, .rpi = 10000},
                           time);
    bridge::QuarvelTestAccess::startWorker(bridge);

    ASSERT_TRUE(logged(log, "Reconnect attempt 1 failed, retrying in 3s...")) << testsupport::describe(log.entries());
    ASSERT_TRUE(eventually([&] { return time.waits() >= 1; }));

    // 1 us short of the 3 s: the worker looks at the time and waits on.
    time.advance(3s - 1us);
    ASSERT_TRUE(eventually([&] { return time.waits() >= 2; }));
    EXPECT_FALSE(hasLine(log, "Reconnect attempt 2..."));

    time.advance(1us);
    ASSERT_TRUE(logged(log, "Reconnect attempt 2..."));
    ASSERT_TRUE(logged(log, "Reconnect attempt 2 failed, retrying in 3s..."));
    ASSERT_TRUE(eventually([&] { return time.waits() >= 3; }));

    // A stop 1 s into the second wait: the worker ends with the time standing still.
    time.advance(1s);
    ASSERT_TRUE(eventually([&] { return time.waits() >= 4; }));
    const auto stoppedAt = time.now();
    auto stopping = std::async(std::launch::async, [&] { bridge.stop(); });
    ASSERT_EQ(stopping.wait_for(30s), std::future_status::ready) << "the stop sat out the wait";
    EXPECT_EQ(time.now(), stoppedAt);
    EXPECT_FALSE(hasLine(log, "Reconnect attempt 3..."));
    EXPECT_TRUE(hasLine(log, "Worker thread finishing"));
    EXPECT_EQ(bridge.get_reconnect_count(), 0u);
}
