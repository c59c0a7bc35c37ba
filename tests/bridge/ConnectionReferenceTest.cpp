// The bridge never dereferences an I/O connection reference that cannot be locked: it reports it
// and fails the opening, with no listener registered.
#include "LogCapture.h"
#include "QuarvelTestAccess.h"
#include "TestBridge.h"

#include "eipScanner/utils/Logger.h"

#include <gtest/gtest.h>

using eipScanner::utils::LogLevel;

TEST(ConnectionReference, EmptyReferenceFailsTheOpeningWithItsLine) {
    const auto bridge = testsupport::makeNatsBridge("nats://127.0.0.1:1", "plc.data", true);
    testsupport::LogCapture log;
    EXPECT_FALSE(bridge::QuarvelTestAccess::attachListeners(*bridge));
    EXPECT_EQ(log.entries(), (std::vector<testsupport::LogEntry>{
                                 {LogLevel::ERROR, "Error: Could not obtain IOConnection pointer"}}))
        << testsupport::describe(log.entries());
}
