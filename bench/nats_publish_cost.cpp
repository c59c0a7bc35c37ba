// Cost per sample of the bridge's sample path (count, trace line, push, the outbox's thread: payload,
// publish, log line) against a bare natsConnection_Publish of the same payload on the same connection.
//
//   nats_publish_cost [--samples N] [--rounds R]
//
// A real nats-server on a free loopback port, no subscriber. The log threshold stays at INFO, so
// the per-packet lines are composed but not written, as in production. Each round times both
// loops back to back (each ends with a flush); figures are the median and the best round, the
// best being the steadier one on a busy machine.
#include "NatsServer.h"
#include "QuarvelTestAccess.h"
#include "TestBridge.h"
#include "bridge/nats/BinaryPayload.h"
#include "bridge/nats/JsonPayload.h"
#include "eipScanner/utils/Logger.h"

#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bridge::QuarvelTestAccess;
using Clock = std::chrono::steady_clock;

constexpr const char* kSubject = "quarvel.bench";

struct Spread {
    double median;
    double best;
};

Spread spread(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front()};
}

// `bridge`, when given, is the bridge the body pushes to: its outbox is emptied before the flush.
template <typename Body>
double nanosecondsPerCall(int samples, natsConnection* connection, Body body, const bridge::Quarvel* bridge = nullptr) {
    const auto begin = Clock::now();
    for (int i = 0; i < samples; ++i) {
        body(static_cast<std::uint16_t>(i));
    }
    if (bridge != nullptr && !QuarvelTestAccess::handedOver(*bridge)) {
        std::fprintf(stderr, "outbox not emptied\n");
        std::exit(1);
    }
    if (natsConnection_FlushTimeout(connection, 30000) != NATS_OK) {
        std::fprintf(stderr, "flush failed\n");
        std::exit(1);
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - begin).count() / samples;
}

struct Figures {
    Spread bridge;
    Spread bare;
};

Figures measure(const std::string& url, bool binary, std::size_t size, int samples, int rounds) {
    auto bridge = testsupport::makeNatsBridge(url, kSubject, binary);
    if (!QuarvelTestAccess::startNats(*bridge)) {
        std::fprintf(stderr, "cannot connect to %s\n", url.c_str());
        std::exit(1);
    }
    natsConnection* connection = QuarvelTestAccess::natsConn(*bridge);

    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<std::uint8_t>(i * 13 + 1);
    }
    // The bare loop sends the very payload the bridge would build (JSON with a fixed timestamp).
    std::string payloadText;
    if (binary) {
        bridge::nats::encodeBinaryPayload(1, data, payloadText);
    } else {
        bridge::nats::encodeJsonPayload(bridge::nats::currentUnixSeconds(), 1, data, payloadText);
    }
    const void* payload = payloadText.data();
    const int payloadLength = static_cast<int>(payloadText.size());

    const auto bridgeLoop = [&](std::uint16_t sequence) {
        QuarvelTestAccess::onDataReceived(*bridge, 0, sequence, data);
    };
    const auto bareLoop = [&](std::uint16_t) { natsConnection_Publish(connection, kSubject, payload, payloadLength); };

    nanosecondsPerCall(samples, connection, bridgeLoop, bridge.get());  // warm-up
    nanosecondsPerCall(samples, connection, bareLoop);
    std::vector<double> bridgeTimes, bareTimes;
    for (int round = 0; round < rounds; ++round) {
        bridgeTimes.push_back(nanosecondsPerCall(samples, connection, bridgeLoop, bridge.get()));
        bareTimes.push_back(nanosecondsPerCall(samples, connection, bareLoop));
    }
    if (bridge->get_published_count() != bridge->get_received_count()) {
        std::fprintf(stderr, "some samples were not published\n");
        std::exit(1);
    }
    QuarvelTestAccess::closeNats(*bridge);
    return {spread(bridgeTimes), spread(bareTimes)};
}

} // namespace

int main(int argc, char** argv) {
    int samples = 20000;
    int rounds = 21;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--samples") == 0) {
            samples = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--rounds") == 0) {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    eipScanner::utils::Logger::setLogSink([](eipScanner::utils::LogLevel, std::string_view) {});

    testsupport::NatsServer server;
    std::printf("nats.c %s, nats-server on %s, %d samples x %d rounds, log threshold INFO\n", nats_GetVersion(),
                server.url().c_str(), samples, rounds);
    std::printf("ns per sample, median / best round\n");
    std::printf("%-7s %6s %22s %22s %16s\n", "format", "bytes", "onDataReceived", "bare Publish", "ratio");
    for (const bool binary : {true, false}) {
        for (const std::size_t size : {8u, 32u, 500u}) {
            const Figures figures = measure(server.url(), binary, size, samples, rounds);
            std::printf("%-7s %6zu %12.0f / %7.0f %12.0f / %7.0f %7.2f / %6.2f\n", binary ? "binary" : "JSON", size,
                        figures.bridge.median, figures.bridge.best, figures.bare.median, figures.bare.best,
                        figures.bridge.median / figures.bare.median, figures.bridge.best / figures.bare.best);
        }
    }
    eipScanner::utils::Logger::setLogSink({});
    return 0;
}
