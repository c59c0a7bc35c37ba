// Forward Close request bytes (with the reserved byte after the path size) and its replies.
#include <gtest/gtest.h>

#include "HexBytes.h"
#include "eipScanner/cip/UnconnectedMessage.h"
#include "eipScanner/cip/connectionManager/ExtendedStatus.h"
#include "eipScanner/cip/connectionManager/ForwardClose.h"
#include "eipScanner/utils/Error.h"

namespace eipScanner::test {
namespace {

using namespace cip::connectionManager;

TEST(ForwardClose, RequestMatchesTheWorkedExample) {
    const ForwardCloseRequest request{0x0A, 0x05, 0xBEEF, 342, 0x12345, {0x20, 0x04, 0x24, 0x04, 0x2C, 0x02, 0x2C, 0x01}};
    EXPECT_EQ(hexText(cip::encodeUnconnectedCpf(encodeForwardCloseRequest(request))),
              "02 00 00 00 00 00 B2 00 1A 00 "
              "4E 02 20 06 24 01 0A 05 EF BE 56 01 45 23 01 00 04 00 20 04 24 04 2C 02 2C 01");
}

TEST(ForwardClose, SuccessReply) {
    const auto result = parseForwardCloseReply(
        bytes("02 00 00 00 00 00 B2 00 0E 00 CE 00 00 00 EF BE 56 01 45 23 01 00 00 00"), "Forward Close");
    EXPECT_EQ(result.generalStatus, 0);
}

TEST(ForwardClose, RefusalIsReturnedWithItsStatus) {
    const auto result = parseForwardCloseReply(
        bytes("02 00 00 00 00 00 B2 00 10 00 CE 00 01 01 07 01 EF BE 56 01 45 23 01 00 04 00"), "Forward Close");
    EXPECT_EQ(result.generalStatus, 0x01);
    EXPECT_EQ(describeConnectionManagerStatus(result.generalStatus, result.additionalStatus),
              "general status 0x01 (connection failure), extended status 0x0107 (target connection not found)");
}

TEST(ForwardClose, ShortOrForeignRepliesThrow) {
    EXPECT_THROW(parseForwardCloseReply(bytes("02 00 00 00 00 00 B2 00 08 00 CE 00 00 00 EF BE 56 01"), "FC"), Error);
    EXPECT_THROW(parseForwardCloseReply(bytes("02 00 00 00 00 00 B2 00 04 00 D4 00 00 00"), "FC"), Error);
}

TEST(ConnectionManagerStatus, OtherGeneralStatusesShowTheirWords) {
    EXPECT_EQ(describeConnectionManagerStatus(0x0F, {}), "general status 0x0F (privilege violation)");
    EXPECT_EQ(describeConnectionManagerStatus(0x01, {0x0112, 0x0000, 0x07D0}),
              "general status 0x01 (connection failure), extended status 0x0112 (RPI value not acceptable), "
              "additional words 0x0000 0x07D0");
    EXPECT_EQ(describeConnectionManagerStatus(0x01, {0x0999}),
              "general status 0x01 (connection failure), extended status 0x0999 (unknown extended status)");
}

} // namespace
} // namespace eipScanner::test
