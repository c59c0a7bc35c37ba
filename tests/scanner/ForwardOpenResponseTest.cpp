// Forward Open replies: success with its sockaddr items, refusals with their statuses and the
// sizes a device expects, and replies that are short or for another service.
#include <gtest/gtest.h>

#include "HexBytes.h"
#include "eipScanner/cip/connectionManager/ForwardOpenPlan.h"
#include "eipScanner/cip/connectionManager/ForwardOpenResponse.h"
#include "eipScanner/utils/Error.h"

namespace eipScanner::test {
namespace {

using namespace cip::connectionManager;

constexpr const char* kContext = "Forward Open to 127.0.0.2:44818";

// The reply's CPF as OpENer sends it (worked example), with the 0x8000 item.
const char* kSuccess =
    "03 00 00 00 00 00 B2 00 1E 00 "
    "D4 00 00 00 13 00 12 00 01 00 00 20 EF BE 56 01 45 23 01 00 D0 07 00 00 A0 0F 00 00 00 00 "
    "00 80 10 00 00 02 08 AF 00 00 00 00 00 00 00 00 00 00 00 00";

ForwardOpenResult parse(const std::string& hex, bool large = false) {
    return parseForwardOpenReply(bytes(hex), large, kContext);
}

DirectionLayout layout(std::uint32_t word, bool header) { return layoutDirection(word, header, false, "X"); }

std::string errorText(const std::string& hex) {
    try {
        parse(hex);
    } catch (const Error& error) {
        return error.what();
    }
    return "no exception";
}

TEST(ForwardOpenResponse, SuccessGivesIdsApisAndTheO2tPort) {
    const auto result = parse(kSuccess);
    ASSERT_TRUE(std::holds_alternative<ForwardOpenSuccess>(result));
    const auto& success = std::get<ForwardOpenSuccess>(result);
    EXPECT_EQ(success.o2tConnectionId, 0x00120013u);
    EXPECT_EQ(success.t2oConnectionId, 0x20000001u);
    EXPECT_EQ(success.connectionSerialNumber, 0xBEEF);
    EXPECT_EQ(success.originatorVendorId, 342);
    EXPECT_EQ(success.originatorSerialNumber, 0x12345u);
    EXPECT_EQ(success.o2tApi, 2000u);
    EXPECT_EQ(success.t2oApi, 4000u);
    ASSERT_TRUE(success.o2tSockaddr);
    EXPECT_EQ(success.o2tSockaddr->port, 2223);
    EXPECT_FALSE(success.t2oSockaddr);
}

TEST(ForwardOpenResponse, MulticastSuccessNamesTheGroupAndTheTargetsT2oId) {
    const auto result = parse(
        "04 00 00 00 00 00 B2 00 1E 00 "                                     // four items; the reply, 30 bytes
        "D4 00 00 00 "                                                       // Forward Open reply, success
        "13 00 12 00 "                                                       // O->T ID 0x00120013
        "0F A0 F9 BC "                                                       // T->O ID 0xBCF9A00F: the target's
        "EF BE 56 01 45 23 01 00 D0 07 00 00 D0 07 00 00 00 00 "
        "00 80 10 00 00 02 08 AE 00 00 00 00 00 00 00 00 00 00 00 00 "       // O->T to 0.0.0.0:2222
        "01 80 10 00 00 02 08 AE EF C0 01 20 00 00 00 00 00 00 00 00");      // T->O group 239.192.1.32:2222
    const auto& success = std::get<ForwardOpenSuccess>(result);
    EXPECT_EQ(success.t2oConnectionId, 0xBCF9A00Fu);
    ASSERT_TRUE(success.t2oSockaddr);
    EXPECT_EQ(success.t2oSockaddr->address, 0xEFC00120u);
    EXPECT_EQ(success.t2oSockaddr->port, 2222);
}

TEST(ForwardOpenResponse, SuccessAcceptsSockaddrItemsInEitherOrderAndAnApplicationReply) {
    const auto result = parse(
        "04 00 00 00 00 00 B2 00 20 00 "
        "D4 00 00 00 13 00 12 00 01 00 00 20 EF BE 56 01 45 23 01 00 D0 07 00 00 D0 07 00 00 01 00 AA BB "
        "01 80 10 00 00 02 0D 05 00 00 00 00 00 00 00 00 00 00 00 00 "
        "00 80 10 00 00 02 08 AE 00 00 00 00 00 00 00 00 00 00 00 00");
    const auto& success = std::get<ForwardOpenSuccess>(result);
    EXPECT_EQ(success.o2tSockaddr->port, 2222);
    EXPECT_EQ(success.t2oSockaddr->port, 3333);
}

TEST(ForwardOpenResponse, InvalidO2tSizeCarriesTheExpectedSize) {
    const auto result = parse(
        "02 00 00 00 00 00 B2 00 12 00 "
        "D4 00 01 02 27 01 02 00 EF BE 56 01 45 23 01 00 00 00");
    ASSERT_TRUE(std::holds_alternative<ForwardOpenRefusal>(result));
    const auto& refusal = std::get<ForwardOpenRefusal>(result);
    EXPECT_EQ(refusal.generalStatus, 0x01);
    EXPECT_EQ(refusal.extendedStatus(), 0x0127);
    EXPECT_EQ(refusal.expectedSize(), 2);
    EXPECT_EQ(describeForwardOpenRefusal(refusal, layout(0x4800, true), layout(0x4800, false)),
              "general status 0x01 (connection failure), extended status 0x0127 (invalid O->T size), expected "
              "size 2: the device expects an O->T size of 2 bytes, too small for the run/idle header");
}

TEST(ForwardOpenResponse, InvalidT2oSizeIsTranslatedBackToDataBytes) {
    const auto result = parse(
        "02 00 00 00 00 00 B2 00 12 00 "
        "D4 00 01 02 28 01 22 00 EF BE 56 01 45 23 01 00 00 00");
    const auto& refusal = std::get<ForwardOpenRefusal>(result);
    EXPECT_EQ(describeForwardOpenRefusal(refusal, layout(0x4800, true), layout(0x4800 | 100, false)),
              "general status 0x01 (connection failure), extended status 0x0128 (invalid T->O size), expected "
              "size 34: the device expects 32 T->O data bytes, not 100");
}

TEST(ForwardOpenResponse, ConnectionInUseIsNamed) {
    const auto result = parse(
        "02 00 00 00 00 00 B2 00 10 00 "
        "D4 00 01 01 00 01 EF BE 56 01 45 23 01 00 00 00");
    const auto& refusal = std::get<ForwardOpenRefusal>(result);
    EXPECT_EQ(refusal.extendedStatus(), 0x0100);
    EXPECT_FALSE(refusal.expectedSize());
    EXPECT_EQ(describeForwardOpenRefusal(refusal, layout(0x4800, true), layout(0x4800, false)),
              "general status 0x01 (connection failure), extended status 0x0100 (connection in use or duplicate "
              "Forward Open)");
}

TEST(ForwardOpenResponse, RefusalWithoutBodyOrExtendedStatus) {
    // Service not supported, as a device without Large Forward Open answers.
    const auto result = parse("02 00 00 00 00 00 B2 00 04 00 DB 00 08 00", true);
    const auto& refusal = std::get<ForwardOpenRefusal>(result);
    EXPECT_EQ(describeForwardOpenRefusal(refusal, layout(0x4800, true), layout(0x4800, false)),
              "general status 0x08 (service not supported)");
}

struct BadReply {
    const char* name;
    const char* hex;
    const char* message;
};

class ForwardOpenBadReply : public testing::TestWithParam<BadReply> {};

TEST_P(ForwardOpenBadReply, IsAClearError) {
    const std::string text = errorText(GetParam().hex);
    EXPECT_EQ(text.rfind(kContext, 0), 0u) << text;
    EXPECT_NE(text.find(GetParam().message), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForwardOpenBadReply,
    testing::Values(
        BadReply{"TruncatedSuccess",
                 "02 00 00 00 00 00 B2 00 0E 00 D4 00 00 00 13 00 12 00 01 00 00 20 EF BE",
                 "success reply too short (10 bytes, expected 26)"},
        BadReply{"ApplicationReplyMissing",
                 "02 00 00 00 00 00 B2 00 1E 00 D4 00 00 00 13 00 12 00 01 00 00 20 EF BE 56 01 45 23 01 00 "
                 "D0 07 00 00 D0 07 00 00 02 00",
                 "success reply too short (26 bytes, expected 30)"},
        BadReply{"WrongService", "02 00 00 00 00 00 B2 00 04 00 CE 00 00 00", "reply has service 0xCE, expected 0xD4"},
        BadReply{"ItemLengthBeyondData", "02 00 00 00 00 00 B2 00 40 00 D4 00 00 00", "malformed reply"},
        BadReply{"NoUnconnectedData", "01 00 00 00 00 00", "no unconnected data item"},
        BadReply{"StatusWordsCutShort", "02 00 00 00 00 00 B2 00 05 00 D4 00 01 02 27", "reply too short"},
        BadReply{"ShortSockaddr",
                 "03 00 00 00 00 00 B2 00 1E 00 D4 00 00 00 13 00 12 00 01 00 00 20 EF BE 56 01 45 23 01 00 "
                 "D0 07 00 00 D0 07 00 00 00 00 00 80 04 00 00 02 08 AE",
                 "sockaddr item 0x8000 has 4 bytes, expected 16"},
        BadReply{"Empty", "", "malformed reply"}),
    [](const testing::TestParamInfo<BadReply>& info) { return info.param.name; });

} // namespace
} // namespace eipScanner::test
