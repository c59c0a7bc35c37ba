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
    // Waits until `fd` turns readable or the time reads `deadline` or later; true when readable.
    // This one polls against the steady clock; a test's source wakes when the test moves its time.
    virtual bool waitReadable(int fd, time_point deadline) const;

    // std::chrono::steady_clock, the process's monotonic clock; lives as long as the process.
    static const TimeSource& steady();
};

} // namespace eipScanner::utils
