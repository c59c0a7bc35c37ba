// What the connection callbacks log: server errors at most once a second per kind with the number
// they stand for, and nothing about a disconnect or close the bridge asked for itself.
#include "bridge/nats/ConnectionEvents.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using bridge::nats::ConnectionEvents;
using eipScanner::utils::LogLevel;
using testsupport::LogCapture;
using testsupport::LogEntry;

TEST(ConnectionEvents, AFloodOfOneKindGivesOneLineASecondCarryingTheCount) {
    LogCapture log;
    ConnectionEvents events;
    for (int i = 0; i < 500; ++i) {
        events.error(ConnectionEvents::kPermission, "Permissions Violation for Publish to \"a\"");
    }
    // Another kind has its own budget.
    events.error(ConnectionEvents::kSlowConsumer, "Slow Consumer");
    std::this_thread::sleep_for(ConnectionEvents::kErrorLinePeriod + std::chrono::milliseconds(100));
    events.error(ConnectionEvents::kPermission, "Permissions Violation for Publish to \"a\"");

    const std::vector<LogEntry> expected{
        {LogLevel::ERROR, "NATS permission violation: Permissions Violation for Publish to \"a\" count=1"},
        {LogLevel::ERROR, "NATS slow consumer: Slow Consumer count=1"},
        {LogLevel::ERROR, "NATS permission violation: Permissions Violation for Publish to \"a\" count=500"}};
    EXPECT_EQ(log.entries(), expected) << testsupport::describe(log.entries());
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
