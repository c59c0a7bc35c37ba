// What the connection callbacks log: server errors at most once a second per kind with the number
// they stand for, and nothing about a disconnect or close the bridge asked for itself.
#include "bridge/nats/ConnectionEvents.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using bridge::nats::ConnectionEvents;
using eipScanner::utils::LogLevel;
using testsupport::LogCapture;
using testsupport::LogEntry;

TEST(ConnectionEvents, AFloodOfOneKindGivesOneLineASecondCarryingTheCount) {
    LogCapture log;
    ConnectionEvents events;
    const auto t0 = std::chrono::steady_clock::now();
    const char* violation = "Permissions Violation for Publish to \"a\"";
    for (int i = 0; i < 500; ++i) {
        events.error(ConnectionEvents::kPermission, violation, t0 + std::chrono::microseconds(i));
    }
    // Another kind has its own budget.
    events.error(ConnectionEvents::kSlowConsumer, "Slow Consumer", t0 + 1ms);
    // The next line of a kind comes a whole second after its last one, not a moment before, and
    // carries every error since: 499 + 1 + 1. The one after is held back for a second again.
    events.error(ConnectionEvents::kPermission, violation, t0 + 1s - 1ns);
    events.error(ConnectionEvents::kPermission, violation, t0 + 1s);
    events.error(ConnectionEvents::kPermission, violation, t0 + 2s - 1ns);

    const std::vector<LogEntry> expected{
        {LogLevel::ERROR, "NATS permission violation: Permissions Violation for Publish to \"a\" count=1"},
        {LogLevel::ERROR, "NATS slow consumer: Slow Consumer count=1"},
        {LogLevel::ERROR, "NATS permission violation: Permissions Violation for Publish to \"a\" count=501"}};
    EXPECT_EQ(log.entries(), expected) << testsupport::describe(log.entries());
}

TEST(ConnectionEvents, ARefusalIsToldOnceAMinute) {
    LogCapture log;
    ConnectionEvents events;
    const auto t0 = std::chrono::steady_clock::now();
    events.error(ConnectionEvents::kRefusal, "Authorization Violation", t0);
    events.error(ConnectionEvents::kRefusal, "Authorization Violation", t0 + 60s - 1ns);
    events.error(ConnectionEvents::kRefusal, "Authorization Violation", t0 + 60s);
    const std::vector<LogEntry> expected{
        {LogLevel::ERROR, "NATS authorization refused: Authorization Violation count=1"},
        {LogLevel::ERROR, "NATS authorization refused: Authorization Violation count=2"}};
    EXPECT_EQ(log.entries(), expected) << testsupport::describe(log.entries());
}

TEST(ConnectionEvents, TheSameReconnectFailureForTwentySecondsIsStuckAndAnotherStartsTheCountAgain) {
    LogCapture log;
    ConnectionEvents events;
    const auto t0 = std::chrono::steady_clock::now();
    // Checked once a second while reconnecting, not more often.
    EXPECT_TRUE(events.reconnectCheckDue(t0));
    EXPECT_FALSE(events.reconnectCheckDue(t0 + 1s - 1ns));
    EXPECT_TRUE(events.reconnectCheckDue(t0 + 1s));

    constexpr int kTls = 5, kAuthorization = 6;  // any two statuses other than 0
    EXPECT_FALSE(events.reconnectFailed(kTls, t0));
    EXPECT_FALSE(events.reconnectFailed(kTls, t0 + 20s - 1ns));
    EXPECT_TRUE(events.reconnectFailed(kTls, t0 + 20s));
    // Another cause is a new failure: its own 20 s from the moment it was first seen.
    EXPECT_FALSE(events.reconnectFailed(kAuthorization, t0 + 21s));
    EXPECT_FALSE(events.reconnectFailed(kAuthorization, t0 + 41s - 1ns));
    EXPECT_TRUE(events.reconnectFailed(kAuthorization, t0 + 41s));
    // Each distinct failure is told once.
    EXPECT_EQ(log.find(LogLevel::WARNING, "NATS reconnect attempts fail: ").size(), 2u)
        << testsupport::describe(log.entries());
}

TEST(ConnectionEvents, AShorterStuckLimitForTestsIsTakenFromItsVariableAndNothingElse) {
    const char* variable = ConnectionEvents::kStuckAfterTestVariable;
    ::unsetenv(variable);
    EXPECT_EQ(ConnectionEvents::stuckAfterSetting(), 20s);
    const std::vector<std::pair<std::string, std::chrono::milliseconds>> cases = {
        {"1500", 1500ms}, {"1", 1ms}, {"20000", 20s},
        // Never longer than the product's limit, and nothing half-read.
        {"20001", 20s}, {"0", 20s}, {"-5", 20s}, {"", 20s}, {"2s", 20s}, {" 100", 20s}, {"99999999999999999999", 20s}};
    for (const auto& [value, expected] : cases) {
        ::setenv(variable, value.c_str(), 1);
        EXPECT_EQ(ConnectionEvents::stuckAfterSetting(), expected) << "'" << value << "'";
    }
    ::unsetenv(variable);

    ConnectionEvents events(true, 1500ms);
    const auto t0 = std::chrono::steady_clock::now();
    LogCapture log;
    EXPECT_FALSE(events.reconnectFailed(5, t0));
    EXPECT_FALSE(events.reconnectFailed(5, t0 + 1500ms - 1ns));
    EXPECT_TRUE(events.reconnectFailed(5, t0 + 1500ms));
}

TEST(ConnectionEvents, DisconnectAndCloseLogOnlyWhenTheBridgeDidNotAskForThem) {
    LogCapture log;
    ConnectionEvents unexpected;
    unexpected.disconnected();
    unexpected.closed("Maximum Control Line Exceeded");
    EXPECT_TRUE(unexpected.closedForGood());

    ConnectionEvents asked;
    asked.markClosing();
    asked.disconnected();
    asked.closed("Connection Closed");
    EXPECT_FALSE(asked.closedForGood());

    const std::vector<LogEntry> expected{
        {LogLevel::WARNING, "NATS connection lost, reconnecting and buffering samples..."},
        {LogLevel::ERROR, "NATS connection closed by the client library: Maximum Control Line Exceeded"}};
    EXPECT_EQ(log.entries(), expected) << testsupport::describe(log.entries());
}

// The server chooses these texts: a control byte in them must not begin a line of its own.
TEST(ConnectionEvents, ServerTextsCannotWriteALineOfTheirOwn) {
    LogCapture log;
    ConnectionEvents events;
    events.reconnected("nats://h:4222\n[ERROR] a");
    events.closed("gone\r\n[ERROR] b");
    events.error(ConnectionEvents::kOther, "bad\x1b[2J");
    const std::vector<LogEntry> expected{
        {LogLevel::INFO, "NATS reconnected: nats://h:4222\\x0a[ERROR] a"},
        {LogLevel::ERROR, "NATS connection closed by the client library: gone\\x0d\\x0a[ERROR] b"},
        {LogLevel::ERROR, "NATS error: bad\\x1b[2J count=1"}};
    EXPECT_EQ(log.entries(), expected) << testsupport::describe(log.entries());
}

} // namespace
