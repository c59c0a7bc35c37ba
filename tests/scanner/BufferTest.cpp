// The byte reader/writer: explicit little- and big-endian fields, and a reader that fails
// softly (zeros, ok() false) instead of reading past the end.
#include <gtest/gtest.h>

#include "HexBytes.h"
#include "eipScanner/utils/Buffer.h"

namespace eipScanner::test {
namespace {

using utils::BufferReader;
using utils::BufferWriter;

TEST(Buffer, WriterPutsLittleEndianByDefaultAndBigEndianWhenAsked) {
    std::vector<std::uint8_t> out;
    BufferWriter writer(out);
    writer.u8(0x01).u16le(0x0203).u32le(0x04050607).u16be(0x08AE).u32be(0x7F000001).u64le(0x1122334455667788).zeros(2);
    EXPECT_EQ(hexText(out), "01 03 02 07 06 05 04 08 AE 7F 00 00 01 88 77 66 55 44 33 22 11 00 00");
}

TEST(Buffer, ReaderReadsWhatTheWriterWrote) {
    const auto data = bytes("01 03 02 07 06 05 04 08 AE 7F 00 00 01 AA BB");
    BufferReader reader(data);
    EXPECT_EQ(reader.u8(), 0x01);
    EXPECT_EQ(reader.u16le(), 0x0203);
    EXPECT_EQ(reader.u32le(), 0x04050607u);
    EXPECT_EQ(reader.u16be(), 0x08AE);
    EXPECT_EQ(reader.u32be(), 0x7F000001u);
    const auto rest = reader.bytes(2);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[1], 0xBB);
    EXPECT_TRUE(reader.atEnd());
}

TEST(Buffer, ReadingPastTheEndYieldsZeroAndStaysFailed) {
    const auto data = bytes("01 02 03");
    BufferReader reader(data);
    EXPECT_EQ(reader.u16le(), 0x0201);
    EXPECT_EQ(reader.u32le(), 0u);  // only one byte left
    EXPECT_FALSE(reader.ok());
    EXPECT_EQ(reader.u8(), 0);  // even though a byte remains, the reader stays failed
    EXPECT_FALSE(reader.atEnd());
    EXPECT_TRUE(reader.bytes(1).empty());
}

TEST(Buffer, AtEndNeedsEveryByteConsumed) {
    const auto data = bytes("01 02");
    BufferReader reader(data);
    reader.u8();
    EXPECT_TRUE(reader.ok());
    EXPECT_FALSE(reader.atEnd());
    EXPECT_EQ(reader.remaining(), 1u);
}

} // namespace
} // namespace eipScanner::test
