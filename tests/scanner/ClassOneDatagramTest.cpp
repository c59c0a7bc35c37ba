// Class-1 datagrams: the T->O parse (sequence count before any header), the shapes that decide
// whose drop a bad datagram is, and the O->T heartbeat encoding.
#include <gtest/gtest.h>

#include "HexBytes.h"
#include "eipScanner/io/ClassOneDatagram.h"

namespace eipScanner::test {
namespace {

using io::ClassOneDatagram;

TEST(ClassOneDatagram, T2oDatagramOfTheWorkedExample) {
    const auto raw = bytes("02 00 02 80 08 00 01 00 00 20 2A 00 00 00 B1 00 05 00 07 00 01 0A FF");
    const ClassOneDatagram datagram = io::parseClassOneDatagram(raw);
    EXPECT_EQ(datagram.shape, ClassOneDatagram::Shape::VALID);
    EXPECT_EQ(datagram.connectionId, 0x20000001u);
    EXPECT_EQ(datagram.encapsulationSequence, 42u);
    // The CIP sequence count comes first in the connected data.
    EXPECT_EQ(hexText(datagram.connectedData), "07 00 01 0A FF");
}

TEST(ClassOneDatagram, ItemsAreFoundByTypeInEitherOrder) {
    const auto raw = bytes("02 00 B1 00 02 00 07 00 02 80 08 00 01 00 00 20 2A 00 00 00");
    const ClassOneDatagram datagram = io::parseClassOneDatagram(raw);
    EXPECT_EQ(datagram.shape, ClassOneDatagram::Shape::VALID);
    EXPECT_EQ(hexText(datagram.connectedData), "07 00");
}

struct Shaped {
    const char* name;
    const char* hex;
    ClassOneDatagram::Shape shape;
};

class ClassOneDatagramShape : public testing::TestWithParam<Shaped> {};

TEST_P(ClassOneDatagramShape, Classifies) {
    EXPECT_EQ(io::parseClassOneDatagram(bytes(GetParam().hex)).shape, GetParam().shape);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClassOneDatagramShape,
    testing::Values(
        Shaped{"Empty", "", ClassOneDatagram::Shape::NO_ADDRESS},
        Shaped{"AddressCut", "02 00 02 80 08 00 01 00 00", ClassOneDatagram::Shape::NO_ADDRESS},
        Shaped{"ClassZeroAddress", "02 00 A1 00 04 00 01 00 00 20 B1 00 02 00 07 00", ClassOneDatagram::Shape::NO_ADDRESS},
        Shaped{"DataCut", "02 00 02 80 08 00 01 00 00 20 2A 00 00 00 B1 00 05 00 07 00 01",
               ClassOneDatagram::Shape::BAD_DATA},
        Shaped{"NoDataItem", "01 00 02 80 08 00 01 00 00 20 2A 00 00 00", ClassOneDatagram::Shape::BAD_DATA},
        Shaped{"TrailingByte", "02 00 02 80 08 00 01 00 00 20 2A 00 00 00 B1 00 02 00 07 00 FF",
               ClassOneDatagram::Shape::BAD_DATA},
        Shaped{"ThirdItem", "03 00 02 80 08 00 01 00 00 20 2A 00 00 00 B1 00 02 00 07 00 00 00 00 00",
               ClassOneDatagram::Shape::BAD_DATA}),
    [](const testing::TestParamInfo<Shaped>& info) { return info.param.name; });

TEST(ClassOneDatagram, SequenceNumbersCompareAcrossTheWrap) {
    EXPECT_TRUE(io::isNewerSequence(2, 1));
    EXPECT_FALSE(io::isNewerSequence(1, 1));
    EXPECT_FALSE(io::isNewerSequence(1, 2));
    EXPECT_TRUE(io::isNewerSequence(0, 0xFFFFFFFF));
    EXPECT_TRUE(io::isNewerSequence(5, 0xFFFFFFF0));
    EXPECT_FALSE(io::isNewerSequence(0xFFFFFFF0, 5));
    EXPECT_TRUE(io::isNewerSequence(0x7FFFFFFF, 0));
    EXPECT_FALSE(io::isNewerSequence(0x80000000, 0));  // half way round counts as old
}

TEST(ClassOneDatagram, HeartbeatWithRunHeader) {
    std::vector<std::uint8_t> out;
    io::encodeClassOneDatagram(out, 0x00120013, 1, 1, io::kRunIdleRun, 0);
    EXPECT_EQ(hexText(out), "02 00 02 80 08 00 13 00 12 00 01 00 00 00 B1 00 06 00 01 00 01 00 00 00");
}

TEST(ClassOneDatagram, HeartbeatOfAHeartbeatPointCarriesOnlyTheSequenceCount) {
    std::vector<std::uint8_t> out;
    io::encodeClassOneDatagram(out, 0x9CC70016, 0xFFFFFFFF, 0xFFFF, std::nullopt, 0);
    EXPECT_EQ(hexText(out), "02 00 02 80 08 00 16 00 C7 9C FF FF FF FF B1 00 02 00 FF FF");
}

TEST(ClassOneDatagram, OutputDataIsZeroFilledToTheAnnouncedSize) {
    std::vector<std::uint8_t> out;
    io::encodeClassOneDatagram(out, 1, 2, 3, io::kRunIdleRun, 3);
    EXPECT_EQ(hexText(out), "02 00 02 80 08 00 01 00 00 00 02 00 00 00 B1 00 09 00 03 00 01 00 00 00 00 00 00");
}

} // namespace
} // namespace eipScanner::test
