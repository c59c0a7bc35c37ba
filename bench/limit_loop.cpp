// quarvel-limit-loop: the floor that the bridge's cost per sample is measured against. It receives
// the same T->O datagrams and publishes the same payload with natsConnection_Publish, nothing more.
//
// No session, no Forward Open, no checks beyond the datagram's own framing, no logging, no
// counters but two. Receives in batches (recvmmsg), reuses one payload buffer, formats the JSON
// without streams. Waits the way the bridge's worker does: on its socket, the next O->T heartbeat
// (the same datagram at the same RPI, once told where to send it) and a stop eventfd, nothing else.
// Driven on stdin: 'stats' -> 'stats received=.. published=.. cpu_ns=..', 'peer IP:PORT', 'quit'.
#include "loadplc/Net.h"
#include "subscriber/LatencyRecorder.h"

#include "bridge/nats/ConnectionSetup.h"
#include "eipScanner/io/ClassOneDatagram.h"
#include "eipScanner/utils/Buffer.h"

#include <nats/nats.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bench;
using eipScanner::utils::BufferReader;

constexpr const char* kUsage =
    "usage: quarvel-limit-loop --url URL --subject SUBJECT --format binary|json [--port PORT] [--send-asap 1]\n"
    "  --send-asap 1: publish with natsOptions_SetSendAsap (no flusher thread), to compare latency\n"
    "  --arrivals 1: also record send time -> receive here; 'arrivals' prints the percentiles\n"
    "  --rpi-us US: O->T heartbeat period once 'peer IP:PORT' names the destination (default 2000)\n"
    "prints 'ready port=P'; stdin: 'stats', 'peer IP:PORT', 'quit'\n";
constexpr std::size_t kBatch = 64;
constexpr std::size_t kDatagramCapacity = 2048;

void check(natsStatus status, const char* what) {
    if (status != NATS_OK) throw std::runtime_error(std::string(what) + ": " + natsStatus_GetText(status));
}

struct NatsHandles {
    natsOptions* options = nullptr;
    natsConnection* connection = nullptr;
    ~NatsHandles() {
        if (connection) natsConnection_Destroy(connection);
        if (options) natsOptions_Destroy(options);
    }
};

// The same JSON document the bridge writes, into a reused buffer.
void appendJson(std::vector<char>& out, std::int64_t seconds, std::uint16_t sequence,
                std::span<const std::uint8_t> data) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out.clear();
    const auto literal = [&out](std::string_view text) { out.insert(out.end(), text.begin(), text.end()); };
    const auto number = [&out](auto value) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        out.insert(out.end(), digits, end);
    };
    literal("{\"timestamp\":");
    number(seconds);
    literal(",\"sequence\":");
    number(sequence);
    literal(",\"size\":");
    number(static_cast<std::uint64_t>(data.size()));
    literal(",\"data\":\"");
    const std::size_t start = out.size();
    out.resize(start + 2 * data.size());
    char* cursor = out.data() + start;
    for (const std::uint8_t byte : data) {
        *cursor++ = kDigits[byte >> 4];
        *cursor++ = kDigits[byte & 0x0F];
    }
    literal("\"}");
}

// O->T heartbeats as the bridge sends them: an empty run/idle datagram every RPI, resuming the
// rhythm from now after a stall.
class Heartbeat {
public:
    Heartbeat(sockaddr_in destination, std::chrono::microseconds period, std::chrono::steady_clock::time_point now)
        : _destination(destination), _period(period), _next(now) {}

    std::chrono::steady_clock::time_point next() const { return _next; }

    void sendIfDue(int fd, std::chrono::steady_clock::time_point now) {
        if (now < _next) return;
        _datagram.clear();
        ++_sequence;
        eipScanner::io::encodeClassOneDatagram(_datagram, kHeartbeatConnectionId, _sequence,
                                               static_cast<std::uint16_t>(_sequence), eipScanner::io::kRunIdleRun, 0);
        ::sendto(fd, _datagram.data(), _datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&_destination), sizeof _destination);
        _next += _period;
        if (_next <= now) _next = now + _period;
    }

private:
    static constexpr std::uint32_t kHeartbeatConnectionId = 1;
    sockaddr_in _destination;
    std::chrono::microseconds _period;
    std::chrono::steady_clock::time_point _next;
    std::uint32_t _sequence = 0;
    std::vector<std::uint8_t> _datagram;
};

class LimitLoop {
public:
    // arrivals: where to record each datagram's send time -> receive latency, or null.
    LimitLoop(natsConnection* connection, std::string subject, bool json, int fd, LatencyRecorder* arrivals,
              std::chrono::microseconds rpi)
        : _connection(connection), _subject(std::move(subject)), _json(json), _fd(fd), _arrivals(arrivals),
          _rpi(rpi), _wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (!_wake.valid()) throw std::runtime_error("eventfd failed");
    }

    // Any thread: ends run() at once.
    void stop() {
        _stop = true;
        poke();
    }
    // Any thread: heartbeats go to `destination` from now on.
    void setPeer(sockaddr_in destination) {
        {
            const std::lock_guard lock(_peerMutex);
            _peer = destination;
        }
        poke();
    }

    void run() {
        std::vector<std::array<std::uint8_t, kDatagramCapacity>> buffers(kBatch);
        std::array<iovec, kBatch> iovecs{};
        std::array<mmsghdr, kBatch> messages{};
        std::vector<char> payload;
        payload.reserve(4096);
        std::optional<Heartbeat> heartbeat;
        bool flowing = false;
        while (!_stop.load(std::memory_order_relaxed)) {
            // As the bridge: while datagrams flow, try the socket before waiting on it.
            int count = flowing ? receive(buffers, iovecs, messages) : 0;
            if (count <= 0) {
                pollfd entries[2] = {{_fd, POLLIN, 0}, {_wake.get(), POLLIN, 0}};
                timespec wait{};
                if (heartbeat) {
                    const std::int64_t left = std::max<std::int64_t>(
                        0, std::chrono::nanoseconds(heartbeat->next() - std::chrono::steady_clock::now()).count());
                    wait = {static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
                }
                ::ppoll(entries, 2, heartbeat ? &wait : nullptr, nullptr);
                if (entries[1].revents != 0) {
                    std::uint64_t value = 0;
                    [[maybe_unused]] const auto got = ::read(_wake.get(), &value, sizeof value);
                    const std::lock_guard lock(_peerMutex);
                    if (_peer && !heartbeat) heartbeat.emplace(*_peer, _rpi, std::chrono::steady_clock::now());
                }
                if (entries[0].revents != 0) count = receive(buffers, iovecs, messages);
            }
            flowing = count > 0;
            if (count > 0) {
                if (_arrivals != nullptr) recordArrivals(buffers, messages, count);
                for (int i = 0; i < count; ++i) {
                    _received.fetch_add(1, std::memory_order_relaxed);
                    publish({buffers[i].data(), messages[i].msg_len}, payload);
                }
            }
            if (heartbeat) heartbeat->sendIfDue(_fd, std::chrono::steady_clock::now());
        }
    }

    std::uint64_t received() const { return _received.load(); }
    std::uint64_t published() const { return _published.load(); }

private:
    void poke() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(_wake.get(), &one, sizeof one);
    }

    int receive(std::vector<std::array<std::uint8_t, kDatagramCapacity>>& buffers, std::array<iovec, kBatch>& iovecs,
                std::array<mmsghdr, kBatch>& messages) {
        for (std::size_t i = 0; i < kBatch; ++i) {
            iovecs[i] = {buffers[i].data(), buffers[i].size()};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &iovecs[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        return ::recvmmsg(_fd, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
    }

    // The send time is the first 8 data bytes, after the 20-byte class-1 header.
    void recordArrivals(const std::vector<std::array<std::uint8_t, kDatagramCapacity>>& buffers,
                        const std::array<mmsghdr, kBatch>& messages, int count) {
        const std::int64_t now = monotonicNs();
        for (int i = 0; i < count; ++i) {
            BufferReader reader({buffers[i].data(), messages[i].msg_len});
            reader.skip(20);
            const std::uint64_t sent = reader.u64le();
            const std::uint64_t index = reader.u64le();
            if (reader.ok()) _arrivals->record(now - static_cast<std::int64_t>(sent), index);
        }
    }

    void publish(std::span<const std::uint8_t> datagram, std::vector<char>& payload) {
        BufferReader reader(datagram);
        const bool framed = reader.u16le() == 2 && reader.u16le() == 0x8002 && reader.u16le() == 8;
        reader.skip(8);
        const bool connected = reader.u16le() == 0x00B1;
        const std::uint16_t length = reader.u16le();
        const std::uint16_t sequence = reader.u16le();
        if (!framed || !connected || !reader.ok() || length < 2 || reader.remaining() != length - 2u) return;
        const auto data = reader.bytes(length - 2u);

        payload.clear();
        if (_json) {
            appendJson(payload, static_cast<std::int64_t>(std::time(nullptr)), sequence, data);
        } else {
            payload.push_back(static_cast<char>(sequence & 0xFF));
            payload.push_back(static_cast<char>(sequence >> 8));
            payload.insert(payload.end(), data.begin(), data.end());
        }
        if (natsConnection_Publish(_connection, _subject.c_str(), payload.data(), static_cast<int>(payload.size())) ==
            NATS_OK) {
            _published.fetch_add(1, std::memory_order_relaxed);
        }
    }

    natsConnection* _connection;
    std::string _subject;
    bool _json;
    int _fd;
    LatencyRecorder* _arrivals;
    std::chrono::microseconds _rpi;
    UniqueFd _wake;
    std::atomic<bool> _stop{false};
    std::mutex _peerMutex;
    std::optional<sockaddr_in> _peer;
    std::atomic<std::uint64_t> _received{0};
    std::atomic<std::uint64_t> _published{0};
};

int run(int argc, char** argv) {
    std::string url;
    std::string subject;
    std::string format;
    std::uint16_t port = 0;
    bool sendAsap = false;
    bool arrivals = false;
    std::uint32_t rpiUs = 2000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--url") url = argv[i + 1];
        else if (name == "--subject") subject = argv[i + 1];
        else if (name == "--format") format = argv[i + 1];
        else if (name == "--port") port = static_cast<std::uint16_t>(std::stoul(argv[i + 1]));
        else if (name == "--send-asap") sendAsap = std::string(argv[i + 1]) == "1";
        else if (name == "--arrivals") arrivals = std::string(argv[i + 1]) == "1";
        else if (name == "--rpi-us") rpiUs = static_cast<std::uint32_t>(std::stoul(argv[i + 1]));
        else throw std::runtime_error("unknown option " + name);
    }
    if (url.empty() || subject.empty() || (format != "binary" && format != "json")) {
        throw std::runtime_error("missing or bad options");
    }

    UniqueFd socket = bindUdp(makeAddress("127.0.0.1", port));
    // The bridge's scanner asks for the same: bursts, not the loop, should decide what is lost.
    const int receiveBuffer = 1 << 20;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);

    {
        NatsHandles nats;
        check(natsOptions_Create(&nats.options), "natsOptions_Create");
        check(natsOptions_SetURL(nats.options, url.c_str()), "natsOptions_SetURL");
        check(natsOptions_SetTimeout(nats.options, 5000), "natsOptions_SetTimeout");
        // The bridge's PINGs wake threads of both ends every interval: an idle limit loop pays them too.
        check(natsOptions_SetPingInterval(nats.options, bridge::nats::kPingIntervalMs), "natsOptions_SetPingInterval");
        if (sendAsap) check(natsOptions_SetSendAsap(nats.options, true), "natsOptions_SetSendAsap");
        check(natsConnection_Connect(&nats.connection, nats.options), "natsConnection_Connect");

        LatencyRecorder recorder;
        LimitLoop loop(nats.connection, subject, format == "json", socket.get(), arrivals ? &recorder : nullptr,
                       std::chrono::microseconds(rpiUs));
        std::thread worker([&] { loop.run(); });
        std::cout << "ready port=" << localPort(socket.get()) << std::endl;

        std::string line;
        while (std::getline(std::cin, line) && line != "quit") {
            if (line == "stats") {
                std::cout << "stats received=" << loop.received() << " published=" << loop.published()
                          << " cpu_ns=" << processCpuNs() << std::endl;
            } else if (line.starts_with("peer ")) {
                loop.setPeer(parseAddressWithPort(line.substr(5)));
                std::cout << "peer ok" << std::endl;
            } else if (line == "arrivals") {
                std::cout << "arrivals " << recorder.summary() << std::endl;
            } else {
                std::cout << "error unknown command: " << line << std::endl;
            }
        }
        loop.stop();
        worker.join();
    }
    nats_Close();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quarvel-limit-loop: %s\n%s", error.what(), kUsage);
        return 2;
    }
}
