// Percentiles by sorting a copy: runs are at most a few million messages, and a copy keeps the
// delivery thread from waiting on the sort.
#include "LatencyRecorder.h"

#include <algorithm>
#include <cmath>

namespace bench {
namespace {

std::int64_t percentile(const std::vector<std::int64_t>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    // Nearest rank: the smallest value with at least `fraction` of all values at or below it.
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

} // namespace

LatencyRecorder::LatencyRecorder() {
    _latencies.reserve(1 << 20);
    _seen.reserve(1 << 16);  // four million indices before the first growth
}

void LatencyRecorder::record(std::int64_t latencyNs, std::uint64_t streamIndex) {
    std::lock_guard lock(_mutex);
    ++_count;
    _latencies.push_back(latencyNs);
    const std::size_t word = static_cast<std::size_t>(streamIndex / 64);
    if (word >= _seen.size()) _seen.resize(word + 1, 0);
    const std::uint64_t bit = std::uint64_t{1} << (streamIndex % 64);
    if ((_seen[word] & bit) == 0) {
        _seen[word] |= bit;
        ++_distinct;
    }
}

void LatencyRecorder::recordUnparsable() {
    std::lock_guard lock(_mutex);
    ++_count;
    ++_unparsable;
}

void LatencyRecorder::reset() {
    std::lock_guard lock(_mutex);
    _latencies.clear();
    _seen.clear();
    _distinct = 0;
    _count = 0;
    _unparsable = 0;
}

std::string LatencyRecorder::counts() {
    std::lock_guard lock(_mutex);
    return "count=" + std::to_string(_count) + " bad=" + std::to_string(_unparsable) +
           " distinct=" + std::to_string(_distinct) +
           " duplicates=" + std::to_string(_count - _unparsable - _distinct);
}

std::string LatencyRecorder::summary() {
    std::vector<std::int64_t> sorted;
    std::uint64_t count = 0;
    std::uint64_t unparsable = 0;
    {
        std::lock_guard lock(_mutex);
        sorted = _latencies;
        count = _count;
        unparsable = _unparsable;
    }
    std::sort(sorted.begin(), sorted.end());
    return "count=" + std::to_string(count) + " bad=" + std::to_string(unparsable) +
           " p50_ns=" + std::to_string(percentile(sorted, 0.50)) + " p99_ns=" + std::to_string(percentile(sorted, 0.99)) +
           " p999_ns=" + std::to_string(percentile(sorted, 0.999)) +
           " max_ns=" + std::to_string(sorted.empty() ? 0 : sorted.back()) +
           " min_ns=" + std::to_string(sorted.empty() ? 0 : sorted.front());
}

} // namespace bench
