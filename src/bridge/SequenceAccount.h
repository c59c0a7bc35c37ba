// What the CIP sequence counts of one bridge's samples say about the PLC's cycles: samples,
// repeats, cycles missed, discontinuities, and the intervals between datagrams against the API.
// One writer (the worker, per sample); any thread reads the counts. Counting allocates nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace bridge {

class SequenceAccount {
public:
    // Upper bounds of the interval histogram, in percent of the connection's T->O API; a last
    // bucket (+Inf) takes the rest. 100 % is a datagram on time.
    static constexpr std::array<std::uint32_t, 9> kRatioBoundsPercent{25, 50, 90, 110, 150, 200, 300, 500, 1000};
    static constexpr std::size_t kBuckets = kRatioBoundsPercent.size() + 1;

    enum class Step {
        FIRST,          // the connection's first sample
        NEXT,           // the count advanced by one
        REPEAT,         // the same count again: the PLC produced no new data
        GAP,            // the count advanced by 2..tolerated: `missed` cycles in between
        DISCONTINUITY,  // backwards, or further than the connection could stay silent
    };
    struct Observation {
        Step step = Step::FIRST;
        std::uint16_t previous = 0;       // the count before (not for FIRST)
        std::uint16_t sequence = 0;
        std::uint32_t missed = 0;         // GAP only
        std::int64_t previousReceivedNs = 0;
    };

    // A new I/O connection: its APIs in microseconds and the cycles its T->O supervision lets pass
    // without a datagram (4 << timeout multiplier).
    void open(std::uint32_t t2oApiUs, std::uint32_t o2tApiUs, std::uint32_t toleratedCycles);

    // One sample: its count, its arrival on the monotonic clock and on the calendar clock (ns).
    Observation count(std::uint16_t sequence, std::int64_t arrivalSteadyNs, std::int64_t receivedNs);

    // The current connection's, for the worker: its samples so far, the last count and its time.
    std::uint64_t samplesOfConnection() const { return _connectionSamples; }
    std::uint16_t lastSequence() const { return _last; }
    std::int64_t lastReceivedNs() const { return _lastReceivedNs; }

    // Totals over every connection of the bridge's life; any thread.
    std::uint64_t samples() const { return _samples.load(std::memory_order_relaxed); }
    std::uint64_t repeats() const { return _repeats.load(std::memory_order_relaxed); }
    std::uint64_t missed() const { return _missed.load(std::memory_order_relaxed); }
    std::uint64_t gaps() const { return _gaps.load(std::memory_order_relaxed); }
    std::uint64_t discontinuities() const { return _discontinuities.load(std::memory_order_relaxed); }
    // Intervals per bucket (not cumulative), and the sum of their ratios to the API.
    std::array<std::uint64_t, kBuckets> intervalBuckets() const;
    double intervalRatioSum() const { return _ratioSumMillionths.load(std::memory_order_relaxed) / 1e6; }
    std::uint32_t t2oApiUs() const { return _t2oApiUs.load(std::memory_order_relaxed); }
    std::uint32_t o2tApiUs() const { return _o2tApiUs.load(std::memory_order_relaxed); }

private:
    // One writer: a plain load and store, no locked read-modify-write on the sample's path.
    static void bump(std::atomic<std::uint64_t>& counter, std::uint64_t by = 1) {
        counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
    }
    void countInterval(std::int64_t arrivalSteadyNs);
    static constexpr std::uint64_t kRatioCap = 1000;

    // The worker's own state of the current connection.
    bool _any = false;
    std::uint16_t _last = 0;
    std::int64_t _lastArrivalSteadyNs = 0;
    std::int64_t _lastReceivedNs = 0;
    std::uint32_t _tolerated = 1;
    std::uint64_t _connectionSamples = 0;

    std::atomic<std::uint64_t> _samples{0};
    std::atomic<std::uint64_t> _repeats{0};
    std::atomic<std::uint64_t> _missed{0};
    std::atomic<std::uint64_t> _gaps{0};
    std::atomic<std::uint64_t> _discontinuities{0};
    std::array<std::atomic<std::uint64_t>, kBuckets> _buckets{};
    std::atomic<std::uint64_t> _ratioSumMillionths{0};
    std::atomic<std::uint32_t> _t2oApiUs{0};
    std::atomic<std::uint32_t> _o2tApiUs{0};
};

} // namespace bridge
