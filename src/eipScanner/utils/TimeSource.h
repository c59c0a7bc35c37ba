// The scanner layer's one reading of the time: the steady clock, passed in as a dependency so that
// a test can say what time it is and check the heartbeat and supervision decisions exactly.
#pragma once

#include <chrono>

namespace eipScanner::utils {

// now() may be called from any thread; an implementation must never go backwards.
class TimeSource {
public:
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~TimeSource() = default;
    virtual time_point now() const = 0;

    // std::chrono::steady_clock, the process's monotonic clock; lives as long as the process.
    static const TimeSource& steady();
};

} // namespace eipScanner::utils
