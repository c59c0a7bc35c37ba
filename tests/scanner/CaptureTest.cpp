// A whole exchange (session, Forward Open, I/O, Forward Close) captured on loopback and decoded
// by tshark: no malformed packets or expert errors, the Forward Open fields as intended and the
// heartbeats marked as scheduled I/O.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include "support/FreePort.h"
#include "support/SimPlc.h"
#include "support/Subprocess.h"
#include "bridge/eip/BridgeForwardOpen.h"
#include "eipScanner/ConnectionManager.h"
#include "eipScanner/SessionInfo.h"

namespace eipScanner::test {
namespace {

using namespace testsupport;  // the simulated PLC, free ports and the other test helpers

using namespace std::chrono_literals;
using Stream = Subprocess::Stream;

class TempFile {
public:
    explicit TempFile(const std::string& suffix)
        : _path(std::filesystem::temp_directory_path() /
                ("quarvel-scanner-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()) + suffix)) {}
    ~TempFile() { std::filesystem::remove(_path); }
    std::string path() const { return _path.string(); }

private:
    std::filesystem::path _path;
};

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0, end;
    while ((end = text.find('\n', start)) != std::string::npos) {
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string hexId(std::uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", id);
    return text;
}

// Sends UDP probes to the discard port of `address` until tshark finds one in the capture file.
bool waitUntilCaptured(const std::string& file, const std::string& address) {
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(9);
    ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        ::sendto(probe, "probe", 5, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
        std::this_thread::sleep_for(100ms);
        seen = !runToEnd({"tshark", "-n", "-r", file, "-Y", "udp.dstport == 9"}).empty();
    }
    ::close(probe);
    return seen;
}

TEST(ScannerCapture, AWholeExchangeDecodesCleanlyInTshark) {
    // Wireshark tells requests from replies by the registered port 44818 only; without that it
    // cannot match a Forward Open reply to its request. Hence 44818, on an address of our own.
    SimPlc plc({"--t2o-size", "0", "--encap-port", "44818"}, loopbackAddressWithFreeTcpPort(44818));
    const std::uint16_t port = freeUdpPort();
    TempFile capture(".pcapng");
    Subprocess dumpcap({"dumpcap", "-i", "lo", "-f", "host " + plc.address(), "-w", capture.path()});
    ASSERT_TRUE(dumpcap.waitForText(Stream::ERR, "Capturing on", 20s)) << dumpcap.text(Stream::ERR);
    // dumpcap says so a little before its filter is in place: probe until a probe is in the file.
    ASSERT_TRUE(waitUntilCaptured(capture.path(), plc.address())) << dumpcap.text(Stream::ERR);

    std::uint16_t serial = 0;
    std::uint32_t o2tId = 0, t2oId = 0;
    {
        auto session = std::make_shared<SessionInfo>(plc.address(), plc.encapPort());
        ConnectionManager manager;
        // 1 s of silence before the connection counts as lost (4 << 7 RPIs): a test process starved
        // beside other stages can be silent for a few hundred milliseconds.
        const auto record = bridge::forwardOpenParameters(
            {.t2oSize = 0, .rpi = 2000, .port = port, .connectionTimeoutMultiplier = 7});
        auto connection = manager.forwardOpen(session, record, false).lock();
        ASSERT_TRUE(connection);
        serial = connection->connectionSerialNumber();
        o2tId = connection->o2tConnectionId();
        t2oId = connection->t2oConnectionId();
        std::size_t samples = 0;
        connection->setReceiveDataListener([&](std::uint32_t, std::uint16_t, std::span<const std::uint8_t> data) {
            EXPECT_TRUE(data.empty());
            ++samples;
        });
        // Both counts: a starved process takes queued datagrams in bursts, while heartbeats go out
        // only when due.
        const auto enough = [&] { return samples >= 50 && connection->heartbeatsSent() >= 20; };
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!enough() && std::chrono::steady_clock::now() < deadline) manager.handleConnections(1ms);
        ASSERT_TRUE(enough()) << samples << " samples, " << connection->heartbeatsSent() << " heartbeats";
        manager.forwardClose(session, connection);
    }
    ASSERT_TRUE(plc.waitForEvents("session_close", 1, 10s));

    const std::vector<std::string> decodeAs = {
        "-d", "udp.port==" + std::to_string(plc.ioPort()) + ",enip",
        "-d", "udp.port==" + std::to_string(port) + ",enip"};
    const auto tshark = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {"tshark", "-n", "-r", capture.path()};
        argv.insert(argv.end(), decodeAs.begin(), decodeAs.end());
        argv.insert(argv.end(), args.begin(), args.end());
        return runToEnd(argv);
    };
    // The last packets (Forward Close, UnRegisterSession) are in the file before dumpcap stops.
    const auto closeSeen = [&] { return !tshark({"-Y", "cip.service == 0xce"}).empty(); };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!closeSeen() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
    dumpcap.signal(SIGINT);
    ASSERT_TRUE(dumpcap.wait(20s));

    const std::string problems = tshark({"-Y", "_ws.malformed || _ws.expert.severity >= warning", "-T", "fields", "-e",
                                         "frame.number", "-e", "_ws.col.Info", "-e", "_ws.expert.message"});
    EXPECT_EQ(problems, "") << "malformed packets or expert warnings:\n" << tshark({"-q", "-z", "expert"});

    const auto forwardOpens = splitLines(tshark(
        {"-Y", "cip.service == 0x54 && cip.cm.otrpi", "-T", "fields", "-E", "separator=|", "-e", "cip.cm.ot_net_params",
         "-e", "cip.cm.to_net_params", "-e", "cip.cm.otrpi", "-e", "cip.cm.torpi", "-e", "cip.cm.transport_type_trigger",
         "-e", "cip.cm.vendor", "-e", "cip.cm.orig_serial_num", "-e", "cip.cm.timeout_multiplier", "-e",
         "cip.cm.conn_serial_num", "-e", "cip.cm.connpath_size", "-e", "cip.class", "-e", "cip.instance", "-e",
         "cip.connpoint", "-e", "enip.sinport"}));
    ASSERT_EQ(forwardOpens.size(), 1u) << tshark({"-c", "40"});
    // O->T 0x4806 (0 data + sequence count + run/idle header), T->O 0x4802, RPIs 2000 us,
    // class 1 cyclic, vendor 342, originator serial 0x12345, multiplier 7, path 20 04 24 04
    // 2C 02 2C 01 (the request path 20 06 24 01 comes first), T->O sockaddr with our port.
    char serialText[8];
    std::snprintf(serialText, sizeof serialText, "0x%04x", serial);
    EXPECT_EQ(forwardOpens[0], "0x4806|0x4802|2000|2000|0x01|0x0156|0x00012345|7|" + std::string(serialText) +
                                   "|4|0x06,0x04|0x01,0x04|0x02,0x01|" + std::to_string(port))
        << tshark({"-Y", "cip.service == 0x54", "-V"});

    // The reply was matched to the request and decoded as a Forward Open success.
    EXPECT_EQ(tshark({"-Y", "cip.service == 0xd4", "-T", "fields", "-E", "separator=|", "-e", "cip.cm.ot_connid", "-e",
                      "cip.cm.to_connid", "-e", "cip.cm.otapi", "-e", "cip.cm.toapi"}),
              hexId(o2tId) + "|" + hexId(t2oId) + "|2000|2000\n");

    // The I/O datagrams carry the IDs of the reply: T->O from the PLC, O->T heartbeats to it,
    // these with DSCP 47 (scheduled-priority class-1 I/O).
    std::size_t t2o = 0, o2t = 0, other = 0;
    const auto ioLines = splitLines(tshark({"-Y", "enip.cpf.sai.connid", "-T", "fields", "-E", "separator=|", "-e",
                                            "ip.src", "-e", "enip.cpf.sai.connid", "-e", "ip.dsfield.dscp"}));
    for (const auto& line : ioLines) {
        if (line.rfind(plc.address() + "|" + hexId(t2oId) + "|", 0) == 0) ++t2o;
        else if (line == "127.0.0.1|" + hexId(o2tId) + "|47") ++o2t;
        else ++other;
    }
    EXPECT_EQ(other, 0u) << (ioLines.empty() ? "" : ioLines.back());
    EXPECT_GE(t2o, 50u);
    EXPECT_GE(o2t, 20u);
    EXPECT_EQ(tshark({"-Y", "cip.service == 0x4e", "-T", "fields", "-e", "cip.cm.conn_serial_num"}).find("0x"), 0u);
}

} // namespace
} // namespace eipScanner::test
