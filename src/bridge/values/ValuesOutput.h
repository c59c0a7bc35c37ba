// The values half of a run's publishing: on the publishing thread, after the raw message, each
// sample's values document (or, changes only, none) goes out on the values subject.
#pragma once

#include "bridge/nats/SampleStamp.h"
#include "bridge/values/ChangeFilter.h"
#include "bridge/values/LatestValues.h"
#include "bridge/values/ValuesConfig.h"
#include "bridge/values/ValuesDocument.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

struct __natsConnection;
struct __natsMsg;

namespace bridge::values {

// Made by start() for one run (so changes only begins afresh), used by the publishing thread
// alone, under the publisher's lock; `counts` outlives it.
class ValuesOutput {
public:
    // `rawSubject`: nats_subject, whose raw messages then name the layout in a header; `latest`
    // (which outlives it, as `counts` does) is given each document nats.c took.
    ValuesOutput(std::shared_ptr<const ValuesConfig> config, const std::string& rawSubject, ValuesCounts& counts,
                 LatestValues& latest);
    ~ValuesOutput();

    ValuesOutput(const ValuesOutput&) = delete;
    ValuesOutput& operator=(const ValuesOutput&) = delete;

    // Whether the raw message on nats_subject still goes out.
    bool raw() const { return config->raw; }

    enum class Outcome { Sent, Suppressed, Failed };
    // Publishes the sample's document on `connection` (logged and counted when nats.c refuses it).
    Outcome publish(__natsConnection* connection, const nats::SampleStamp& stamp, std::uint16_t sequence,
                    std::span<const std::uint8_t> data, ChangeFilter::Clock::time_point now);

    // The raw message, with the header "Quarvel-Layout: <id>", on the raw subject: one message
    // made once and given each payload in turn, so nothing is allocated per sample.
    int publishRaw(__natsConnection* connection, std::span<const std::uint8_t> payload);

    // Samples shorter than the layout are reported at most this often.
    static constexpr std::chrono::minutes kMissingLinePeriod{1};

private:
    void reportMissing(std::size_t size, ChangeFilter::Clock::time_point now);

    const std::shared_ptr<const ValuesConfig> config;
    ValuesCounts& counts;
    LatestValues& latest;
    ValuesDocument document;
    std::optional<ChangeFilter> filter;  // changes only
    std::string text;                    // the document, rebuilt in place
    __natsMsg* rawMessage = nullptr;     // subject and header set once
    std::uint64_t missingSinceLine = 0;
    std::optional<ChangeFilter::Clock::time_point> lastMissingLine;
};

} // namespace bridge::values
