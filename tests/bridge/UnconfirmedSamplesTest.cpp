// The copies of what the server has not confirmed: the 6 MiB bound counted as nats.c counts its
// reconnect buffer, oldest first when sent again, and what a partial resend leaves.
#include "bridge/nats/UnconfirmedSamples.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using bridge::nats::UnconfirmedSamples;

std::vector<std::string> sentAll(const UnconfirmedSamples& samples) {
    std::vector<std::string> sent;
    samples.sendEach([&sent](std::string_view payload) {
        sent.emplace_back(payload);
        return true;
    });
    return sent;
}

TEST(UnconfirmedSamples, TheBoundCountsEachMessagesProtocolLineAndSubject) {
    // A 11-character subject: each message costs its payload and 11 + 19 bytes more.
    UnconfirmedSamples samples(11);
    const std::string payload(1000 - 30, 'x');  // 1,000 bytes a message
    for (int i = 0; i < 6291; ++i) {
        ASSERT_TRUE(samples.fits(payload.size())) << i;
        samples.keep(payload);
    }
    // 6,291,000 bytes kept: 456 more fit exactly, 457 do not.
    EXPECT_TRUE(samples.fits(456 - 30));
    EXPECT_FALSE(samples.fits(457 - 30));
    samples.clear();
    EXPECT_EQ(samples.count(), 0u);
    EXPECT_TRUE(samples.fits(payload.size()));
}

TEST(UnconfirmedSamples, SentAgainOldestFirstAndAPartialResendKeepsWhatWent) {
    UnconfirmedSamples samples(11);
    for (const char* payload : {"a", "bb", "", "dddd"}) {
        samples.keep(payload);
    }
    EXPECT_EQ(sentAll(samples), (std::vector<std::string>{"a", "bb", "", "dddd"}));

    int taken = 0;
    const std::size_t sent = samples.sendEach([&taken](std::string_view) { return ++taken <= 2; });
    EXPECT_EQ(sent, 2u);
    samples.keepFirst(sent);
    EXPECT_EQ(sentAll(samples), (std::vector<std::string>{"a", "bb"}));
    samples.keep("e");
    EXPECT_EQ(sentAll(samples), (std::vector<std::string>{"a", "bb", "e"}));
}

} // namespace
