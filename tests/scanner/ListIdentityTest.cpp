// The ListIdentity reply's identity item decoded field by field, from bytes written out by hand
// in the layout Wireshark's dissect_item_list_identity reads.
#include <gtest/gtest.h>

#include "HexBytes.h"
#include "eipScanner/encapsulation/ListIdentity.h"
#include "eipScanner/utils/Error.h"

namespace eipScanner::test {
namespace {

using namespace encapsulation;

// One item (count 1), type 0x000C, 0x27 = 39 bytes: version 1; sockaddr AF_INET 2, port 0xAF12,
// 192.168.1.10, 8 zero bytes (big-endian); vendor 0x0001; device type 0x000C; product code
// 0x0041; revision 2.03; status 0x0034; serial 0x00C0FFEE; name "PLC-5" (5 bytes); state 3.
constexpr const char* kReply =
    "01 00  0C 00 27 00"
    "01 00  00 02 AF 12 C0 A8 01 0A 00 00 00 00 00 00 00 00"
    "01 00  0C 00  41 00  02 03  34 00  EE FF C0 00"
    "05 50 4C 43 2D 35  03";

TEST(ListIdentity, DecodesEveryField) {
    const Identity identity = decodeListIdentityReply(bytes(kReply));
    EXPECT_EQ(identity.encapsulationVersion, 1);
    EXPECT_EQ(identity.vendorId, 1);
    EXPECT_EQ(identity.deviceType, 0x0C);
    EXPECT_EQ(identity.productCode, 0x41);
    EXPECT_EQ(identity.revisionMajor, 2);
    EXPECT_EQ(identity.revisionMinor, 3);
    EXPECT_EQ(identity.status, 0x0034);
    EXPECT_EQ(identity.serialNumber, 0x00C0FFEEu);
    EXPECT_EQ(identity.productName, "PLC-5");
    EXPECT_EQ(identity.state, 3);
}

TEST(ListIdentity, AShortItemIsRefusedWithItsSize) {
    // the same item without its state byte, its length one less
    auto cut = bytes(kReply);
    cut.pop_back();
    cut[4] = 0x26;
    try {
        decodeListIdentityReply(cut);
        FAIL() << "accepted a cut item";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "ListIdentity reply: identity item of 38 bytes, at least 39 needed");
    }
}

TEST(ListIdentity, AReplyWithoutTheItemIsRefused) {
    EXPECT_THROW(decodeListIdentityReply(bytes("01 00 00 01 00 00")), Error);  // one ListServices item, empty
    EXPECT_THROW(decodeListIdentityReply(bytes("02 00 0C 00")), Error);        // count larger than the items
}

} // namespace
} // namespace eipScanner::test
