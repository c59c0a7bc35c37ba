// onDataReceived and publishData end to end: samples go in through the receive listener and
// come out of a real broker to a real nats.c subscriber, byte for byte, with their log lines.
#include "LogCapture.h"
#include "NatsServer.h"
#include "NatsSubscriber.h"
#include "QuarvelTestAccess.h"
#include "TestBridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

// Read like the bridge reads it (system_clock): time() may lag it by a tick at a second's edge.
static long long wallClockSeconds() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {

using Bytes = std::vector<std::uint8_t>;
using bridge::QuarvelTestAccess;
using eipScanner::utils::LogLevel;
using testsupport::LogCapture;
using testsupport::LogEntry;
using testsupport::NatsServer;
using testsupport::NatsSubscriber;

constexpr const char* kSubject = "quarvel.samples";

enum class Format { Binary, Json };

std::string formatName(Format format) { return format == Format::Binary ? "Binary" : "Json"; }

void PrintTo(Format format, std::ostream* out) { *out << formatName(format); }

// Expected texts, built here independently of the bridge's encoders.
std::string hex(const Bytes& data, const char* separator) {
    std::string text;
    for (const std::uint8_t byte : data) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text.append(digits).append(separator);
    }
    return text;
}

std::string traceLine(std::uint64_t received, std::uint16_t sequence, const Bytes& data) {
    return "EIP RX [" + std::to_string(received) + "] seq=" + std::to_string(sequence) +
           " size=" + std::to_string(data.size()) + " data=" + hex(data, " ");
}

std::string publishedLine(std::uint64_t published, const Bytes& data, Format format) {
    return "Published to NATS [" + std::to_string(published) + "]: " + std::to_string(data.size()) + " bytes (" +
           (format == Format::Binary ? "binary" : "JSON") + ")";
}

Bytes binaryPayload(std::uint16_t sequence, const Bytes& data) {
    Bytes payload{static_cast<std::uint8_t>(sequence % 256), static_cast<std::uint8_t>(sequence / 256)};
    payload.insert(payload.end(), data.begin(), data.end());
    return payload;
}

std::string jsonPayload(long long timestamp, std::uint16_t sequence, const Bytes& data) {
    return "{\"timestamp\":" + std::to_string(timestamp) + ",\"sequence\":" + std::to_string(sequence) +
           ",\"size\":" + std::to_string(data.size()) + ",\"data\":\"" + hex(data, "") + "\"}";
}

// Checks a received payload against the sample; the JSON timestamp must lie in [before, after].
void expectPayload(const Bytes& received, Format format, std::uint16_t sequence, const Bytes& data,
                   long long before, long long after) {
    if (format == Format::Binary) {
        EXPECT_EQ(received, binaryPayload(sequence, data));
        return;
    }
    const std::string text(received.begin(), received.end());
    const std::string prefix = "{\"timestamp\":";
    ASSERT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
    const std::size_t end = text.find(',', prefix.size());
    ASSERT_NE(end, std::string::npos) << text;
    const std::string digits = text.substr(prefix.size(), end - prefix.size());
    ASSERT_FALSE(digits.empty());
    ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << text;
    ASSERT_TRUE(digits == "0" || digits[0] != '0') << text;
    const long long timestamp = std::stoll(digits);
    EXPECT_GE(timestamp, static_cast<long long>(before));
    EXPECT_LE(timestamp, static_cast<long long>(after));
    EXPECT_EQ(text, jsonPayload(timestamp, sequence, data));
}

class SamplePublishing : public testing::TestWithParam<Format> {
protected:
    SamplePublishing() : subscriber(server.url(), kSubject) {}

    std::unique_ptr<bridge::Quarvel> connectedBridge(const std::string& subject = kSubject) {
        auto bridge = testsupport::makeNatsBridge(server.url(), subject, GetParam() == Format::Binary);
        EXPECT_TRUE(QuarvelTestAccess::initNats(*bridge));
        log.clear();
        return bridge;
    }

    LogCapture log;
    NatsServer server;
    NatsSubscriber subscriber;
};

TEST_P(SamplePublishing, WorkedExampleArrivesByteExactWithTwoDebugLines) {
    auto bridge = connectedBridge();
    const Bytes data{0x01, 0x0A, 0xFF};

    const long long before = wallClockSeconds();
    QuarvelTestAccess::onDataReceived(*bridge, 0xDEADBEEF, 7, data);
    const long long after = wallClockSeconds();

    const auto received = subscriber.next();
    ASSERT_TRUE(received.has_value());
    if (GetParam() == Format::Binary) {
        EXPECT_EQ(*received, (Bytes{0x07, 0x00, 0x01, 0x0A, 0xFF}));
    } else {
        expectPayload(*received, Format::Json, 7, data, before, after);
        EXPECT_EQ(received->size(), std::to_string(before).size() + 52);  // 62 bytes for a 10-digit time
    }
    const std::vector<LogEntry> expected{
        {LogLevel::DEBUG, "EIP RX [1] seq=7 size=3 data=01 0a ff "},
        {LogLevel::DEBUG, std::string("Published to NATS [1]: 3 bytes (") +
                              (GetParam() == Format::Binary ? "binary" : "JSON") + ")"}};
    EXPECT_EQ(log.entries(), expected) << testsupport::describe(log.entries());
    EXPECT_EQ(bridge->get_received_count(), 1u);
    EXPECT_EQ(bridge->get_published_count(), 1u);
    QuarvelTestAccess::closeNats(*bridge);
}

struct Sample {
    const char* name;
    std::uint16_t sequence;
    Bytes data;
};

Bytes countingBytes(std::size_t size) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return data;
}

const std::vector<Sample> kSamples{
    {"Empty", 3, {}},
    {"Sequence256", 256, {0x42}},
    {"Sequence65535", 65535, {0x00, 0xFF}},
    {"SequenceZero", 0, {0x80}},
    {"BytesBelow0x10", 10, {0x00, 0x01, 0x09, 0x0A, 0x0F, 0x10}},
    {"UpperHexDigits", 11, {0xAB, 0xCD, 0xEF, 0xFA}},
    {"FiveHundredBytes", 500, countingBytes(500)},
};

TEST_P(SamplePublishing, EverySampleArrivesByteExactAndIsTracedInFull) {
    auto bridge = connectedBridge();
    std::uint64_t count = 0;
    for (const auto& sample : kSamples) {
        SCOPED_TRACE(sample.name);
        log.clear();
        const long long before = wallClockSeconds();
        QuarvelTestAccess::onDataReceived(*bridge, 0, sample.sequence, sample.data);
        const long long after = wallClockSeconds();
        ++count;

        const auto received = subscriber.next();
        ASSERT_TRUE(received.has_value());
        expectPayload(*received, GetParam(), sample.sequence, sample.data, before, after);
        if (GetParam() == Format::Binary) {
            EXPECT_EQ(received->size(), sample.data.size() + 2);
        }
        const std::vector<LogEntry> expected{{LogLevel::DEBUG, traceLine(count, sample.sequence, sample.data)},
                                             {LogLevel::DEBUG, publishedLine(count, sample.data, GetParam())}};
        EXPECT_EQ(log.entries(), expected) << testsupport::describe(log.entries());
    }
    EXPECT_EQ(bridge->get_received_count(), count);
    EXPECT_EQ(bridge->get_published_count(), count);
    QuarvelTestAccess::closeNats(*bridge);
}

TEST_P(SamplePublishing, EmptySampleTraceEndsWithDataEquals) {
    auto bridge = connectedBridge();
    QuarvelTestAccess::onDataReceived(*bridge, 0, 3, {});
    ASSERT_TRUE(subscriber.next().has_value());
    const auto entries = log.entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.front().text, "EIP RX [1] seq=3 size=0 data=");
    QuarvelTestAccess::closeNats(*bridge);
}

TEST_P(SamplePublishing, WithoutConnectionTheSampleIsCountedDroppedAndLoggedTwice) {
    auto bridge = testsupport::makeNatsBridge(server.url(), kSubject, GetParam() == Format::Binary);
    log.clear();

    QuarvelTestAccess::onDataReceived(*bridge, 0, 5, {0x01});

    const std::vector<LogEntry> expected{{LogLevel::DEBUG, "EIP RX [1] seq=5 size=1 data=01 "},
                                         {LogLevel::ERROR, "No active NATS connection"},
                                         {LogLevel::WARNING, "Failed to publish data to NATS"}};
    EXPECT_EQ(log.entries(), expected) << testsupport::describe(log.entries());
    EXPECT_EQ(bridge->get_received_count(), 1u);
    EXPECT_EQ(bridge->get_published_count(), 0u);
    EXPECT_TRUE(subscriber.drain(std::chrono::milliseconds(300)).empty());
}

TEST_P(SamplePublishing, AfterCloseSamplesAreDroppedAndCountersKeepTheirValues) {
    auto bridge = connectedBridge();
    QuarvelTestAccess::onDataReceived(*bridge, 0, 1, {0xAA});
    ASSERT_TRUE(subscriber.next().has_value());
    QuarvelTestAccess::closeNats(*bridge);
    log.clear();

    QuarvelTestAccess::onDataReceived(*bridge, 0, 2, {0xBB});

    const std::vector<LogEntry> expected{{LogLevel::DEBUG, "EIP RX [2] seq=2 size=1 data=bb "},
                                         {LogLevel::ERROR, "No active NATS connection"},
                                         {LogLevel::WARNING, "Failed to publish data to NATS"}};
    EXPECT_EQ(log.entries(), expected) << testsupport::describe(log.entries());
    EXPECT_EQ(bridge->get_received_count(), 2u);
    EXPECT_EQ(bridge->get_published_count(), 1u);
    EXPECT_TRUE(subscriber.drain(std::chrono::milliseconds(300)).empty());
}

TEST_P(SamplePublishing, RefusedByTheClientForAnInvalidSubject) {
    auto bridge = connectedBridge("");

    QuarvelTestAccess::onDataReceived(*bridge, 0, 9, {0x01, 0x02});

    const std::vector<LogEntry> expected{{LogLevel::DEBUG, "EIP RX [1] seq=9 size=2 data=01 02 "},
                                         {LogLevel::ERROR, "Error publishing to NATS: Invalid Subject"},
                                         {LogLevel::WARNING, "Failed to publish data to NATS"}};
    EXPECT_EQ(log.entries(), expected) << testsupport::describe(log.entries());
    EXPECT_EQ(bridge->get_received_count(), 1u);
    EXPECT_EQ(bridge->get_published_count(), 0u);
    QuarvelTestAccess::closeNats(*bridge);
}

INSTANTIATE_TEST_SUITE_P(Formats, SamplePublishing, testing::Values(Format::Binary, Format::Json),
                         [](const testing::TestParamInfo<Format>& info) { return formatName(info.param); });

// A broker that takes at most 64 payload bytes: nats.c refuses bigger messages itself.
class OversizedSample : public testing::TestWithParam<Format> {
protected:
    LogCapture log;
    NatsServer server{"max_payload: 64"};
};

TEST_P(OversizedSample, IsRefusedThenTheNextSampleGoesOutNormally) {
    NatsSubscriber subscriber(server.url(), kSubject);
    auto bridge = testsupport::makeNatsBridge(server.url(), kSubject, GetParam() == Format::Binary);
    ASSERT_TRUE(QuarvelTestAccess::initNats(*bridge));
    log.clear();

    const Bytes big = countingBytes(100);
    QuarvelTestAccess::onDataReceived(*bridge, 0, 1, big);
    const std::vector<LogEntry> refused{{LogLevel::DEBUG, traceLine(1, 1, big)},
                                        {LogLevel::ERROR, "Error publishing to NATS: Maximum Payload Exceeded"},
                                        {LogLevel::WARNING, "Failed to publish data to NATS"}};
    EXPECT_EQ(log.entries(), refused) << testsupport::describe(log.entries());
    EXPECT_EQ(bridge->get_published_count(), 0u);

    log.clear();
    QuarvelTestAccess::onDataReceived(*bridge, 0, 2, {0x05});
    const auto received = subscriber.next();
    ASSERT_TRUE(received.has_value());
    expectPayload(*received, GetParam(), 2, {0x05}, wallClockSeconds() - 5, wallClockSeconds());
    const std::vector<LogEntry> published{{LogLevel::DEBUG, traceLine(2, 2, {0x05})},
                                          {LogLevel::DEBUG, publishedLine(1, {0x05}, GetParam())}};
    EXPECT_EQ(log.entries(), published) << testsupport::describe(log.entries());
    EXPECT_EQ(bridge->get_received_count(), 2u);
    EXPECT_EQ(bridge->get_published_count(), 1u);
    QuarvelTestAccess::closeNats(*bridge);
}

INSTANTIATE_TEST_SUITE_P(Formats, OversizedSample, testing::Values(Format::Binary, Format::Json),
                         [](const testing::TestParamInfo<Format>& info) { return formatName(info.param); });

// Closing while the worker publishes: every sample is either published or dropped with its two
// lines, never sent on a destroyed connection.
TEST(SamplePublishingRace, CloseDuringPublishingLosesNoCountAndNoLine) {
    LogCapture log;
    NatsServer server;
    auto bridge = testsupport::makeNatsBridge(server.url(), kSubject, true);
    ASSERT_TRUE(QuarvelTestAccess::initNats(*bridge));
    log.clear();

    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> sent{0};
    std::thread worker([&] {
        while (!done.load()) {
            QuarvelTestAccess::onDataReceived(*bridge, 0, static_cast<std::uint16_t>(sent.load()), {0x01, 0x02, 0x03});
            sent.fetch_add(1);
        }
    });
    const bool sawPublishing =
        log.waitFor([](const LogEntry& entry) { return entry.text.rfind("Published to NATS [100]", 0) == 0; });
    QuarvelTestAccess::closeNats(*bridge);
    const bool sawDropping = log.waitFor([](const LogEntry& entry) { return entry.text == "No active NATS connection"; });
    done.store(true);
    worker.join();
    ASSERT_TRUE(sawPublishing);
    ASSERT_TRUE(sawDropping);

    const auto entries = log.entries();
    std::size_t traced = 0, published = 0, noConnection = 0, failed = 0, closing = 0;
    for (const auto& entry : entries) {
        traced += entry.text.rfind("EIP RX [", 0) == 0;
        published += entry.text.rfind("Published to NATS [", 0) == 0;
        noConnection += entry.text == "No active NATS connection";
        failed += entry.text == "Failed to publish data to NATS";
        closing += entry.text == "Closing NATS connection...";
    }
    EXPECT_EQ(traced, sent.load());
    EXPECT_EQ(closing, 1u);
    EXPECT_EQ(published, bridge->get_published_count());
    EXPECT_EQ(noConnection, failed);
    EXPECT_EQ(published + failed, sent.load());
    EXPECT_GE(published, 100u);
    EXPECT_GE(failed, 1u);
    EXPECT_EQ(bridge->get_received_count(), sent.load());
}

} // namespace
