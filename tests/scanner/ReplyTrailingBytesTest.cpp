// Replies that carry bytes after the items their count declares (an uncounted item, garbage) are
// read by their declared items; a declared item that overruns the reply stays an error.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "HexBytes.h"
#include "eipScanner/cip/connectionManager/ForwardClose.h"
#include "eipScanner/cip/connectionManager/ForwardOpenResponse.h"
#include "eipScanner/encapsulation/CommonPacketFormat.h"
#include "eipScanner/utils/Error.h"
#include "support/LogCapture.h"

namespace eipScanner::test {
namespace {

using namespace cip::connectionManager;
using testsupport::LogCapture;

constexpr const char* kContext = "Forward Open to 127.0.0.2:44818";

// Count 2: Null address, unconnected data of 30 bytes (0x1E) holding a Forward Open success:
// O->T ID 0x00120013, T->O ID 0x20000001, serial 0xBEEF, vendor 342, originator 0x12345,
// APIs 2000 and 4000 us, no application reply.
const std::string kSuccessItems = "02 00  00 00 00 00  B2 00 1E 00 "
                                  "D4 00 00 00 13 00 12 00 01 00 00 20 EF BE 56 01 45 23 01 00 "
                                  "D0 07 00 00 A0 0F 00 00 00 00";
// The same items with the unconnected data declared one byte longer than it is.
const std::string kSuccessItemOverrun = "02 00  00 00 00 00  B2 00 1F 00 "
                                        "D4 00 00 00 13 00 12 00 01 00 00 20 EF BE 56 01 45 23 01 00 "
                                        "D0 07 00 00 A0 0F 00 00 00 00";
// Count 2: a refusal, general status 0x01, extended 0x0127 (invalid O->T size), expected size 2,
// triad echo and remaining path size (18 bytes, 0x12).
const std::string kRefusalItems = "02 00  00 00 00 00  B2 00 12 00 "
                                  "D4 00 01 02 27 01 02 00 EF BE 56 01 45 23 01 00 00 00";
const std::string kRefusalItemOverrun = "02 00  00 00 00 00  B2 00 14 00 "
                                        "D4 00 01 02 27 01 02 00 EF BE 56 01 45 23 01 00 00 00";
// A T->O sockaddr item (port 2222, 127.0.0.1) that the count does not include, as one adapter
// stack appends it to a refused Forward Open.
const std::string kUncountedT2oSockaddr = " 01 80 10 00 00 02 08 AE 7F 00 00 01 00 00 00 00 00 00 00 00";
const std::string kGarbage = " DE AD BE";

enum class Outcome { SUCCESS, REFUSAL, ERROR };

struct ForwardOpenCase {
    const char* name;
    std::string hex;
    Outcome outcome;
    std::size_t ignoredBytes;  // for the debug line; 0 when none is expected
};

class ForwardOpenReplyWithTrailingBytes : public testing::TestWithParam<ForwardOpenCase> {};

TEST_P(ForwardOpenReplyWithTrailingBytes, IsReadByItsDeclaredItems) {
    const ForwardOpenCase& c = GetParam();
    LogCapture log;
    if (c.outcome == Outcome::ERROR) {
        try {
            parseForwardOpenReply(bytes(c.hex), false, kContext);
            FAIL() << "accepted";
        } catch (const Error& error) {
            EXPECT_EQ(std::string(error.what()).rfind(std::string(kContext) + ": malformed reply", 0), 0u)
                << error.what();
        }
        return;
    }
    const ForwardOpenResult result = parseForwardOpenReply(bytes(c.hex), false, kContext);
    if (c.outcome == Outcome::SUCCESS) {
        ASSERT_TRUE(std::holds_alternative<ForwardOpenSuccess>(result));
        const auto& success = std::get<ForwardOpenSuccess>(result);
        EXPECT_EQ(success.o2tConnectionId, 0x00120013u);
        EXPECT_EQ(success.t2oConnectionId, 0x20000001u);
        EXPECT_EQ(success.t2oApi, 4000u);
        EXPECT_FALSE(success.t2oSockaddr) << "an uncounted item was read as one of the reply's";
    } else {
        ASSERT_TRUE(std::holds_alternative<ForwardOpenRefusal>(result));
        const auto& refusal = std::get<ForwardOpenRefusal>(result);
        EXPECT_EQ(refusal.generalStatus, 0x01);
        EXPECT_EQ(refusal.extendedStatus(), 0x0127);
        EXPECT_EQ(refusal.expectedSize(), 2);
    }
    const auto notes = log.find(utils::LogLevel::DEBUG, std::string(kContext) + ": ignoring ");
    if (c.ignoredBytes == 0) {
        EXPECT_TRUE(notes.empty()) << notes.front();
    } else {
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_NE(notes.front().find("ignoring " + std::to_string(c.ignoredBytes) + " byte(s) after the "),
                  std::string::npos)
            << notes.front();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForwardOpenReplyWithTrailingBytes,
    testing::Values(
        ForwardOpenCase{"Success", kSuccessItems, Outcome::SUCCESS, 0},
        ForwardOpenCase{"SuccessWithUncountedItem", kSuccessItems + kUncountedT2oSockaddr, Outcome::SUCCESS, 20},
        ForwardOpenCase{"SuccessWithGarbage", kSuccessItems + kGarbage, Outcome::SUCCESS, 3},
        ForwardOpenCase{"SuccessWithItemOverrun", kSuccessItemOverrun, Outcome::ERROR, 0},
        // Count 3 declares the sockaddr item, which is cut short: an error, not an ignored tail.
        ForwardOpenCase{"SuccessWithDeclaredItemCutShort",
                        "03" + kSuccessItems.substr(2) + " 01 80 10 00 00 02 08 AE 7F 00", Outcome::ERROR, 0},
        // Bytes inside the data item after the application reply it declares.
        ForwardOpenCase{"SuccessWithBytesAfterApplicationReply",
                        "02 00  00 00 00 00  B2 00 20 00 D4 00 00 00 13 00 12 00 01 00 00 20 EF BE 56 01 45 23 01 "
                        "00 D0 07 00 00 A0 0F 00 00 00 00 FF FF",
                        Outcome::SUCCESS, 2},
        ForwardOpenCase{"Refusal", kRefusalItems, Outcome::REFUSAL, 0},
        ForwardOpenCase{"RefusalWithUncountedItem", kRefusalItems + kUncountedT2oSockaddr, Outcome::REFUSAL, 20},
        ForwardOpenCase{"RefusalWithGarbage", kRefusalItems + kGarbage, Outcome::REFUSAL, 3},
        ForwardOpenCase{"RefusalWithItemOverrun", kRefusalItemOverrun, Outcome::ERROR, 0},
        ForwardOpenCase{"RefusalWithDeclaredItemCutShort",
                        "03" + kRefusalItems.substr(2) + " 01 80 10 00 00 02", Outcome::ERROR, 0}),
    [](const testing::TestParamInfo<ForwardOpenCase>& info) { return info.param.name; });

struct ForwardCloseCase {
    const char* name;
    std::string hex;
    std::uint8_t generalStatus;  // 0xFF: a malformed reply
};

class ForwardCloseReplyWithTrailingBytes : public testing::TestWithParam<ForwardCloseCase> {};

TEST_P(ForwardCloseReplyWithTrailingBytes, IsReadByItsDeclaredItems) {
    const ForwardCloseCase& c = GetParam();
    if (c.generalStatus == 0xFF) {
        EXPECT_THROW(parseForwardCloseReply(bytes(c.hex), "Forward Close"), Error);
        return;
    }
    EXPECT_EQ(parseForwardCloseReply(bytes(c.hex), "Forward Close").generalStatus, c.generalStatus);
}

// Success: triad echo, no application reply (14 bytes). Refusal 0x01/0x0107 (16 bytes).
const std::string kCloseSuccess = "02 00 00 00 00 00 B2 00 0E 00 CE 00 00 00 EF BE 56 01 45 23 01 00 00 00";
const std::string kCloseRefusal = "02 00 00 00 00 00 B2 00 10 00 CE 00 01 01 07 01 EF BE 56 01 45 23 01 00 04 00";

INSTANTIATE_TEST_SUITE_P(
    Cases, ForwardCloseReplyWithTrailingBytes,
    testing::Values(
        ForwardCloseCase{"SuccessWithUncountedItem", kCloseSuccess + kUncountedT2oSockaddr, 0},
        ForwardCloseCase{"SuccessWithGarbage", kCloseSuccess + kGarbage, 0},
        ForwardCloseCase{"SuccessWithBytesAfterApplicationReply",
                         "02 00 00 00 00 00 B2 00 0F 00 CE 00 00 00 EF BE 56 01 45 23 01 00 00 00 77", 0},
        ForwardCloseCase{"SuccessWithItemOverrun",
                         "02 00 00 00 00 00 B2 00 0F 00 CE 00 00 00 EF BE 56 01 45 23 01 00 00 00", 0xFF},
        ForwardCloseCase{"RefusalWithUncountedItem", kCloseRefusal + kUncountedT2oSockaddr, 0x01},
        ForwardCloseCase{"RefusalWithGarbage", kCloseRefusal + kGarbage, 0x01},
        ForwardCloseCase{"RefusalWithItemOverrun",
                         "02 00 00 00 00 00 B2 00 11 00 CE 00 01 01 07 01 EF BE 56 01 45 23 01 00 04 00", 0xFF}),
    [](const testing::TestParamInfo<ForwardCloseCase>& info) { return info.param.name; });

TEST(CommonPacketFormat, KeepsBytesAfterTheDeclaredItemsApart) {
    const auto raw = bytes("01 00  B2 00 02 00 AA BB  01 80 10 00");
    const auto packet = encapsulation::parseCpf(raw);
    ASSERT_TRUE(packet);
    ASSERT_EQ(packet->items.size(), 1u);
    EXPECT_EQ(hexText(packet->items[0].data), "AA BB");
    EXPECT_EQ(hexText(packet->trailing), "01 80 10 00");
}

} // namespace
} // namespace eipScanner::test
