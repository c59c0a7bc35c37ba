// The rules of the sequence accounting: a step of the 16-bit count (modulo 2^16) of 0 is a repeat,
// 1 the next cycle, 2..tolerated a gap of step-1 cycles, anything else a discontinuity.
#include "bridge/SequenceAccount.h"

#include <algorithm>

namespace bridge {

void SequenceAccount::open(std::uint32_t t2oApiUs, std::uint32_t o2tApiUs, std::uint32_t toleratedCycles) {
    _any = false;
    _connectionSamples = 0;
    _tolerated = std::max<std::uint32_t>(toleratedCycles, 1);
    _t2oApiUs.store(t2oApiUs, std::memory_order_relaxed);
    _o2tApiUs.store(o2tApiUs, std::memory_order_relaxed);
}

SequenceAccount::Observation SequenceAccount::count(std::uint16_t sequence, std::int64_t arrivalSteadyNs,
                                                    std::int64_t receivedNs) {
    bump(_samples);
    Observation seen{.step = Step::FIRST, .previous = _last, .sequence = sequence,
                     .previousReceivedNs = _lastReceivedNs};
    if (_any) {
        countInterval(arrivalSteadyNs);
        // A connection silent for more cycles than its supervision tolerates would have been
        // closed: a step that far (or backwards, which wraps to a large step) is no run of
        // missed cycles but a new count (a restart inside the connection, a device fault).
        const std::uint32_t step = static_cast<std::uint16_t>(sequence - _last);
        if (step == 0) {
            seen.step = Step::REPEAT;
            bump(_repeats);
        } else if (step == 1) {
            seen.step = Step::NEXT;
        } else if (step <= _tolerated) {
            seen.step = Step::GAP;
            seen.missed = step - 1;
            bump(_gaps);
            bump(_missed, seen.missed);
        } else {
            seen.step = Step::DISCONTINUITY;
            bump(_discontinuities);
        }
    }
    _any = true;
    ++_connectionSamples;
    _last = sequence;
    _lastArrivalSteadyNs = std::max(arrivalSteadyNs, _lastArrivalSteadyNs);
    _lastReceivedNs = receivedNs;
    return seen;
}

void SequenceAccount::countInterval(std::int64_t arrivalSteadyNs) {
    // Never negative: an arrival estimated before the last one counts as no time at all.
    const std::uint64_t interval = static_cast<std::uint64_t>(std::max<std::int64_t>(arrivalSteadyNs - _lastArrivalSteadyNs, 0));
    const std::uint64_t apiUs = std::max<std::uint32_t>(_t2oApiUs.load(std::memory_order_relaxed), 1);
    const std::uint64_t apiNs = apiUs * 1000;
    // Capped at 1000 APIs (a connection silent that long is lost anyway), the arithmetic below
    // fits 64 bits for any API; the ratio in millionths is interval[ns] * 1000 / API[us].
    const std::uint64_t capped = std::min<std::uint64_t>(interval, apiNs * kRatioCap);
    std::size_t bucket = 0;
    while (bucket < kRatioBoundsPercent.size() && capped * 100 > apiNs * kRatioBoundsPercent[bucket]) ++bucket;
    bump(_buckets[bucket]);
    bump(_ratioSumMillionths, capped * 1000 / apiUs);
}

std::array<std::uint64_t, SequenceAccount::kBuckets> SequenceAccount::intervalBuckets() const {
    std::array<std::uint64_t, kBuckets> counts{};
    for (std::size_t i = 0; i < kBuckets; ++i) counts[i] = _buckets[i].load(std::memory_order_relaxed);
    return counts;
}

} // namespace bridge
