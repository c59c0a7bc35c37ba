// Counts delivered messages, the distinct stream indices among them and so the duplicates, and
// keeps every latency for exact percentiles.
// record() runs on the NATS delivery thread, the queries on the control thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace bench {

class LatencyRecorder {
public:
    LatencyRecorder();

    void record(std::int64_t latencyNs, std::uint64_t streamIndex);
    void recordUnparsable();
    void reset();
    // "count=N bad=B distinct=D duplicates=U", cheap enough to poll while messages arrive.
    std::string counts();
    // "count=N bad=B p50_ns=.. p99_ns=.. p999_ns=.. max_ns=.. min_ns=.."
    std::string summary();

private:
    std::mutex _mutex;
    std::vector<std::int64_t> _latencies;
    std::vector<std::uint64_t> _seen;  // one bit per stream index
    std::uint64_t _distinct = 0;
    std::uint64_t _count = 0;
    std::uint64_t _unparsable = 0;
};

} // namespace bench
