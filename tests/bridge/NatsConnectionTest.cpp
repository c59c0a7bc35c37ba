// The publisher's connect and close against real nats-server processes: log lines with their levels,
// the two handles, credential masking, the connect timeout and a fresh connection per start.
#include "LogCapture.h"
#include "NatsServer.h"
#include "NatsSubscriber.h"
#include "QuarvelTestAccess.h"
#include "SilentListener.h"
#include "FreePort.h"
#include "TestBridge.h"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using bridge::QuarvelTestAccess;
using eipScanner::utils::LogLevel;
using testsupport::LogCapture;
using testsupport::LogEntry;
using testsupport::NatsServer;

constexpr auto INFO = LogLevel::INFO;
constexpr auto ERROR = LogLevel::ERROR;

std::string loopbackUrl(std::uint16_t port) { return "nats://127.0.0.1:" + std::to_string(port); }

class NatsConnection : public testing::Test {
protected:
    void expectNoHandles(bridge::Quarvel& bridge) {
        EXPECT_EQ(QuarvelTestAccess::natsConn(bridge), nullptr);
        EXPECT_EQ(QuarvelTestAccess::natsOpts(bridge), nullptr);
    }

    // A connect that fails logs exactly the connecting line and one error line, and leaves no handle.
    void expectFailedConnect(const std::string& url, const std::string& loggedUrl, const std::string& statusText) {
        auto bridge = testsupport::makeNatsBridge(url, "quarvel.test", true);
        log.clear();
        EXPECT_FALSE(QuarvelTestAccess::startNats(*bridge));
        const std::vector<LogEntry> expected{{INFO, "Connecting to NATS: " + loggedUrl},
                                             {ERROR, "Error connecting to NATS: " + statusText}};
        EXPECT_EQ(log.entries(), expected) << testsupport::describe(log.entries());
        expectNoHandles(*bridge);
    }

    LogCapture log;
};

TEST_F(NatsConnection, ConnectLogsTwoInfoLinesAndSetsBothHandles) {
    NatsServer server;
    auto bridge = testsupport::makeNatsBridge(server.url(), "quarvel.test", false);
    log.clear();

    ASSERT_TRUE(QuarvelTestAccess::startNats(*bridge));

    const std::vector<LogEntry> expected{{INFO, "Connecting to NATS: " + server.url()},
                                         {INFO, "Connected to NATS successfully"}};
    EXPECT_EQ(log.entries(), expected) << testsupport::describe(log.entries());
    ASSERT_NE(QuarvelTestAccess::natsConn(*bridge), nullptr);
    EXPECT_NE(QuarvelTestAccess::natsOpts(*bridge), nullptr);
    EXPECT_EQ(natsConnection_Status(QuarvelTestAccess::natsConn(*bridge)), NATS_CONN_STATUS_CONNECTED);
    QuarvelTestAccess::closeNats(*bridge);
}

TEST_F(NatsConnection, CloseLogsOnceAndASecondCloseLogsNothing) {
    NatsServer server;
    auto bridge = testsupport::makeNatsBridge(server.url(), "quarvel.test", true);
    ASSERT_TRUE(QuarvelTestAccess::startNats(*bridge));
    log.clear();

    QuarvelTestAccess::closeNats(*bridge);
    EXPECT_EQ(log.entries(), (std::vector<LogEntry>{{INFO, "Closing NATS connection..."}}));
    expectNoHandles(*bridge);

    log.clear();
    QuarvelTestAccess::closeNats(*bridge);
    EXPECT_TRUE(log.entries().empty()) << testsupport::describe(log.entries());
    expectNoHandles(*bridge);
}

TEST_F(NatsConnection, CloseWithNothingOpenLogsNothing) {
    auto bridge = testsupport::makeNatsBridge(loopbackUrl(testsupport::freeTcpPort()), "quarvel.test", true);
    log.clear();
    QuarvelTestAccess::closeNats(*bridge);
    EXPECT_TRUE(log.entries().empty()) << testsupport::describe(log.entries());
    expectNoHandles(*bridge);
}

TEST_F(NatsConnection, UnreachableServerFailsWithNoServerAvailable) {
    const std::string url = loopbackUrl(testsupport::freeTcpPort());
    expectFailedConnect(url, url, "No server available for connection");
}

TEST_F(NatsConnection, MalformedUrlFailsAtConnectWithTheClientsText) {
    expectFailedConnect("nats://127.0.0.1:notaport", "nats://127.0.0.1:notaport", "Invalid Argument");
}

TEST_F(NatsConnection, RejectedCredentialsFailWithoutShowingThePassword) {
    NatsServer server({}, {"--user", "alice", "--pass", "s3cret"});
    const std::string port = std::to_string(server.port());
    expectFailedConnect("nats://alice:wrong@127.0.0.1:" + port, "nats://alice:***@127.0.0.1:" + port,
                        "Authentication Violation");
    for (const auto& text : log.texts()) {
        EXPECT_EQ(text.find("wrong"), std::string::npos) << text;
    }
}

TEST_F(NatsConnection, StartWithUnreachableServerLogsTheStepsInOrder) {
    const std::string url = loopbackUrl(testsupport::freeTcpPort());
    auto bridge = testsupport::makeNatsBridge(url, "quarvel.test", false);
    log.clear();

    EXPECT_FALSE(bridge->start());

    const std::vector<LogEntry> expected{{INFO, "Starting Quarvel..."},
                                         {INFO, "Connecting to NATS: " + url},
                                         {ERROR, "Error connecting to NATS: No server available for connection"},
                                         {ERROR, "Failed to initialize NATS"}};
    EXPECT_EQ(log.entries(), expected) << testsupport::describe(log.entries());
    expectNoHandles(*bridge);
    EXPECT_FALSE(bridge->is_running());
}

struct SecretCase {
    const char* name;
    std::vector<std::string> serverArgs;
    std::string userInfo;        // what the URL carries before '@'
    std::string maskedUserInfo;  // what the log shows instead
    std::string secret;
    bool deadSeedFirst = false;  // a seed list whose first seed refuses, both with the user-info
    bool reconnect = false;      // the server restarts: nats.c reports the URL it reconnected to
};

class NatsCredentialMasking : public NatsConnection, public testing::WithParamInterface<SecretCase> {};

TEST_P(NatsCredentialMasking, EveryLineHidesTheSecretAndTheConnectionWorks) {
    const auto& param = GetParam();
    NatsServer server({}, param.serverArgs);
    const std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
    const std::string deadHostPort = "127.0.0.1:" + std::to_string(testsupport::freeTcpPort());
    const auto urlOf = [&](const std::string& userInfo) {
        const std::string live = "nats://" + userInfo + "@" + hostPort;
        return param.deadSeedFirst ? "nats://" + userInfo + "@" + deadHostPort + "," + live : live;
    };
    auto bridge = testsupport::makeNatsBridge(urlOf(param.userInfo), "quarvel.test", true);
    log.clear();

    // The server accepts only the whole secret.
    ASSERT_TRUE(QuarvelTestAccess::startNats(*bridge)) << testsupport::describe(log.entries());
    if (param.reconnect) {
        server.stop();
        server.start();
        const std::string reconnected = "NATS reconnected: nats://" + param.maskedUserInfo + "@" + hostPort;
        EXPECT_TRUE(log.waitFor([&](const LogEntry& entry) { return entry.text == reconnected; },
                                std::chrono::seconds(60)))
            << testsupport::describe(log.entries());
    }
    QuarvelTestAccess::closeNats(*bridge);

    const auto entries = log.entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.front(), (LogEntry{INFO, "Connecting to NATS: " + urlOf(param.maskedUserInfo)}));
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.text.find(param.secret), std::string::npos) << entry.text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Secrets, NatsCredentialMasking,
    testing::Values(SecretCase{"Password", {"--user", "alice", "--pass", "s3cret"}, "alice:s3cret", "alice:***", "s3cret"},
                    SecretCase{"Token", {"--auth", "t0kenvalue"}, "t0kenvalue", "***", "t0kenvalue"},
                    SecretCase{"PasswordOnReconnect", {"--user", "alice", "--pass", "s3cret"}, "alice:s3cret",
                               "alice:***", "s3cret", false, true},
                    SecretCase{"TokenOnReconnect", {"--auth", "t0kenvalue"}, "t0kenvalue", "***", "t0kenvalue", false,
                               true},
                    SecretCase{"PasswordWithComma", {"--user", "alice", "--pass", "s3,cret"}, "alice:s3,cret",
                               "alice:***", "cret"},
                    SecretCase{"PasswordWithCommaInSeedList", {"--user", "alice", "--pass", "s3,cret"},
                               "alice:s3,cret", "alice:***", "cret", true},
                    SecretCase{"TokenWithCommasInSeedList", {"--auth", ",t0k,en,"}, ",t0k,en,", "***", "t0k", true}),
    [](const testing::TestParamInfo<SecretCase>& info) { return info.param.name; });

TEST_F(NatsConnection, SecondConnectionAfterCloseIsNewAndCarriesSamples) {
    NatsServer server;
    testsupport::NatsSubscriber subscriber(server.url(), "quarvel.test");
    auto bridge = testsupport::makeNatsBridge(server.url(), "quarvel.test", true);

    ASSERT_TRUE(QuarvelTestAccess::startNats(*bridge));
    std::uint64_t firstClientId = 0;
    ASSERT_EQ(natsConnection_GetClientID(QuarvelTestAccess::natsConn(*bridge), &firstClientId), NATS_OK);
    QuarvelTestAccess::onDataReceived(*bridge, 0, 1, {0x11});
    EXPECT_EQ(subscriber.next(), (std::vector<std::uint8_t>{0x01, 0x00, 0x11}));
    QuarvelTestAccess::closeNats(*bridge);
    ASSERT_EQ(QuarvelTestAccess::natsOpts(*bridge), nullptr);  // the first options are gone

    log.clear();
    ASSERT_TRUE(QuarvelTestAccess::startNats(*bridge));
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"Connecting to NATS: " + server.url(),
                                                      "Connected to NATS successfully"}));
    EXPECT_NE(QuarvelTestAccess::natsOpts(*bridge), nullptr);
    std::uint64_t secondClientId = 0;
    ASSERT_EQ(natsConnection_GetClientID(QuarvelTestAccess::natsConn(*bridge), &secondClientId), NATS_OK);
    EXPECT_NE(secondClientId, firstClientId);

    QuarvelTestAccess::onDataReceived(*bridge, 0, 2, {0x22});
    EXPECT_EQ(subscriber.next(), (std::vector<std::uint8_t>{0x02, 0x00, 0x22}));
    ASSERT_TRUE(QuarvelTestAccess::handedOver(*bridge));
    EXPECT_EQ(bridge->get_published_count(), 2u);
    QuarvelTestAccess::closeNats(*bridge);
}

// nats.c's own default is 2 s; a server that accepts but never greets shows the 5 s bound,
// here for a connection made after an earlier one was closed.
TEST_F(NatsConnection, ConnectToASilentServerGivesUpAfterFiveSeconds) {
    NatsServer server;
    const std::uint16_t port = server.port();
    auto bridge = testsupport::makeNatsBridge(server.url(), "quarvel.test", true);
    ASSERT_TRUE(QuarvelTestAccess::startNats(*bridge));
    QuarvelTestAccess::closeNats(*bridge);
    server.stop();

    testsupport::SilentListener silent(port);
    log.clear();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(QuarvelTestAccess::startNats(*bridge));
    const auto elapsed = std::chrono::steady_clock::now() - begin;

    EXPECT_GE(elapsed, std::chrono::milliseconds(4500));
    EXPECT_LT(elapsed, std::chrono::seconds(30));
    EXPECT_EQ(log.entries(), (std::vector<LogEntry>{{INFO, "Connecting to NATS: " + loopbackUrl(port)},
                                                     {ERROR, "Error connecting to NATS: Timeout"}}))
        << testsupport::describe(log.entries());
    expectNoHandles(*bridge);
}

} // namespace
