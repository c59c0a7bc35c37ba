// The acknowledgement window, the message ids and the reading of acknowledgements: the order in
// which samples go out and go out again, what a full window refuses, what an id and a reply say.
#include "bridge/nats/AckWindow.h"
#include "bridge/nats/MessageIds.h"
#include "bridge/nats/PubAckReply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using bridge::nats::AckWindow;
using Clock = AckWindow::Clock;

std::vector<std::uint8_t> bytesOf(std::uint64_t number) {
    return std::vector<std::uint8_t>(1 + number % 7, static_cast<std::uint8_t>(number));
}

// Sends what the window offers at `now`, returning the message numbers in the order sent.
std::vector<std::uint64_t> sendAll(AckWindow& window, Clock::time_point now, std::vector<std::uint64_t>* positions = nullptr) {
    std::vector<std::uint64_t> numbers;
    while (const auto due = window.next(now)) {
        EXPECT_EQ(std::vector<std::uint8_t>(due->payload.begin(), due->payload.end()), bytesOf(due->number));
        numbers.push_back(due->number);
        if (positions != nullptr) {
            positions->push_back(due->position);
        }
        window.sent(due->position, now);
    }
    return numbers;
}

void addNumbers(AckWindow& window, std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t n = first; n <= last; ++n) {
        ASSERT_TRUE(window.add(n, bytesOf(n)));
    }
}

TEST(AckWindow, SendsInOrderAndKeepsWhatIsNotAcknowledged) {
    AckWindow window;
    const auto t0 = Clock::now();
    addNumbers(window, 1, 5);
    std::vector<std::uint64_t> positions;
    EXPECT_EQ(sendAll(window, t0, &positions), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(window.acknowledge(positions[2]));
    EXPECT_FALSE(window.acknowledge(positions[2])) << "an answer to a sample sent twice counts once";
    EXPECT_TRUE(window.acknowledge(positions[0]));
    EXPECT_EQ(window.unacknowledged(), 3u) << "position 1 still holds the window's oldest end";
    EXPECT_FALSE(window.overdue(t0 + 1s, 2s));
    EXPECT_TRUE(window.overdue(t0 + 2s, 2s));
    EXPECT_EQ(window.nextChange(2s), t0 + 2s);
}

TEST(AckWindow, AfterATimeoutTheOldestGoesAloneThenTheRestInOrder) {
    AckWindow window;
    const auto t0 = Clock::now();
    addNumbers(window, 1, 6);
    std::vector<std::uint64_t> positions;
    sendAll(window, t0, &positions);
    window.acknowledge(positions[3]);  // 4 is in the stream, 2 and 3 are not
    window.acknowledge(positions[0]);
    EXPECT_EQ(window.goBack(t0 + 2s, 0s), 4u) << "2, 3, 5 and 6";
    EXPECT_EQ(sendAll(window, t0 + 2s), (std::vector<std::uint64_t>{2})) << "the probe waits for its acknowledgement";
    addNumbers(window, 7, 7);
    EXPECT_EQ(sendAll(window, t0 + 2s), std::vector<std::uint64_t>{}) << "nothing newer overtakes the probe";
    window.acknowledge(positions[1]);
    EXPECT_EQ(sendAll(window, t0 + 2s), (std::vector<std::uint64_t>{3, 5, 6, 7})) << "4 was acknowledged already";
}

TEST(AckWindow, ARefusalPausesTheProbeAndOnlyCountsForWhatWasSent) {
    AckWindow window;
    const auto t0 = Clock::now();
    addNumbers(window, 1, 3);
    std::vector<std::uint64_t> positions;
    sendAll(window, t0, &positions);
    EXPECT_TRUE(window.refuse(positions[1], t0, 200ms));
    EXPECT_FALSE(window.refuse(positions[2], t0, 200ms)) << "3 goes again anyway: its refusal changes nothing";
    EXPECT_EQ(sendAll(window, t0 + 100ms), std::vector<std::uint64_t>{});
    EXPECT_EQ(window.nextChange(2s), t0 + 200ms);
    EXPECT_EQ(sendAll(window, t0 + 200ms), (std::vector<std::uint64_t>{1}));
    window.acknowledge(positions[0]);
    EXPECT_EQ(sendAll(window, t0 + 200ms), (std::vector<std::uint64_t>{2, 3}));
    EXPECT_FALSE(window.acknowledge(positions[0] + 1000)) << "a position never given";
}

TEST(AckWindow, AFullWindowRefusesAndTakesAgainOnceAcknowledged) {
    AckWindow window;
    const auto t0 = Clock::now();
    for (std::uint64_t n = 1; n <= AckWindow::kCapacity; ++n) {
        ASSERT_TRUE(window.add(n, bytesOf(n))) << n;
    }
    EXPECT_FALSE(window.add(AckWindow::kCapacity + 1, bytesOf(1)));
    std::vector<std::uint64_t> positions;
    const auto numbers = sendAll(window, t0, &positions);
    ASSERT_EQ(numbers.size(), AckWindow::kCapacity);
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        ASSERT_EQ(numbers[i], i + 1) << "the ring kept the order while it grew";
    }
    window.acknowledge(positions[0]);
    EXPECT_TRUE(window.add(AckWindow::kCapacity + 1, bytesOf(AckWindow::kCapacity + 1)));
    EXPECT_FALSE(window.acknowledge(positions[0])) << "a late answer for a reused slot is not the new sample's";
    EXPECT_EQ(sendAll(window, t0), (std::vector<std::uint64_t>{AckWindow::kCapacity + 1}));
    EXPECT_EQ(window.clear(), AckWindow::kCapacity) << "all but the first, and the one added since";
    EXPECT_TRUE(window.empty());
}

TEST(MessageIds, RunDigitsThenTheSampleNumber) {
    bridge::nats::MessageIdText ids(bridge::nats::RunId(0x00c0ffee12345678ULL));
    EXPECT_STREQ(ids.of(1), "00c0ffee12345678-1");
    EXPECT_STREQ(ids.of(18446744073709551615ULL), "00c0ffee12345678-18446744073709551615");
    EXPECT_STREQ(ids.of(42), "00c0ffee12345678-42") << "a shorter number after a longer one";
    const auto a = bridge::nats::RunId::draw();
    const auto b = bridge::nats::RunId::draw();
    EXPECT_EQ(a.text().size(), 16u);
    EXPECT_NE(a.text(), b.text());
}

TEST(MessageIds, ReplySubjectsRoundTripAndForeignOnesAreNotTaken) {
    bridge::nats::ReplySubject replies("_INBOX.abc");
    EXPECT_STREQ(replies.of(7), "_INBOX.abc.7");
    std::uint64_t k = 0;
    EXPECT_TRUE(replies.parse("_INBOX.abc.123", k));
    EXPECT_EQ(k, 123u);
    for (const char* foreign : {"_INBOX.abd.1", "_INBOX.abc.", "_INBOX.abc.1x", "_INBOX.abc", "_INBOX.abc.1.2"}) {
        EXPECT_FALSE(replies.parse(foreign, k)) << foreign;
    }
}

TEST(PubAckReply, AcknowledgementsAndRefusals) {
    struct Case {
        const char* body;
        bool acknowledged;
        const char* reason;
    };
    const Case cases[] = {
        {R"({"stream":"S","seq":5})", true, ""},
        {R"({"stream":"S","seq":5,"duplicate":true})", true, ""},
        {R"({"stream":"error","seq":5})", true, ""},
        {R"({"error":{"code":503,"err_code":10077,"description":"maximum messages exceeded"},"stream":"S","seq":0})", false,
         "maximum messages exceeded"},
        {R"({"error":{"code":400}})", false, R"({"error":{"code":400}})"},
        {"", false, "empty reply"},
        {"+OK", false, "not a JetStream acknowledgement"},
    };
    for (const Case& c : cases) {
        const auto reply = bridge::nats::readPubAckReply(c.body);
        EXPECT_EQ(reply.acknowledged, c.acknowledged) << c.body;
        EXPECT_EQ(reply.reason, c.reason) << c.body;
    }
}

} // namespace
