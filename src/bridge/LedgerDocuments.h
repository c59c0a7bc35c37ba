// The ledger's one-line JSON documents: what happened to a bridge's I/O connections and to its
// samples on the NATS side, one document per event (never per sample). Each call allocates its line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bridge::ledger {

// CLOCK_REALTIME now, ns since 1970-01-01 UTC: the time of a document that no datagram dates.
std::int64_t calendarNowNs();

// The subject when none is configured: beside the data subject.
std::string defaultSubject(std::string_view natsSubject);

std::string opened(std::uint64_t connection, std::uint32_t t2oApiUs, std::uint32_t o2tApiUs,
                   std::uint16_t firstSequence, std::int64_t timestampNs);
std::string gap(std::uint64_t connection, std::uint16_t before, std::uint16_t after, std::uint32_t missed,
                std::int64_t beforeNs, std::int64_t afterNs);
std::string discontinuity(std::uint64_t connection, std::uint16_t before, std::uint16_t after,
                          std::int64_t beforeNs, std::int64_t afterNs);
std::string lost(std::uint64_t connection, std::uint16_t lastSequence, std::int64_t lastNs, std::string_view cause,
                 std::int64_t timestampNs);
std::string reopenAttempts(std::uint64_t connection, std::uint64_t attempts, std::string_view firstCause,
                           std::string_view lastCause, std::int64_t sinceNs, std::int64_t timestampNs);
// Samples NATS never took: `where` says at which step ("outbox full", "publish failed", "given up
// unacknowledged"); the sequence range when known.
struct SequenceRange {
    std::uint16_t first = 0;
    std::uint16_t last = 0;
};
std::string natsLost(std::string_view where, std::uint64_t count, std::optional<SequenceRange> sequences,
                     std::int64_t timestampNs);

// The NATS connection was away and is back: since when the publishing thread saw it away (0 when
// it was lost and back between two samples), until when.
std::string natsOutage(std::int64_t sinceNs, std::int64_t untilNs);

// Failed reopen attempts while the PLC is away, summed up at most once per kPeriod (and once more
// when the connection is back), like the log's outage fold. Time is given by the caller.
class ReopenFold {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kPeriod{60};

    struct Summary {
        std::uint64_t attempts = 0;
        std::string firstCause;
        std::string lastCause;
        std::int64_t sinceNs = 0;  // calendar time of the first attempt summed up here
    };

    // One failed attempt; a summary when kPeriod has passed since the last one (or the outage began).
    std::optional<Summary> failed(std::string_view cause, Clock::time_point now, std::int64_t nowNs);
    // The connection is open again: the attempts not summed up yet, if any.
    std::optional<Summary> reopened();

private:
    Summary pending;
    bool down = false;
    Clock::time_point lastSummary{};
};

} // namespace bridge::ledger
