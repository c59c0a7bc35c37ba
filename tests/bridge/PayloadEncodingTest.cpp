// The two payload encoders, the hex text and the trace line, byte for byte, without a broker.
#include "bridge/nats/BinaryPayload.h"
#include "bridge/nats/HexText.h"
#include "bridge/nats/JsonPayload.h"
#include "bridge/nats/TraceLine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

// Read like the bridge reads it (system_clock): time() may lag it by a tick at a second's edge.
static long long wallClockSeconds() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {

using Bytes = std::vector<std::uint8_t>;
using bridge::nats::appendHex;
using bridge::nats::appendHexWithBlanks;

// Each case encodes into a fresh buffer; the reuse of one buffer has its own tests below.
Bytes encodeBinaryPayload(std::uint16_t sequence, const Bytes& data) {
    // A new string for each call means no earlier payload can hide a missing clear or overwrite;
    // these results serve as the reference for the reuse test.
    std::string out;
    // The qualified name is needed: this wrapper shares the encoder's name, and the unqualified
    // name would find only the two-argument wrapper.
    bridge::nats::encodeBinaryPayload(sequence, data, out);
    // Converting each char to uint8_t keeps its bit pattern even where char is signed, so 0xFF in
    // the string compares equal to 0xFF in the expected bytes.
    return Bytes(out.begin(), out.end());
}

std::string encodeJsonPayload(std::int64_t unixSeconds, std::uint16_t sequence, const Bytes& data) {
    std::string out;
    bridge::nats::encodeJsonPayload(unixSeconds, sequence, data, out);
    return out;
}

TEST(PayloadEncoding, WorkedExampleJsonIsTheDocumentOf62Bytes) {
    const std::string json = encodeJsonPayload(1718000000, 7, Bytes{0x01, 0x0A, 0xFF});
    EXPECT_EQ(json, R"({"timestamp":1718000000,"sequence":7,"size":3,"data":"010aff"})");
    // 44 fixed characters, 10 for the timestamp, one each for sequence and size, and 6 hex digits
    // for 3 bytes.
    EXPECT_EQ(json.size(), 62u);
}

TEST(PayloadEncoding, WorkedExampleBinaryIsSequenceLittleEndianThenData) {
    EXPECT_EQ(encodeBinaryPayload(7, Bytes{0x01, 0x0A, 0xFF}), (Bytes{0x07, 0x00, 0x01, 0x0A, 0xFF}));
}

TEST(PayloadEncoding, EmptySampleGivesOnlyTheSequenceOrAnEmptyDataString) {
    // The binary form has no length field, so an empty sample is just two bytes; 0x1234 shows the
    // order, 0x34 before 0x12.
    EXPECT_EQ(encodeBinaryPayload(0x1234, Bytes{}), (Bytes{0x34, 0x12}));
    EXPECT_EQ(encodeJsonPayload(1718000000, 9, Bytes{}), R"({"timestamp":1718000000,"sequence":9,"size":0,"data":""})");
}

struct SequenceCase {
    std::uint16_t sequence;
    std::uint8_t low;
    std::uint8_t high;
    // Serves both as the number expected in the JSON and as the suffix of the test's name, so it
    // must be unique among the cases.
    const char* decimal;
};

class SequenceEncoding : public testing::TestWithParam<SequenceCase> {};

TEST_P(SequenceEncoding, IsLittleEndianInBinaryAndUnsignedDecimalInJson) {
    const auto& param = GetParam();
    EXPECT_EQ(encodeBinaryPayload(param.sequence, Bytes{0xAB}), (Bytes{param.low, param.high, 0xAB}));
    EXPECT_EQ(encodeJsonPayload(5, param.sequence, Bytes{0xAB}),
              std::string(R"({"timestamp":5,"sequence":)") + param.decimal + R"(,"size":1,"data":"ab"})");
}

// 255 to 256 carries from the low byte into the high one. 32768 and 65535 have the top bit set:
// read as signed 16-bit values they would print as -32768 and -1 in the JSON.
INSTANTIATE_TEST_SUITE_P(Boundaries, SequenceEncoding,
                         testing::Values(SequenceCase{0, 0x00, 0x00, "0"}, SequenceCase{255, 0xFF, 0x00, "255"},
                                         SequenceCase{256, 0x00, 0x01, "256"},
                                         SequenceCase{32768, 0x00, 0x80, "32768"},
                                         SequenceCase{65535, 0xFF, 0xFF, "65535"}),
                         [](const testing::TestParamInfo<SequenceCase>& info) {
                             return std::string("Sequence") + info.param.decimal;
                         });

TEST(PayloadEncoding, TimestampIsPlainSignedDecimal) {
    EXPECT_EQ(encodeJsonPayload(0, 1, Bytes{}), R"({"timestamp":0,"sequence":1,"size":0,"data":""})");
    // The largest 64-bit signed value shows that no digit is lost to a narrower or floating type;
    // the -1 below would become 18446744073709551615 if it were printed as unsigned.
    EXPECT_EQ(encodeJsonPayload(9223372036854775807, 1, Bytes{}),
              R"({"timestamp":9223372036854775807,"sequence":1,"size":0,"data":""})");
    EXPECT_EQ(encodeJsonPayload(-1, 1, Bytes{}), R"({"timestamp":-1,"sequence":1,"size":0,"data":""})");
}

TEST(PayloadEncoding, EveryByteValueIsTwoLowerCaseDigitsInJsonAndTrace) {
    Bytes all(256);
    std::string expectedPlain;
    std::string expectedSpaced;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
    // end.
    for (int value = 0; value < 256; ++value) {
        all[value] = static_cast<std::uint8_t>(value);
        // Two digits and the terminating zero that snprintf writes.
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", value);
        expectedPlain += digits;
        expectedSpaced += std::string(digits) + " ";
    }
    // Text already in the string has to survive: both hex functions append to it and do not
    // replace it.
    std::string plain = "prefix:";
    appendHex(plain, all);
    EXPECT_EQ(plain, "prefix:" + expectedPlain);
    std::string spaced = "data=";
    appendHexWithBlanks(spaced, all);
    EXPECT_EQ(spaced, "data=" + expectedSpaced);

    const std::string json = encodeJsonPayload(1, 2, all);
    EXPECT_EQ(json, R"({"timestamp":1,"sequence":2,"size":256,"data":")" + expectedPlain + R"("})");
    EXPECT_EQ(encodeBinaryPayload(2, all).size(), 258u);
}

TEST(PayloadEncoding, BytesBelow0x10KeepTheirLeadingZero) {
    std::string text;
    appendHexWithBlanks(text, Bytes{0x00, 0x01, 0x0A, 0x0F});
    EXPECT_EQ(text, "00 01 0a 0f ");
    EXPECT_EQ(encodeJsonPayload(3, 4, Bytes{0x00, 0x01, 0x0A, 0x0F}),
              R"({"timestamp":3,"sequence":4,"size":4,"data":"00010a0f"})");
}

// One buffer carries every sample of a bridge: whatever it held before (longer, shorter, the other
// format) must leave no trace, and once it has held the largest payload it must not grow again.
struct ReuseStep {
    // Picks the encoder for this step; size is the number of data bytes, not of payload bytes.
    bool binary;
    std::size_t size;
};

class PayloadBufferReuse : public testing::TestWithParam<std::vector<ReuseStep>> {};

// The first pass lets the buffer reach its full size, the second repeats the same sizes and
// requires the storage to stay where it is.
TEST_P(PayloadBufferReuse, GivesTheFreshBuffersBytesAndStopsGrowing) {
    std::string reused;
    std::size_t largest = 0;
    const char* warmData = nullptr;
    for (int pass = 0; pass < 2; ++pass) {
        std::uint16_t sequence = 0;
        for (const ReuseStep& step : GetParam()) {
            Bytes data(step.size);
            // The pattern depends on size and pass, so stale bytes differ from the expected ones:
            // 3 bytes give 3, 10, 17 in the first pass and 4, 11, 18 in the second.
            for (std::size_t i = 0; i < step.size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + step.size + pass);
            ++sequence;
            if (step.binary) {
                // The buffer goes in uncleared, still holding the previous step's payload.
                bridge::nats::encodeBinaryPayload(sequence, data, reused);
                EXPECT_EQ(Bytes(reused.begin(), reused.end()), encodeBinaryPayload(sequence, data));
            } else {
                bridge::nats::encodeJsonPayload(1718000000, sequence, data, reused);
                EXPECT_EQ(reused, encodeJsonPayload(1718000000, sequence, data));
            }
            largest = std::max(largest, reused.size());
            if (pass == 1) {
                // An unchanged address stands for no reallocation. It is checked only in the
                // second pass, since growth is expected in the first.
                EXPECT_EQ(reused.data(), warmData) << "the warm buffer moved for " << step.size << " bytes";
            }
        }
        if (pass == 0) {
            warmData = reused.data();
            // Shorter payloads after the longest must not give storage back: 500 binary bytes need
            // 502, even though the pass ends with a payload of 34.
            EXPECT_GE(reused.capacity(), largest);
        }
    }
}

// Descending sizes expose a leftover tail; the empty sample must cut the buffer down to the two
// sequence bytes.
const std::vector<ReuseStep> kBinaryLongThenShort{{true, 500}, {true, 3}, {true, 0}, {true, 32}};
const std::vector<ReuseStep> kJsonLongThenShort{{false, 500}, {false, 3}, {false, 0}, {false, 32}};
const std::vector<ReuseStep> kFormatsAlternate{{true, 3}, {false, 500}, {true, 500}, {false, 1}, {true, 0}};
const std::vector<ReuseStep> kJsonGrowing{{false, 0}, {false, 1}, {false, 255}, {false, 511}};

std::string reuseCaseName(const testing::TestParamInfo<std::vector<ReuseStep>>& info) {
    static const char* const kNames[] = {"BinaryLongThenShort", "JsonLongThenShort", "FormatsAlternate",
                                         "JsonGrowing"};
    // Names are matched by position, so this array and the list given to testing::Values must keep
    // the same order and length.
    return kNames[info.index];
}

INSTANTIATE_TEST_SUITE_P(Sequences, PayloadBufferReuse,
                         testing::Values(kBinaryLongThenShort, kJsonLongThenShort, kFormatsAlternate, kJsonGrowing),
                         reuseCaseName);

TEST(TraceLine, ShowsCountSequenceSizeAndEveryByteWithATrailingBlank) {
    using bridge::nats::composeTraceLine;
    EXPECT_EQ(composeTraceLine(1, 7, Bytes{0x01, 0x0A, 0xFF}), "EIP RX [1] seq=7 size=3 data=01 0a ff ");
    EXPECT_EQ(composeTraceLine(42, 3, Bytes{}), "EIP RX [42] seq=3 size=0 data=");
    EXPECT_EQ(composeTraceLine(18446744073709551615u, 65535, Bytes{0x00}),
              "EIP RX [18446744073709551615] seq=65535 size=1 data=00 ");
    const std::string longLine = composeTraceLine(5, 9, Bytes(500, 0xA5));
    // Each byte takes three characters, two digits and a blank, so 500 bytes add 1500 and nothing
    // is cut off.
    EXPECT_EQ(longLine.size(), std::string("EIP RX [5] seq=9 size=500 data=").size() + 1500);
    EXPECT_EQ(longLine.substr(longLine.size() - 6), "a5 a5 ");
}

TEST(PayloadEncoding, CurrentUnixSecondsIsTheCalendarClockInWholeSeconds) {
    // Readings on both sides bracket the tested one, so a second that turns in between does not
    // fail the test.
    const long long before = wallClockSeconds();
    const std::int64_t now = bridge::nats::currentUnixSeconds();
    const long long after = wallClockSeconds();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

} // namespace
