// quarvel-loadplc: a load source for the benchmark, a PLC stand-in fast enough to outrun the bridge.
// Driven line by line on stdin ("stream RATE COUNT", "stats", "quit"); reports events on stdout.
#include "EncapServer.h"
#include "Net.h"
#include "PacedStream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bench;

constexpr const char* kUsage =
    "usage: quarvel-loadplc --address IP [--tcp-port PORT] [--spin-us US] [--burst-us US]\n"
    "       quarvel-loadplc --direct IP:PORT --size BYTES [--connection-id ID] [--spin-us US] [--burst-us US]\n"
    "  --address: be an EtherNet/IP target on IP (TCP 44818); streams to the latest Forward Open\n"
    "             (to group 239.192.1.32:2222 when it asks for multicast T->O)\n"
    "  --direct:  no target; streams to IP:PORT with the given data size (for the limit loop)\n"
    "  --spin-us:  busy-wait this long before a due time (default 5)\n"
    "  --burst-us: send datagrams due within this window after the first in one call (default 0)\n"
    "stdin: 'stream RATE COUNT' -> 'sent count=...', 'stats' -> 'stats ...', 'quit'\n";

// Lines from the control loop and from the streaming thread never interleave.
class LinePrinter {
public:
    void print(const std::string& line) {
        std::lock_guard lock(_mutex);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

private:
    std::mutex _mutex;
};

struct Options {
    std::optional<sockaddr_in> address;
    std::uint16_t tcpPort = 44818;
    std::optional<sockaddr_in> direct;
    std::uint16_t size = 0;
    std::uint32_t connectionId = 1;
    // Longer spins buy no precision here but take a whole core at 50,000/s from the bridge.
    std::int64_t spinNs = 5'000;
    std::int64_t burstNs = 0;
};

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc) throw std::runtime_error("missing value for " + name);
        const std::string value = argv[++i];
        if (name == "--address") options.address = makeAddress(value, 0);
        else if (name == "--tcp-port") options.tcpPort = static_cast<std::uint16_t>(std::stoul(value));
        else if (name == "--direct") options.direct = parseAddressWithPort(value);
        else if (name == "--size") options.size = static_cast<std::uint16_t>(std::stoul(value));
        else if (name == "--connection-id") options.connectionId = static_cast<std::uint32_t>(std::stoul(value, nullptr, 0));
        else if (name == "--spin-us") options.spinNs = std::stoll(value) * 1000;
        else if (name == "--burst-us") options.burstNs = std::stoll(value) * 1000;
        else throw std::runtime_error("unknown option " + name);
    }
    if (options.address.has_value() == options.direct.has_value()) {
        throw std::runtime_error("give exactly one of --address and --direct");
    }
    return options;
}

std::string hex32(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08" PRIx32, value);
    return text;
}

// One open connection and the counters its datagrams continue from.
struct Connection {
    IoTarget target;
    StreamCounters counters;
};

class LoadSource {
public:
    explicit LoadSource(const Options& options) : _options(options) {
        if (options.direct) {
            _udp = bindUdp(makeAddress("127.0.0.1", 0));
            auto connection = std::make_shared<Connection>();
            connection->target.destination = *options.direct;
            connection->target.dataSize = options.size;
            connection->target.t2oConnectionId = options.connectionId;
            _current = connection;
            _printer.print("ready udp=" + std::to_string(localPort(_udp.get())) + " direct=" +
                           formatAddress(*options.direct));
            return;
        }
        sockaddr_in udpAddress = *options.address;
        _udp = bindUdp(udpAddress);
        // Multicast T->O as devices send it: TTL 1, out of the interface of our address.
        const int ttl = 1;
        ::setsockopt(_udp.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        ::setsockopt(_udp.get(), IPPROTO_IP, IP_MULTICAST_IF, &udpAddress.sin_addr, sizeof udpAddress.sin_addr);
        const std::uint16_t ioPort = localPort(_udp.get());
        sockaddr_in tcpAddress = *options.address;
        tcpAddress.sin_port = htons(options.tcpPort);
        _server.emplace(tcpAddress, ioPort, [this](const IoTarget& target) { onOpen(target); },
                        [this](const IoTarget& target) { onClose(target); });
        _printer.print("ready tcp=" + formatAddress(tcpAddress) + " udp=" + std::to_string(ioPort));
    }

    ~LoadSource() {
        _stopStream = true;
        if (_streamer.joinable()) _streamer.join();
    }

    int run() {
        std::string pending;
        for (;;) {
            std::vector<pollfd> fds{{STDIN_FILENO, POLLIN, 0}, {_udp.get(), POLLIN, 0}};
            if (_server) {
                for (const int fd : _server->pollDescriptors()) fds.push_back({fd, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 1000) < 0) {
                if (errno == EINTR) continue;
                throwErrno("poll");
            }
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents != 0) _server->onReadable(fds[i].fd);
            }
            if (fds[1].revents != 0) drainHeartbeats();
            if (fds[0].revents != 0) {
                char chunk[512];
                const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
                if (got <= 0) return 0;
                pending.append(chunk, static_cast<std::size_t>(got));
                std::size_t newline;
                while ((newline = pending.find('\n')) != std::string::npos) {
                    const std::string line = pending.substr(0, newline);
                    pending.erase(0, newline + 1);
                    if (!command(line)) return 0;
                }
            }
        }
    }

private:
    void onOpen(const IoTarget& target) {
        auto connection = std::make_shared<Connection>();
        connection->target = target;
        _current = connection;
        _printer.print("open t2o_id=" + hex32(target.t2oConnectionId) + " o2t_id=" + hex32(target.o2tConnectionId) +
                       " dest=" + formatAddress(target.destination) + " size=" + std::to_string(target.dataSize) +
                       " rpi=" + std::to_string(target.t2oRpiUs));
    }

    void onClose(const IoTarget& target) {
        if (_current && _current->target.t2oConnectionId == target.t2oConnectionId) {
            _current.reset();
            _stopStream = true;  // a closed connection gets no more datagrams
        }
        _printer.print("close t2o_id=" + hex32(target.t2oConnectionId));
    }

    void drainHeartbeats() {
        std::uint8_t datagram[2048];
        while (::recv(_udp.get(), datagram, sizeof datagram, MSG_DONTWAIT) >= 0) {
            ++_heartbeats;
        }
    }

    bool command(const std::string& line) {
        std::istringstream words(line);
        std::string verb;
        words >> verb;
        if (verb.empty()) return true;
        if (verb == "quit") return false;
        if (verb == "stats") {
            _printer.print("stats heartbeats=" + std::to_string(_heartbeats) + " connected=" + (_current ? "1" : "0"));
            return true;
        }
        if (verb == "stream") {
            StreamSettings settings;
            words >> settings.rate >> settings.count;
            settings.spinNs = _options.spinNs;
            settings.burstNs = _options.burstNs;
            if (!words || settings.rate == 0) {
                _printer.print("error usage: stream RATE COUNT");
            } else if (!_current) {
                _printer.print("error no open connection");
            } else if (_streaming) {
                _printer.print("error a stream is running");
            } else {
                startStream(settings);
            }
            return true;
        }
        _printer.print("error unknown command: " + verb);
        return true;
    }

    void startStream(const StreamSettings& settings) {
        if (_streamer.joinable()) _streamer.join();
        _stopStream = false;
        _streaming = true;
        _streamer = std::thread([this, settings, connection = _current] {
            const StreamReport report =
                sendPacedStream(_udp.get(), connection->target, connection->counters, settings, _stopStream);
            // Cleared before the report goes out: whoever reads it may start the next stream at once.
            _streaming = false;
            _printer.print("sent count=" + std::to_string(report.sent) + " failed=" + std::to_string(report.failed) +
                           " start_ns=" + std::to_string(report.startNs) + " end_ns=" + std::to_string(report.endNs) +
                           " max_late_ns=" + std::to_string(report.maxLateNs) +
                           " p99_late_ns=" + std::to_string(report.p99LateNs) +
                           " batches=" + std::to_string(report.batches) + " cpu_ns=" + std::to_string(report.cpuNs) +
                           " stopped=" + (report.stopped ? "1" : "0"));
        });
    }

    Options _options;
    LinePrinter _printer;
    UniqueFd _udp;
    std::optional<EncapServer> _server;
    std::shared_ptr<Connection> _current;
    std::thread _streamer;
    std::atomic<bool> _stopStream{false};
    std::atomic<bool> _streaming{false};
    std::uint64_t _heartbeats = 0;
};

} // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parseOptions(argc, argv);
        LoadSource source(options);
        return source.run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quarvel-loadplc: %s\n%s", error.what(), kUsage);
        return 2;
    }
}
