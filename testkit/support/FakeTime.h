// A time source that a test moves by hand, for the scanner's timing decisions: it starts at the
// real steady clock's reading and then changes only when the test advances it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "eipScanner/utils/TimeSource.h"

namespace testsupport {

class FakeTime final : public eipScanner::utils::TimeSource {
public:
    FakeTime() : _now(std::chrono::steady_clock::now()) {}

    time_point now() const override {
        ++_reads;
        return _now.load();
    }
    // How often now() was read: lets a test wait until a thread has read the time.
    std::uint64_t reads() const { return _reads.load(); }
    void advance(std::chrono::nanoseconds by) { _now.store(_now.load() + by); }
    // Moves to `at`, which must not lie in the past (the time never goes backwards).
    void set(time_point at) { _now.store(std::max(_now.load(), at)); }

private:
    std::atomic<time_point> _now;
    mutable std::atomic<std::uint64_t> _reads{0};
};

} // namespace testsupport
