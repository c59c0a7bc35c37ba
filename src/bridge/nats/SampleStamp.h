// What the worker knows of a sample when it hands it over and the publishing thread cannot know
// later: when it arrived and on which I/O connection of the run.
#pragma once

#include <cstdint>

namespace bridge::nats {

struct SampleStamp {
    std::int64_t receivedNs = 0;   // CLOCK_REALTIME at the hand-over, ns since 1970-01-01 UTC
    std::uint64_t connection = 0;  // 1 for the run's first I/O connection, one more per reconnection
    bool ledger = false;           // not a sample: a ledger document, for the ledger subject
};

} // namespace bridge::nats
