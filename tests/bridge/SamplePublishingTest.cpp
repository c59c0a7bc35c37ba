// The sample path end to end: samples go in through the receive listener, through the publisher's
// outbox and its thread, and come out of a real broker to a real nats.c subscriber, byte for byte,
// with their log lines.
#include "LogCapture.h"
#include "NatsServer.h"
#include "NatsSubscriber.h"
#include "QuarvelTestAccess.h"
#include "TestBridge.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

// Read like the bridge reads it (system_clock): time() may lag it by a tick at a second's edge.
static long long wallClockSeconds() {
    // Rounds down to whole seconds, the unit of the JSON timestamp, so one reading before a sample
    // goes in and one after it has come out enclose that timestamp, both ends included.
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

// The subscribers listen here and the bridge publishes here unless a test passes another subject.
// The two must match for a message to arrive.
constexpr const char* kSubject = "quarvel.samples";

enum class Format { Binary, Json };

std::string formatName(Format format) { return format == Format::Binary ? "Binary" : "Json"; }

// googletest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Format. Failure messages then name the format instead of a bare value.
void PrintTo(Format format, std::ostream* out) { *out << formatName(format); }

// Expected texts, built here independently of the bridge's encoders.
std::string hex(const Bytes& data, const char* separator) {
    std::string text;
    for (const std::uint8_t byte : data) {
        // Room for two hex digits and the terminating zero.
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", byte);
        // The separator follows each byte, the last one included: {0x01, 0x0A} with " " gives "01
        // 0a ", and an empty sample gives an empty text.
        text.append(digits).append(separator);
    }
    return text;
}

std::string traceLine(std::uint64_t received, std::uint16_t sequence, const Bytes& data) {
    // The number in brackets is the running count of received samples, not the sequence. The blank
    // that hex() leaves after the last byte belongs to the expected line.
    return "EIP RX [" + std::to_string(received) + "] seq=" + std::to_string(sequence) +
           " size=" + std::to_string(data.size()) + " data=" + hex(data, " ");
}

std::string publishedLine(std::uint64_t published, const Bytes& data, Format format) {
    return "Published to NATS [" + std::to_string(published) + "]: " + std::to_string(data.size()) + " bytes (" +
           (format == Format::Binary ? "binary" : "JSON") + ")";
}

Bytes binaryPayload(std::uint16_t sequence, const Bytes& data) {
    // Sequence first, low byte before high byte: 7 gives 07 00, 256 gives 00 01 and 65535 gives FF
    // FF. Computing the two bytes keeps the expectation independent of the host's byte order.
    Bytes payload{static_cast<std::uint8_t>(sequence % 256), static_cast<std::uint8_t>(sequence / 256)};
    payload.insert(payload.end(), data.begin(), data.end());
    return payload;
}

std::string jsonPayload(long long timestamp, std::uint16_t sequence, const Bytes& data) {
    // The size counts data bytes, not hex digits: three bytes give size 3 and six digits. The
    // document has no blanks, so a change in spacing alone fails the comparison.
    return "{\"timestamp\":" + std::to_string(timestamp) + ",\"sequence\":" + std::to_string(sequence) +
           ",\"size\":" + std::to_string(data.size()) + ",\"data\":\"" + hex(data, "") + "\"}";
}

// Checks a received payload against the sample; the JSON timestamp must lie in [before, after].
void expectPayload(const Bytes& received, Format format, std::uint16_t sequence, const Bytes& data,
                   long long before, long long after) {
    // The binary form carries no time, so before and after play no part here.
    if (format == Format::Binary) {
        EXPECT_EQ(received, binaryPayload(sequence, data));
        return;
    }
    // The time can't be known in advance, so it is cut out of the received text, checked on its
    // own, and then used to rebuild the document for an exact comparison. A failed ASSERT leaves
    // only this helper; the calling test goes on.
    const std::string text(received.begin(), received.end());
    const std::string prefix = "{\"timestamp\":";
    ASSERT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
    const std::size_t end = text.find(',', prefix.size());
    ASSERT_NE(end, std::string::npos) << text;
    const std::string digits = text.substr(prefix.size(), end - prefix.size());
    // The digits are checked before std::stoll, which would throw on an empty text and would let a
    // leading blank, a sign or trailing characters pass.
    ASSERT_FALSE(digits.empty());
    ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << text;
    // JSON allows no leading zeros in a number: "0" passes, "017" doesn't.
    ASSERT_TRUE(digits == "0" || digits[0] != '0') << text;
    const long long timestamp = std::stoll(digits);
    EXPECT_GE(timestamp, static_cast<long long>(before));
    EXPECT_LE(timestamp, static_cast<long long>(after));
    // Covers everything around the timestamp: field order, sequence, size, lowercase hex digits
    // and the closing brace.
    EXPECT_EQ(text, jsonPayload(timestamp, sequence, data));
}

class SamplePublishing : public testing::TestWithParam<Format> {
protected:
    // Needs a running server for its URL, so server must stay declared above subscriber: members
    // are built in the order of declaration, whatever this list says.
    SamplePublishing() : subscriber(server.url(), kSubject) {}

    // Gives each test a bridge that is already connected, in the format under test. The caller
    // closes it again with closeNats().
    std::unique_ptr<bridge::Quarvel> connectedBridge(const std::string& subject = kSubject) {
        auto bridge = testsupport::makeNatsBridge(server.url(), subject, GetParam() == Format::Binary);
        // EXPECT rather than ASSERT, because an ASSERT can't be used in a function that returns a
        // value.
        EXPECT_TRUE(QuarvelTestAccess::startNats(*bridge));
        // Drops the lines written while connecting, so that a test can compare the whole log with
        // exactly the lines its own samples cause.
        log.clear();
        return bridge;
    }

    // Declared first, so it exists before the broker and the subscriber and is destroyed after
    // both.
    LogCapture log;
    NatsServer server;
    NatsSubscriber subscriber;
};

TEST_P(SamplePublishing, WorkedExampleArrivesByteExactWithTwoDebugLines) {
    auto bridge = connectedBridge();
    const Bytes data{0x01, 0x0A, 0xFF};

    const long long before = wallClockSeconds();
    // The first number is the real-time header. Neither the payload nor the log lines expected
    // below contain it, so a header that leaked into either would fail the test.
    QuarvelTestAccess::onDataReceived(*bridge, 0xDEADBEEF, 7, data);
    const auto received = subscriber.next();
    // The timestamp is read when the outbox's thread builds the document: after the hand-over.
    const long long after = wallClockSeconds();
    ASSERT_TRUE(received.has_value());
    // Publishing happens on the outbox's thread, so the log and the counters are compared only
    // after this has returned true.
    ASSERT_TRUE(QuarvelTestAccess::handedOver(*bridge));
    if (GetParam() == Format::Binary) {
        EXPECT_EQ(*received, (Bytes{0x07, 0x00, 0x01, 0x0A, 0xFF}));
    } else {
        expectPayload(*received, Format::Json, 7, data, before, after);
        // With sequence 7 and three data bytes, the document without its timestamp has 13 + 13 + 9
        // + 9 + 6 + 2 = 52 characters: the opening, the sequence field, the size field, the start
        // of the data field, six hex digits and the end.
        EXPECT_EQ(received->size(), std::to_string(before).size() + 52);  // 62 bytes for a 10-digit time
    }
    const std::vector<LogEntry> expected{
        {LogLevel::DEBUG, "EIP RX [1] seq=7 size=3 data=01 0a ff "},
        {LogLevel::DEBUG, std::string("Published to NATS [1]: 3 bytes (") +
                              (GetParam() == Format::Binary ? "binary" : "JSON") + ")"}};
    // Compares the complete log, so an additional line or a different order fails as well as a
    // wrong text.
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

// Starts 3, 10, 17 and wraps after 255 to 6. Since 7 is odd, all 256 byte values occur before the
// pattern repeats, so lost, doubled or swapped neighbours change the result.
Bytes countingBytes(std::size_t size) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return data;
}

// Each row aims at one edge: no data at all, a sequence whose low byte is zero, the highest and
// the lowest sequence, bytes that need a leading zero in hex, digits that must come out in
// lowercase, and a longer sample.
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
    // Runs on over all samples of the one bridge. The sequences jump from 3 to 256 to 65535 to 0,
    // while the numbers in the log lines still go up by one each time.
    std::uint64_t count = 0;
    for (const auto& sample : kSamples) {
        SCOPED_TRACE(sample.name);
        // The log is compared per sample, so the lines of the previous one have to go first.
        log.clear();
        const long long before = wallClockSeconds();
        QuarvelTestAccess::onDataReceived(*bridge, 0, sample.sequence, sample.data);
        ASSERT_TRUE(QuarvelTestAccess::handedOver(*bridge));
        ++count;

        const auto received = subscriber.next();
        const long long after = wallClockSeconds();
        ASSERT_TRUE(received.has_value());
        expectPayload(*received, GetParam(), sample.sequence, sample.data, before, after);
        if (GetParam() == Format::Binary) {
            // Two bytes of sequence come before the data, so even the empty sample arrives as a
            // message of two bytes.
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
    ASSERT_TRUE(QuarvelTestAccess::handedOver(*bridge));
    const auto entries = log.entries();
    // Guards front(), which is undefined on an empty vector.
    ASSERT_FALSE(entries.empty());
    // Written out by hand instead of through traceLine(), so that the missing blank after "data="
    // doesn't rest on the helper.
    EXPECT_EQ(entries.front().text, "EIP RX [1] seq=3 size=0 data=");
    QuarvelTestAccess::closeNats(*bridge);
}

// Pushed after close, as before start: no outbox takes it, so it is refused and counted, with no
// line per sample (as for a full outbox), and never reaches nats.c.
TEST_P(SamplePublishing, AfterCloseSamplesAreRefusedAndCountersKeepTheirValues) {
    auto bridge = connectedBridge();
    // One sample goes through normally first, so the published count below has a value of 1 to
    // keep rather than a zero that would prove little.
    QuarvelTestAccess::onDataReceived(*bridge, 0, 1, {0xAA});
    ASSERT_TRUE(subscriber.next().has_value());
    QuarvelTestAccess::closeNats(*bridge);
    log.clear();

    // The sample is still traced and counted as received. Only the hand-over is refused, which is
    // why the received count reaches 2 and the published count stays at 1.
    QuarvelTestAccess::onDataReceived(*bridge, 0, 2, {0xBB});

    const std::vector<LogEntry> expected{{LogLevel::DEBUG, "EIP RX [2] seq=2 size=1 data=bb "}};
    EXPECT_EQ(log.entries(), expected) << testsupport::describe(log.entries());
    EXPECT_EQ(bridge->get_received_count(), 2u);
    EXPECT_EQ(bridge->get_published_count(), 1u);
    EXPECT_EQ(bridge->health().refused, 1u);
    EXPECT_EQ(bridge->health().outboxWaiting, 0u);
    // An absence can't be waited for like an arrival, so a window of 300 ms stands in for it.
    EXPECT_TRUE(subscriber.drain(std::chrono::milliseconds(300)).empty());
}

TEST_P(SamplePublishing, RefusedByTheClientForAnInvalidSubject) {
    // Connecting works with an empty subject; the refusal comes with the first publish. The
    // client's own error text appears in the ERROR line, followed by the bridge's WARNING.
    auto bridge = connectedBridge("");

    QuarvelTestAccess::onDataReceived(*bridge, 0, 9, {0x01, 0x02});
    ASSERT_TRUE(QuarvelTestAccess::handedOver(*bridge));

    const std::vector<LogEntry> expected{{LogLevel::DEBUG, "EIP RX [1] seq=9 size=2 data=01 02 "},
                                         {LogLevel::ERROR, "Error publishing to NATS: Invalid Subject"},
                                         {LogLevel::WARNING, "Failed to publish data to NATS"}};
    EXPECT_EQ(log.entries(), expected) << testsupport::describe(log.entries());
    EXPECT_EQ(bridge->get_received_count(), 1u);
    EXPECT_EQ(bridge->get_published_count(), 0u);
    // A sample the client turns down counts as refused, just like one that no outbox took.
    EXPECT_EQ(bridge->health().refused, 1u);
    QuarvelTestAccess::closeNats(*bridge);
}

// The last argument turns the parameter into the end of the test name, so a single format can be
// picked with a filter.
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
    ASSERT_TRUE(QuarvelTestAccess::startNats(*bridge));
    log.clear();

    // Too big in both formats: 102 bytes in binary, and in JSON the hex digits alone take 200.
    const Bytes big = countingBytes(100);
    QuarvelTestAccess::onDataReceived(*bridge, 0, 1, big);
    ASSERT_TRUE(QuarvelTestAccess::handedOver(*bridge));
    const std::vector<LogEntry> refused{{LogLevel::DEBUG, traceLine(1, 1, big)},
                                        {LogLevel::ERROR, "Error publishing to NATS: Maximum Payload Exceeded"},
                                        {LogLevel::WARNING, "Failed to publish data to NATS"}};
    EXPECT_EQ(log.entries(), refused) << testsupport::describe(log.entries());
    EXPECT_EQ(bridge->get_published_count(), 0u);

    log.clear();
    // One data byte fits the limit of 64 in both formats: 3 bytes in binary, and 48 + 10 = 58 in
    // JSON with a 10-digit time.
    QuarvelTestAccess::onDataReceived(*bridge, 0, 2, {0x05});
    ASSERT_TRUE(QuarvelTestAccess::handedOver(*bridge));
    const auto received = subscriber.next();
    ASSERT_TRUE(received.has_value());
    // No time was read before this sample went in, so the window simply reaches five seconds back.
    expectPayload(*received, GetParam(), 2, {0x05}, wallClockSeconds() - 5, wallClockSeconds());
    // The two counts part here: this is the second sample received but the first one published, so
    // the lines carry 2 and 1.
    const std::vector<LogEntry> published{{LogLevel::DEBUG, traceLine(2, 2, {0x05})},
                                          {LogLevel::DEBUG, publishedLine(1, {0x05}, GetParam())}};
    EXPECT_EQ(log.entries(), published) << testsupport::describe(log.entries());
    EXPECT_EQ(bridge->get_received_count(), 2u);
    EXPECT_EQ(bridge->get_published_count(), 1u);
    QuarvelTestAccess::closeNats(*bridge);
}

INSTANTIATE_TEST_SUITE_P(Formats, OversizedSample, testing::Values(Format::Binary, Format::Json),
                         [](const testing::TestParamInfo<Format>& info) { return formatName(info.param); });

// Closing right after a burst, as stop() does once the worker is gone: the outbox hands every
// queued sample to nats.c first, in order, and only then is the connection closed.
TEST(SamplePublishingClose, HandsOverEverythingQueuedBeforeClosing) {
    LogCapture log;
    NatsServer server;
    NatsSubscriber subscriber(server.url(), kSubject);
    auto bridge = testsupport::makeNatsBridge(server.url(), kSubject, true);
    ASSERT_TRUE(QuarvelTestAccess::startNats(*bridge));
    log.clear();

    // Well below the 32768 samples the outbox takes, so none may be refused, and above 255, so
    // that the high byte of the sequence is used too: 1999 arrives as CF 07.
    constexpr std::uint16_t kBurst = 2000;
    for (std::uint16_t sequence = 0; sequence < kBurst; ++sequence) {
        QuarvelTestAccess::onDataReceived(*bridge, 0, sequence, {0x01, 0x02, 0x03});
    }
    // Deliberately no handedOver() before this call: closing has to empty the outbox by itself.
    QuarvelTestAccess::closeNats(*bridge);

    EXPECT_EQ(bridge->get_received_count(), kBurst);
    EXPECT_EQ(bridge->get_published_count(), kBurst);
    EXPECT_EQ(bridge->health().refused, 0u);
    EXPECT_EQ(bridge->health().outboxWaiting, 0u);
    const auto entries = log.entries();
    std::size_t published = 0;
    std::size_t closing = 0;
    for (const auto& entry : entries) {
        // rfind() with position 0 looks at the start of the text only, so this is a test for the
        // prefix.
        if (entry.text.rfind("Published to NATS [", 0) == 0) {
            EXPECT_EQ(closing, 0u) << entry.text << " after the connection was closed";
            ++published;
        }
        // Adds 1 when the text matches and 0 otherwise. Once it is above zero, a later published
        // line fails the check above.
        closing += entry.text == "Closing NATS connection...";
    }
    EXPECT_EQ(published, kBurst);
    EXPECT_EQ(closing, 1u);
    // The subscriber must see the burst in the order of the pushes, with nothing missing in
    // between.
    for (std::uint16_t sequence = 0; sequence < kBurst; ++sequence) {
        const auto received = subscriber.next();
        ASSERT_TRUE(received.has_value()) << "sample " << sequence << " missing";
        ASSERT_EQ(*received, (Bytes{static_cast<std::uint8_t>(sequence & 0xFF), static_cast<std::uint8_t>(sequence >> 8),
                                    0x01, 0x02, 0x03}));
    }
}

} // namespace
