// Writes the ledger's documents, and folds the reopen attempts of an outage into a few of them.
#include "bridge/LedgerDocuments.h"

#include "bridge/nats/DecimalText.h"
#include "bridge/values/Layout.h"

#include <time.h>

#include <utility>

namespace bridge::ledger {
namespace {

using nats::appendDecimal;

using values::appendJsonString;

// {"event":"<name>" ... : each field appended as ,"key":value.
struct Document {
    std::string line;
    explicit Document(std::string_view event) {
        line = "{\"event\":";
        appendJsonString(line, event);
    }
    template <typename Integer>
    Document& number(std::string_view key, Integer value) {
        line += ",\"";
        line += key;
        line += "\":";
        appendDecimal(line, value);
        return *this;
    }
    Document& text(std::string_view key, std::string_view value) {
        line += ",\"";
        line += key;
        line += "\":";
        appendJsonString(line, value);
        return *this;
    }
    std::string done() {
        line += '}';
        return std::move(line);
    }
};

} // namespace

std::int64_t calendarNowNs() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::string defaultSubject(std::string_view natsSubject) { return std::string(natsSubject) + ".ledger"; }

std::string opened(std::uint64_t connection, std::uint32_t t2oApiUs, std::uint32_t o2tApiUs,
                   std::uint16_t firstSequence, std::int64_t timestampNs) {
    return Document("opened")
        .number("connection", connection)
        .number("t2o_api_us", t2oApiUs)
        .number("o2t_api_us", o2tApiUs)
        .number("first_sequence", firstSequence)
        .number("timestamp_ns", timestampNs)
        .done();
}

std::string gap(std::uint64_t connection, std::uint16_t before, std::uint16_t after, std::uint32_t missed,
                std::int64_t beforeNs, std::int64_t afterNs) {
    return Document("gap")
        .number("connection", connection)
        .number("before", before)
        .number("after", after)
        .number("missed", missed)
        .number("before_ns", beforeNs)
        .number("after_ns", afterNs)
        .done();
}

std::string discontinuity(std::uint64_t connection, std::uint16_t before, std::uint16_t after,
                          std::int64_t beforeNs, std::int64_t afterNs) {
    return Document("discontinuity")
        .number("connection", connection)
        .number("before", before)
        .number("after", after)
        .number("before_ns", beforeNs)
        .number("after_ns", afterNs)
        .done();
}

std::string lost(std::uint64_t connection, std::uint16_t lastSequence, std::int64_t lastNs, std::string_view cause,
                 std::int64_t timestampNs) {
    return Document("lost")
        .number("connection", connection)
        .number("last_sequence", lastSequence)
        .number("last_ns", lastNs)
        .text("cause", cause)
        .number("timestamp_ns", timestampNs)
        .done();
}

std::string reopenAttempts(std::uint64_t connection, std::uint64_t attempts, std::string_view firstCause,
                           std::string_view lastCause, std::int64_t sinceNs, std::int64_t timestampNs) {
    return Document("reopen_attempts")
        .number("connection", connection)
        .number("attempts", attempts)
        .text("first_cause", firstCause)
        .text("last_cause", lastCause)
        .number("since_ns", sinceNs)
        .number("timestamp_ns", timestampNs)
        .done();
}

std::string natsLost(std::string_view where, std::uint64_t count, std::optional<SequenceRange> sequences,
                     std::int64_t timestampNs) {
    Document document("nats_lost");
    document.text("where", where).number("count", count);
    if (sequences) {
        document.number("first_sequence", sequences->first).number("last_sequence", sequences->last);
    }
    return document.number("timestamp_ns", timestampNs).done();
}

std::string natsOutage(std::int64_t sinceNs, std::int64_t untilNs) {
    return Document("nats_outage").number("since_ns", sinceNs).number("until_ns", untilNs).done();
}

std::optional<ReopenFold::Summary> ReopenFold::failed(std::string_view cause, Clock::time_point now,
                                                       std::int64_t nowNs) {
    if (!down) {
        down = true;
        lastSummary = now;
    }
    if (pending.attempts == 0) {
        pending.firstCause = cause;
        pending.sinceNs = nowNs;
    }
    ++pending.attempts;
    pending.lastCause = cause;
    if (now - lastSummary < kPeriod) {
        return std::nullopt;
    }
    lastSummary = now;
    return std::exchange(pending, Summary{});
}

std::optional<ReopenFold::Summary> ReopenFold::reopened() {
    down = false;
    if (pending.attempts == 0) {
        return std::nullopt;
    }
    return std::exchange(pending, Summary{});
}

} // namespace bridge::ledger
