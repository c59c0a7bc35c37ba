// Sends a fixed number of T->O datagrams at a fixed rate: each datagram has a due time
// start + i / rate; the sender sleeps, spins the last microseconds, and batches when behind.
#pragma once

#include "IoTarget.h"

#include <atomic>
#include <cstdint>

namespace bench {

struct StreamSettings {
    std::uint64_t rate = 1000;    // datagrams per second
    std::uint64_t count = 0;
    std::int64_t spinNs = 5'000;  // busy-wait at most this long before a due time; sleep before that
    std::int64_t burstNs = 0;     // also send, in the same call, datagrams due this soon after the first
};

struct StreamReport {
    std::uint64_t sent = 0;
    std::uint64_t failed = 0;     // send calls the kernel refused (counted per datagram)
    std::int64_t startNs = 0;     // due time of the first datagram
    std::int64_t endNs = 0;       // when the last datagram left
    std::int64_t maxLateNs = 0;   // worst delay of a datagram behind its due time
    std::int64_t p99LateNs = 0;   // 99% of the datagrams left at most this long after their due time
    std::uint64_t batches = 0;    // sendmmsg calls; sent / batches is the mean batch
    std::int64_t cpuNs = 0;       // CPU time of the sending thread
    bool stopped = false;         // cut short by `stop` (connection closed)
};

// Runs on the calling thread until `count` datagrams are out or `stop` becomes true.
StreamReport sendPacedStream(int udpFd, const IoTarget& target, StreamCounters& counters,
                             const StreamSettings& settings, const std::atomic<bool>& stop);

} // namespace bench
