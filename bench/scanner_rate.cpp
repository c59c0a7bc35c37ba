// quarvel-scanner-rate: how many T->O datagrams per second the scanner layer takes through
// handleConnections (checks, demultiplexing, an empty listener), and what each one costs.
//
// The simulated PLC opens the connection (and then stays quiet); a sender thread bound to the
// PLC's address then floods the manager's port with valid datagrams of that connection.
//   quarvel-scanner-rate [--seconds S] [--size BYTES] [--rate DATAGRAMS_PER_S (0: as fast as possible)]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bridge/eip/BridgeForwardOpen.h"
#include "eipScanner/ConnectionManager.h"
#include "eipScanner/SessionInfo.h"
#include "eipScanner/io/ClassOneDatagram.h"
#include "eipScanner/utils/Logger.h"
#include "support/AllocationCounter.h"
#include "support/FreePort.h"
#include "support/SimPlc.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
    double seconds = 5;
    std::uint16_t size = 32;
    double rate = 0;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--seconds") options.seconds = std::atof(argv[i + 1]);
        else if (name == "--size") options.size = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
        else if (name == "--rate") options.rate = std::atof(argv[i + 1]);
        else {
            std::fprintf(stderr, "usage: quarvel-scanner-rate [--seconds S] [--size BYTES] [--rate N]\n");
            std::exit(2);
        }
    }
    return options;
}

struct CpuTime {
    double user = 0;
    double system = 0;
};

CpuTime threadCpu() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return {static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) * 1e-6,
            static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) * 1e-6};
}

// Sends valid datagrams of the connection from the PLC's address, in batches of 64.
void flood(const std::string& fromAddress, std::uint16_t toPort, std::uint32_t t2oId, std::uint16_t size,
           double rate, Clock::time_point until, std::atomic<std::uint64_t>& sent) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, fromAddress.c_str(), &local.sin_addr);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(toPort);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    constexpr std::size_t kBatch = 64;
    std::vector<std::vector<std::uint8_t>> datagrams(kBatch);
    std::vector<iovec> vectors(kBatch);
    std::vector<mmsghdr> headers(kBatch);
    std::uint32_t sequence = 1000;
    std::uint16_t cipSequence = 0;
    const auto start = Clock::now();
    std::uint64_t total = 0;
    while (Clock::now() < until) {
        if (rate > 0) {
            const auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(total / rate));
            if (due > Clock::now()) std::this_thread::sleep_until(due);
        }
        for (std::size_t i = 0; i < kBatch; ++i) {
            datagrams[i].clear();
            eipScanner::io::encodeClassOneDatagram(datagrams[i], t2oId, ++sequence, ++cipSequence, std::nullopt, size);
            vectors[i] = {datagrams[i].data(), datagrams[i].size()};
            headers[i] = {};
            headers[i].msg_hdr.msg_name = &target;
            headers[i].msg_hdr.msg_namelen = sizeof target;
            headers[i].msg_hdr.msg_iov = &vectors[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::sendmmsg(fd, headers.data(), kBatch, 0);
        if (n > 0) total += static_cast<std::uint64_t>(n);
    }
    sent = total;
    ::close(fd);
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    eipScanner::utils::Logger::setLogLevel(eipScanner::utils::LogLevel::ERROR);

    // The simulator sends one datagram (count 1) and then only answers our heartbeats.
    testsupport::SimPlc plc({"--t2o-size", std::to_string(options.size), "--count", "1"});
    const std::uint16_t port = testsupport::freeUdpPort();
    auto session = std::make_shared<eipScanner::SessionInfo>(plc.address(), plc.encapPort());
    eipScanner::ConnectionManager manager;
    const auto record = bridge::forwardOpenParameters(
        {.t2oSize = options.size, .rpi = 2000, .port = port, .connectionTimeoutMultiplier = 7});
    auto connection = manager.forwardOpen(session, record, false).lock();
    std::uint64_t delivered = 0;
    connection->setReceiveDataListener([&](std::uint32_t, std::uint16_t, std::span<const std::uint8_t>) { ++delivered; });
    for (int i = 0; i < 100; ++i) manager.handleConnections(1ms);  // settle: first datagram, buffers grown
    delivered = 0;
    const auto droppedBefore = connection->droppedDatagrams() + manager.droppedDatagrams();

    std::atomic<std::uint64_t> sent{0};
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    std::thread sender(flood, plc.address(), port, connection->t2oConnectionId(), options.size, options.rate, until,
                       std::ref(sent));
    const CpuTime cpuStart = threadCpu();
    std::uint64_t allocations = 0;
    {
        testsupport::CountAllocations counter;
        while (Clock::now() < until + 200ms) manager.handleConnections(1ms);
        allocations = counter.count();
    }
    const CpuTime cpuEnd = threadCpu();
    const double user = cpuEnd.user - cpuStart.user;
    const double system = cpuEnd.system - cpuStart.system;
    const double cpu = user + system;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    sender.join();

    const auto dropped = connection->droppedDatagrams() + manager.droppedDatagrams() - droppedBefore;
    std::printf("data bytes per datagram      %u (UDP payload %zu)\n", options.size,
                eipScanner::io::kClassOneOverhead + 2 + options.size);
    std::printf("sent                         %llu in %.2f s (%.0f/s)\n", static_cast<unsigned long long>(sent.load()),
                options.seconds, static_cast<double>(sent.load()) / options.seconds);
    std::printf("delivered to the listener    %llu (%.0f/s)\n", static_cast<unsigned long long>(delivered),
                static_cast<double>(delivered) / elapsed);
    std::printf("dropped by checks            %llu\n", static_cast<unsigned long long>(dropped));
    std::printf("lost before the socket       %lld (receive buffer overflow)\n",
                static_cast<long long>(sent.load()) - static_cast<long long>(delivered + dropped));
    std::printf("receiver CPU                 %.3f s (%.0f%% of one core; user %.3f s, kernel %.3f s)\n", cpu,
                100.0 * cpu / elapsed, user, system);
    if (delivered > 0) {
        std::printf("receiver CPU per datagram    %.0f ns (user %.0f ns, kernel %.0f ns)\n",
                    1e9 * cpu / static_cast<double>(delivered), 1e9 * user / static_cast<double>(delivered),
                    1e9 * system / static_cast<double>(delivered));
        std::printf("allocations per datagram     %.4f (%llu in all, heartbeats and idle waits included)\n",
                    static_cast<double>(allocations) / static_cast<double>(delivered),
                    static_cast<unsigned long long>(allocations));
    }
    manager.forwardClose(session, connection);
    return 0;
}
