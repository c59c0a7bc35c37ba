// Client CPU per sample (this process: the publishing thread, nats.c's threads, the sender's) of
// four ways to publish a paced stream of samples to a local JetStream server with one replica:
//   pacing       the pacing loop alone (subtracted from the others)
//   plain        natsConnection_Publish, no acknowledgement (the bridge's default mode)
//   sender       the bridge's AcknowledgedSender: message id header, reply inbox, PubAck read, window
//   js-async     nats.c's js_PublishMsgAsync with MsgId and MaxWait, an AckHandler, MaxPending 4096
//
//   acknowledged_cost [--seconds S] [--rounds R] [--bytes N] [RATE...]
//   (default: 2 s, 3 rounds, 32 bytes, rates 1000 10000)
//
// Samples go out in batches every millisecond; each mode ends once every sample is acknowledged
// (plain: once a flush returns). CPU is getrusage(RUSAGE_SELF) user + system. Each round runs the
// four modes back to back; the figure is a mode's best round, the steadier on a shared machine.
#include "JetStream.h"
#include "NatsServer.h"
#include "bridge/nats/AcknowledgedSender.h"
#include "bridge/nats/ConnectionSetup.h"
#include "eipScanner/utils/Logger.h"

#include <nats/nats.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kSubject = "bench.acked";
constexpr const char* kStream = "BENCH";

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Calls `publish(n)` for n = 1..rate*seconds in 1 ms batches, then `drain()`; CPU seconds used.
double run(int rate, double seconds, const std::function<void(std::uint64_t)>& publish, const std::function<void()>& drain) {
    const std::uint64_t total = static_cast<std::uint64_t>(rate * seconds);
    const double before = cpuSeconds();
    const auto start = Clock::now();
    std::uint64_t n = 0;
    for (int tick = 1; n < total; ++tick) {
        const std::uint64_t due = std::min<std::uint64_t>(total, static_cast<std::uint64_t>(tick) * rate / 1000);
        while (n < due) {
            publish(++n);
        }
        std::this_thread::sleep_until(start + std::chrono::milliseconds(tick));
    }
    drain();
    return cpuSeconds() - before;
}

void waitFor(const std::atomic<std::uint64_t>& counter, std::uint64_t wanted) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (counter.load() < wanted && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (counter.load() < wanted) {
        std::fprintf(stderr, "only %llu of %llu acknowledged\n", static_cast<unsigned long long>(counter.load()),
                     static_cast<unsigned long long>(wanted));
        std::exit(1);
    }
}

void onJsAck(jsCtx*, natsMsg* msg, jsPubAck* ack, jsPubAckErr* error, void* closure) {
    if (ack != nullptr && error == nullptr) {
        static_cast<std::atomic<std::uint64_t>*>(closure)->fetch_add(1);
    }
    natsMsg_Destroy(msg);
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 2;
    int rounds = 3;
    std::size_t bytes = 32;
    std::vector<int> rates;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--bytes") == 0 && i + 1 < argc) {
            bytes = static_cast<std::size_t>(std::atoi(argv[++i]));
        } else {
            rates.push_back(std::atoi(argv[i]));
        }
    }
    if (rates.empty()) {
        rates = {1000, 10000};
    }
    eipScanner::utils::Logger::setLogSink([](eipScanner::utils::LogLevel, std::string_view) {});
    testsupport::StoreDir store;
    testsupport::NatsServer server({}, store.serverArgs());
    testsupport::JetStreamClient(server.url()).addStream(kStream, kSubject);
    bridge::nats::NatsHandles handles;
    if (!bridge::nats::openConnection(server.url(), handles)) {
        std::fprintf(stderr, "cannot connect\n");
        return 1;
    }
    natsConnection* connection = handles.connection;
    const std::vector<char> payload(bytes, 'x');

    std::printf("nats.c %s, JetStream file stream, one replica, %zu-byte payload, best of %d rounds of %.0f s\n",
                nats_GetVersion(), bytes, rounds, seconds);
    std::printf("%-10s %8s %14s %16s\n", "mode", "rate/s", "CPU us/sample", "minus pacing");
    const auto* data = reinterpret_cast<const std::uint8_t*>(payload.data());
    for (const int rate : rates) {
        const double samples = rate * seconds;
        const auto plain = [&] {
            return run(
                rate, seconds,
                [&](std::uint64_t) {
                    natsConnection_Publish(connection, kSubject, payload.data(), static_cast<int>(payload.size()));
                },
                [&] { natsConnection_FlushTimeout(connection, 30000); });
        };
        const auto sender = [&] {
            std::atomic<std::uint64_t> acknowledged{0};
            bridge::nats::AcknowledgedSender acknowledgedSender({kSubject, std::chrono::seconds(2),
                                                                 bridge::nats::RunId::draw(),
                                                                 [&](std::uint64_t n) { return acknowledged += n; },
                                                                 [](std::uint64_t) {}});
            acknowledgedSender.attach(connection);
            const double cpu = run(
                rate, seconds, [&](std::uint64_t) { acknowledgedSender.add({data, payload.size()}); },
                [&] { waitFor(acknowledged, static_cast<std::uint64_t>(samples)); });
            acknowledgedSender.finish(Clock::now());
            acknowledgedSender.detach();
            return cpu;
        };
        const auto jsAsync = [&] {
            std::atomic<std::uint64_t> acknowledged{0};
            jsOptions options;
            jsOptions_Init(&options);
            options.PublishAsync.MaxPending = 4096;
            options.PublishAsync.AckHandler = onJsAck;
            options.PublishAsync.AckHandlerClosure = &acknowledged;
            jsCtx* js = nullptr;
            if (natsConnection_JetStream(&js, connection, &options) != NATS_OK) {
                std::fprintf(stderr, "no JetStream context\n");
                std::exit(1);
            }
            const std::string runId(bridge::nats::RunId::draw().text());
            char id[64];
            const double cpu = run(
                rate, seconds,
                [&](std::uint64_t n) {
                    natsMsg* msg = nullptr;
                    natsMsg_Create(&msg, kSubject, nullptr, payload.data(), static_cast<int>(payload.size()));
                    std::snprintf(id, sizeof id, "%s-%llu", runId.c_str(), static_cast<unsigned long long>(n));
                    jsPubOptions publishOptions;
                    jsPubOptions_Init(&publishOptions);
                    publishOptions.MsgId = id;
                    publishOptions.MaxWait = 2000;
                    if (js_PublishMsgAsync(js, &msg, &publishOptions) != NATS_OK) {
                        natsMsg_Destroy(msg);
                    }
                },
                [&] { waitFor(acknowledged, static_cast<std::uint64_t>(samples)); });
            jsCtx_Destroy(js);
            return cpu;
        };
        const std::vector<std::pair<const char*, std::function<double()>>> modes = {
            {"pacing", [&] { return run(rate, seconds, [](std::uint64_t) {}, [] {}); }},
            {"plain", plain},
            {"sender", sender},
            {"js-async", jsAsync},
        };
        std::vector<double> best(modes.size(), 1e300);
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t i = 0; i < modes.size(); ++i) {
                best[i] = std::min(best[i], modes[i].second());
            }
        }
        for (std::size_t i = 0; i < modes.size(); ++i) {
            std::printf("%-10s %8d %14.2f %16.2f\n", modes[i].first, rate, best[i] / samples * 1e6,
                        (best[i] - best[0]) / samples * 1e6);
        }
        std::fflush(stdout);
    }
    bridge::nats::closeConnection(handles);
    eipScanner::utils::Logger::setLogSink({});
    return 0;
}
