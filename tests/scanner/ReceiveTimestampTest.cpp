// The time of receipt is the kernel's: a datagram that waited in the socket's buffer while its
// reader was held carries the time it arrived, not the time it was read.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "support/FreePort.h"
#include "eipScanner/sockets/UdpSocket.h"

namespace eipScanner::test {
namespace {

using namespace std::chrono_literals;
using sockets::EndPoint;
using sockets::UdpSocket;

std::int64_t realtimeNs() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

struct Case {
    const char* name;
    bool group;
};

class ReceiveTimestamp : public ::testing::TestWithParam<Case> {};

TEST_P(ReceiveTimestamp, IsTheArrivalNotTheRead) {
    const std::uint16_t port = testsupport::freeUdpPort();
    const EndPoint loopbackGroup{0xEF'2A'00'07, port};  // 239.42.0.7, joined on lo
    std::unique_ptr<UdpSocket> socket =
        GetParam().group ? std::make_unique<UdpSocket>(loopbackGroup, UdpSocket::namedInterface("127.0.0.1"))
                         : std::make_unique<UdpSocket>(port);

    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sender, 0);
    in_addr loopback{htonl(INADDR_LOOPBACK)};
    ::setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
    const sockaddr_in to = (GetParam().group ? loopbackGroup : EndPoint{INADDR_LOOPBACK, port}).toSockaddr();
    const std::array<std::uint8_t, 4> bytes{1, 2, 3, 4};

    // The kernel turns stamping on for the host asynchronously when the first socket asks for it;
    // until then it stamps a datagram when it is read. So the first rounds on a quiet host may show
    // the read time: every round's stamp lies between the send and the read, and one of them, at
    // the latest, shows the arrival (a clock read at the receive could never be before `queued`).
    bool arrivalSeen = false;
    for (int round = 0; round < 20 && !arrivalSeen; ++round) {
        const std::int64_t beforeSend = realtimeNs();
        ASSERT_EQ(::sendto(sender, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(bytes.size()));
        // Queued by now: the kernel has stamped it, whatever happens to this thread from here on.
        ASSERT_TRUE(socket->waitReadable(60s));
        const std::int64_t queued = realtimeNs();
        // Stands for a worker held elsewhere (a listener, a stall) while the datagram waits.
        std::this_thread::sleep_for(50ms);
        const std::int64_t beforeRead = realtimeNs();
        ASSERT_EQ(socket->receiveBatch(), 1u);
        const std::int64_t afterRead = realtimeNs();
        const std::int64_t stamp = socket->receivedNs(0);
        EXPECT_GE(stamp, beforeSend);
        EXPECT_LE(stamp, afterRead);
        EXPECT_EQ(socket->datagram(0).size(), bytes.size());
        arrivalSeen = stamp <= queued && stamp < beforeRead;
    }
    ::close(sender);
    EXPECT_TRUE(arrivalSeen) << "no datagram carried its time of arrival";
}

INSTANTIATE_TEST_SUITE_P(Sockets, ReceiveTimestamp,
                         ::testing::Values(Case{"PointToPoint", false}, Case{"MulticastGroup", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace eipScanner::test
