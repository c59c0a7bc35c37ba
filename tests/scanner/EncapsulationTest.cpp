// Encapsulation framing, CPF items and the big-endian sockaddr item, against the byte layouts
// that Wireshark decodes.
#include <gtest/gtest.h>

#include "HexBytes.h"
#include "eipScanner/encapsulation/CommonPacketFormat.h"
#include "eipScanner/encapsulation/EncapsPacket.h"
#include "eipScanner/encapsulation/EncapsStatus.h"
#include "eipScanner/encapsulation/SockaddrInfo.h"

namespace eipScanner::test {
namespace {

using namespace encapsulation;

TEST(Encapsulation, RegisterSessionRequestBytes) {
    std::vector<std::uint8_t> packet;
    const auto body = bytes("01 00 00 00");
    encodeEncapsPacket(packet, EncapsCommand::REGISTER_SESSION, 0, 1, body);
    EXPECT_EQ(hexText(packet),
              "65 00 04 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00");
}

TEST(Encapsulation, HeaderDecodesEveryField) {
    const auto raw = bytes("6F 00 42 00 44 33 22 11 64 00 00 00 01 02 03 04 05 06 07 08 00 00 00 00");
    const EncapsHeader header = decodeEncapsHeader(std::span<const std::uint8_t, 24>(raw.data(), 24));
    EXPECT_EQ(header.command, 0x006F);
    EXPECT_EQ(header.length, 0x42);
    EXPECT_EQ(header.sessionHandle, 0x11223344u);
    EXPECT_EQ(header.status, 0x64u);
    EXPECT_EQ(header.senderContext, 0x0807060504030201u);
    EXPECT_EQ(header.options, 0u);
}

TEST(Encapsulation, StatusTextNamesTheCode) {
    EXPECT_EQ(describeEncapsStatus(0x64), "encapsulation status 0x0064 (invalid session handle)");
    EXPECT_EQ(describeEncapsStatus(0x69), "encapsulation status 0x0069 (unsupported encapsulation protocol version)");
    EXPECT_EQ(describeEncapsStatus(0x1234), "encapsulation status 0x1234 (unknown status)");
}

TEST(CommonPacketFormat, ParsesItemsByTheirLengths) {
    const auto raw = bytes("03 00 | 00 00 00 00 | B2 00 02 00 AA BB | 00 80 10 00 00 02 08 AE 00 00 00 00 00 00 00 00 00 00 00 00");
    const auto packet = parseCpf(raw);
    ASSERT_TRUE(packet);
    const auto* items = &packet->items;
    ASSERT_EQ(items->size(), 3u);
    EXPECT_TRUE((*items)[0].is(CpfItemId::NULL_ADDRESS));
    EXPECT_EQ(hexText((*items)[1].data), "AA BB");
    const CpfItem* sockaddr = findCpfItem(*items, CpfItemId::O2T_SOCKADDR_INFO);
    ASSERT_NE(sockaddr, nullptr);
    EXPECT_EQ(sockaddr->data.size(), 16u);
    EXPECT_EQ(findCpfItem(*items, CpfItemId::T2O_SOCKADDR_INFO), nullptr);
}

TEST(CommonPacketFormat, RejectsItemsThatOverrunTheBytes) {
    EXPECT_FALSE(parseCpf(bytes("02 00 00 00 00 00 B2 00 04 00 AA BB")));      // item cut short
    EXPECT_FALSE(parseCpf(bytes("02 00 00 00 00 00")));                        // second item missing
    EXPECT_FALSE(parseCpf(bytes("01")));                                       // not even a count
    EXPECT_TRUE(parseCpf(bytes("00 00")));
}

TEST(SockaddrInfo, IsBigEndian) {
    EXPECT_EQ(hexText(SockaddrInfo{SockaddrInfo::kAfInet, 3333, 0}.encode()),
              "00 02 0D 05 00 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(hexText(SockaddrInfo{SockaddrInfo::kAfInet, 2222, 0xEFC00101}.encode()),
              "00 02 08 AE EF C0 01 01 00 00 00 00 00 00 00 00");
    const auto decoded = SockaddrInfo::decode(bytes("00 02 08 AE 7F 00 00 02 00 00 00 00 00 00 00 00"));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->port, 2222);
    EXPECT_EQ(decoded->address, 0x7F000002u);
    EXPECT_FALSE(SockaddrInfo::decode(bytes("00 02 08 AE 7F 00 00 02")));
}

} // namespace
} // namespace eipScanner::test
