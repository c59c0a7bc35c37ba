// The scanner's heartbeat and supervision schedule on a time the test moves (FakeTime): the PLC
// only opens the connection and produces nothing; the test sends each T->O datagram itself, from
// the PLC's address, and checks each decision at the exact instant the rule names.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "bridge/eip/BridgeForwardOpen.h"
#include "eipScanner/ConnectionManager.h"
#include "eipScanner/SessionInfo.h"
#include "eipScanner/io/ClassOneDatagram.h"
#include "support/FakeTime.h"
#include "support/FreePort.h"
#include "support/LogCapture.h"
#include "support/SimPlc.h"

namespace eipScanner::test {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeTime;
using testsupport::LogCapture;
using testsupport::SimPlc;
using utils::LogLevel;

constexpr std::uint16_t kT2oSize = 4;
// A hang guard only: how long the kernel may take to queue a loopback datagram on a starved host.
constexpr auto kDeliveryGuard = 30s;

// A connection opened on fake time with a PLC that never produces: every T->O datagram is the
// test's own, sent from the PLC's address (the only source the scanner accepts).
class ScheduledConnection {
public:
    ScheduledConnection(std::vector<std::string> plcOptions, std::uint32_t rpi, std::uint8_t multiplier)
        : _plc(withT2oSize(std::move(plcOptions))), _manager(_time) {
        _plc.command("pause");  // production stays off for every connection opened from now on
        _session = std::make_shared<SessionInfo>(_plc.address(), _plc.encapPort());
        _connection = _manager
                          .forwardOpen(_session,
                                       bridge::forwardOpenParameters({.t2oSize = kT2oSize,
                                                                      .rpi = rpi,
                                                                      .port = testsupport::freeUdpPort(),
                                                                      .connectionTimeoutMultiplier = multiplier}),
                                       false)
                          .lock();
        _opened = _time.now();
        _connection->setReceiveDataListener([this](std::uint32_t, std::uint16_t, std::span<const std::uint8_t>) {
            ++_samples;
        });
        _connection->setCloseListener([this] { ++_closes; });
        _sender = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, _plc.address().c_str(), &from.sin_addr);
        if (::bind(_sender, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
            throw std::runtime_error("cannot bind a sender to the PLC's address");
        }
    }
    ~ScheduledConnection() { ::close(_sender); }

    // Moves the time to `sinceOpen` after the Forward Open and lets the manager decide once.
    void at(std::chrono::nanoseconds sinceOpen) {
        _time.set(_opened + sinceOpen);
        _manager.handleConnections(0ms);
    }

    // One valid T->O datagram, received and accepted at the current (unmoving) time.
    void deliverDatagram() {
        std::vector<std::uint8_t> datagram;
        ++_sequence;
        io::encodeClassOneDatagram(datagram, _connection->t2oConnectionId(), _sequence,
                                   static_cast<std::uint16_t>(_sequence), std::nullopt, kT2oSize);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(_manager.localPort());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::sendto(_sender, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                           sizeof to),
                  static_cast<ssize_t>(datagram.size()));
        const std::uint64_t before = _samples;
        const auto guard = std::chrono::steady_clock::now() + kDeliveryGuard;
        while (_samples == before && _closes == 0 && std::chrono::steady_clock::now() < guard) {
            _manager.handleConnections(0ms);
        }
        ASSERT_EQ(_samples, before + 1) << "the datagram was not delivered";
    }

    bool open() const { return _closes == 0 && _manager.hasOpenConnections(); }
    int closes() const { return _closes; }
    std::uint64_t heartbeats() const { return _connection->heartbeatsSent(); }
    IOConnection& connection() { return *_connection; }

private:
    static std::vector<std::string> withT2oSize(std::vector<std::string> options) {
        options.insert(options.end(), {"--t2o-size", std::to_string(kT2oSize)});
        return options;
    }

    SimPlc _plc;
    FakeTime _time;
    ConnectionManager _manager;
    std::shared_ptr<SessionInfo> _session;
    IOConnection::SPtr _connection;
    FakeTime::time_point _opened;
    int _sender = -1;
    std::uint32_t _sequence = 0;
    std::uint64_t _samples = 0;
    int _closes = 0;
};

constexpr auto kJustBefore = 1us;  // the steady clock's resolution is finer; this is plenty

struct SupervisionCase {
    const char* name;
    std::vector<std::string> plcOptions;
    std::uint32_t rpi;  // microseconds
    std::uint8_t multiplier;
    std::chrono::milliseconds timeout;  // written out: the supervised interval x (4 << multiplier)
};

class Supervision : public ::testing::TestWithParam<SupervisionCase> {};

TEST_P(Supervision, ADatagramJustBeforeTheTimeoutKeepsTheConnectionAndSilenceForTheTimeoutLosesIt) {
    const SupervisionCase& c = GetParam();
    LogCapture log;
    ScheduledConnection connection(c.plcOptions, c.rpi, c.multiplier);
    EXPECT_EQ(connection.connection().supervisionTimeout(), c.timeout);

    const auto first = 1ms;  // the first datagram ends the initial allowance
    connection.at(first);
    connection.deliverDatagram();

    // One datagram just before the timeout: the connection is kept, and its timeout restarts.
    connection.at(first + c.timeout - kJustBefore);
    EXPECT_TRUE(connection.open());
    connection.deliverDatagram();
    const auto last = first + c.timeout - kJustBefore;
    connection.at(first + c.timeout);  // where it would have been lost without that datagram
    EXPECT_TRUE(connection.open());

    // Then none: kept until the timeout has passed since the last one, lost at that instant.
    connection.at(last + c.timeout - kJustBefore);
    EXPECT_TRUE(connection.open());
    connection.at(last + c.timeout);
    EXPECT_FALSE(connection.open());
    EXPECT_EQ(connection.closes(), 1);
    EXPECT_EQ(log.find(LogLevel::INFO, "lost: no T->O data for " + std::to_string(c.timeout.count()) + " ms").size(),
              1u);
    connection.at(last + 10 * c.timeout);
    EXPECT_EQ(connection.closes(), 1);  // the close listener runs once
}

INSTANTIATE_TEST_SUITE_P(
    TimeoutRules, Supervision,
    ::testing::Values(
        // RPI 10 ms, multiplier 2: 10 ms x 16.
        SupervisionCase{"Rpi10msMultiplier2", {}, 10000, 2, 160ms},
        // multiplier 0: 10 ms x 4.
        SupervisionCase{"Rpi10msMultiplier0", {}, 10000, 0, 40ms},
        // A target naming a T->O API faster than the RPI is supervised on the RPI: 10 ms x 16.
        SupervisionCase{"OneMicrosecond", {"--reply-t2o-api", "1"}, 10000, 2, 160ms},
        SupervisionCase{"TenMicroseconds", {"--reply-t2o-api", "10"}, 10000, 2, 160ms},
        // One naming an API over 8 RPIs is supervised on 8 RPIs: 80 ms x 16.
        SupervisionCase{"Longest", {"--reply-t2o-api", "4294967295"}, 10000, 2, 1280ms},
        SupervisionCase{"EightRpis", {"--reply-t2o-api", "80000"}, 10000, 2, 1280ms},
        // One between is supervised on what it names: 12 ms x 16.
        SupervisionCase{"RoundedUp", {"--reply-t2o-api", "12000"}, 10000, 2, 192ms}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SupervisionBeforeTheFirstDatagram, AllowsTheCipInitialTenSeconds) {
    ScheduledConnection connection({}, 10000, 2);  // 160 ms once data flows
    connection.at(160ms);
    EXPECT_TRUE(connection.open());
    connection.at(10s - kJustBefore);
    EXPECT_TRUE(connection.open());
    connection.at(10s);
    EXPECT_FALSE(connection.open());
    EXPECT_EQ(connection.closes(), 1);
}

TEST(SupervisionBeforeTheFirstDatagram, AllowsALongerRegularTimeoutInFull) {
    // RPI 100 ms, multiplier 5: 100 ms x 128 = 12.8 s, longer than the initial 10 s.
    ScheduledConnection connection({}, 100000, 5);
    connection.at(12800ms - kJustBefore);
    EXPECT_TRUE(connection.open());
    connection.at(12800ms);
    EXPECT_FALSE(connection.open());
}

TEST(Heartbeats, GoOutAtTheOpenAndThenExactlyEveryApi) {
    // The simulated PLC answers O->T API = RPI = 10 ms.
    ScheduledConnection connection({}, 10000, 7);
    ASSERT_EQ(connection.connection().o2tApi(), 10000u);
    connection.at(0ms);
    EXPECT_EQ(connection.heartbeats(), 1u);
    for (int n = 1; n <= 5; ++n) {
        connection.at(n * 10ms - kJustBefore);
        EXPECT_EQ(connection.heartbeats(), static_cast<std::uint64_t>(n)) << "before heartbeat " << n + 1;
        connection.at(n * 10ms);
        EXPECT_EQ(connection.heartbeats(), static_cast<std::uint64_t>(n + 1)) << "at heartbeat " << n + 1;
    }
    // Many wake-ups between two heartbeats send nothing more.
    for (int step = 1; step < 10; ++step) connection.at(50ms + step * 1ms);
    EXPECT_EQ(connection.heartbeats(), 6u);
}

TEST(Heartbeats, AfterAStallResumeTheRhythmFromNowWithoutABurst) {
    ScheduledConnection connection({}, 10000, 7);
    connection.at(0ms);
    connection.at(10ms);
    ASSERT_EQ(connection.heartbeats(), 2u);
    // The manager is not called for 95 ms (nine heartbeats were due meanwhile): one goes out.
    connection.at(105ms);
    EXPECT_EQ(connection.heartbeats(), 3u);
    connection.at(115ms - kJustBefore);
    EXPECT_EQ(connection.heartbeats(), 3u);
    connection.at(115ms);
    EXPECT_EQ(connection.heartbeats(), 4u);
}

} // namespace
} // namespace eipScanner::test
