// quarvel-bench-sub: the benchmark's NATS subscriber (nats.c). Counts the bridge's messages, the
// distinct ones by their stream index, and measures send time (in the data) -> arrival here.
#include "LatencyRecorder.h"
#include "SendTime.h"

#include "loadplc/Net.h"

#include <nats/nats.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using namespace bench;

constexpr const char* kUsage =
    "usage: quarvel-bench-sub --url URL --subject SUBJECT --format binary|json\n"
    "stdin: 'counts' (with the process CPU time), 'stats' (with latency percentiles), 'reset', 'quit'\n";

struct Context {
    bool json = false;
    LatencyRecorder recorder;
};

void onMessage(natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
    const std::int64_t arrival = monotonicNs();
    auto& context = *static_cast<Context*>(closure);
    const std::string_view payload(natsMsg_GetData(message), static_cast<std::size_t>(natsMsg_GetDataLength(message)));
    const auto sent = context.json ? sendTimeFromJson(payload) : sendTimeFromBinary(payload);
    const auto index = context.json ? streamIndexFromJson(payload) : streamIndexFromBinary(payload);
    if (sent && index) {
        context.recorder.record(arrival - *sent, *index);
    } else {
        context.recorder.recordUnparsable();
    }
    natsMsg_Destroy(message);
}

void check(natsStatus status, const char* what) {
    if (status != NATS_OK) {
        throw std::runtime_error(std::string(what) + ": " + natsStatus_GetText(status));
    }
}

struct NatsHandles {
    natsOptions* options = nullptr;
    natsConnection* connection = nullptr;
    natsSubscription* subscription = nullptr;
    ~NatsHandles() {
        if (subscription) natsSubscription_Destroy(subscription);
        if (connection) natsConnection_Destroy(connection);
        if (options) natsOptions_Destroy(options);
    }
};

int run(int argc, char** argv) {
    std::string url;
    std::string subject;
    std::string format;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--url") url = argv[i + 1];
        else if (name == "--subject") subject = argv[i + 1];
        else if (name == "--format") format = argv[i + 1];
        else throw std::runtime_error("unknown option " + name);
    }
    if (url.empty() || subject.empty() || (format != "binary" && format != "json")) {
        throw std::runtime_error("missing or bad options");
    }

    auto context = std::make_unique<Context>();
    context->json = format == "json";
    {
        NatsHandles nats;
        check(natsOptions_Create(&nats.options), "natsOptions_Create");
        check(natsOptions_SetURL(nats.options, url.c_str()), "natsOptions_SetURL");
        check(natsConnection_Connect(&nats.connection, nats.options), "natsConnection_Connect");
        check(natsConnection_Subscribe(&nats.subscription, nats.connection, subject.c_str(), onMessage, context.get()),
              "natsConnection_Subscribe");
        // A bridge that outruns us must show up as slowness, never as client-side drops.
        check(natsSubscription_SetPendingLimits(nats.subscription, -1, -1), "natsSubscription_SetPendingLimits");
        check(natsConnection_FlushTimeout(nats.connection, 5000), "natsConnection_FlushTimeout");
        std::cout << "ready" << std::endl;

        std::string line;
        while (std::getline(std::cin, line)) {
            if (line == "quit") break;
            if (line == "counts") {
                int64_t dropped = 0;
                natsSubscription_GetDropped(nats.subscription, &dropped);
                std::cout << "counts " << context->recorder.counts() << " dropped=" << dropped
                          << " cpu_ns=" << processCpuNs() << std::endl;
            } else if (line == "stats") {
                std::cout << "stats " << context->recorder.summary() << std::endl;
            } else if (line == "reset") {
                context->recorder.reset();
                std::cout << "reset" << std::endl;
            } else {
                std::cout << "error unknown command: " << line << std::endl;
            }
        }
        natsSubscription_Unsubscribe(nats.subscription);
    }
    nats_Close();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quarvel-bench-sub: %s\n%s", error.what(), kUsage);
        return 2;
    }
}
