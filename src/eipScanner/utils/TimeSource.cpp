// The production time source: the process's monotonic clock, one instance for every manager, and
// the wait for a descriptor that every time source shares unless it keeps time of its own.
#include "eipScanner/utils/TimeSource.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace eipScanner::utils {

namespace {

class SteadyTime final : public TimeSource {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
};

} // namespace

bool TimeSource::waitReadable(int fd, time_point deadline) const {
    for (;;) {
        const time_point current = now();
        // Rounded up: a wait never ends before its deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - current).count();
        pollfd entry{fd, POLLIN, 0};
        const int rc = ::poll(&entry, 1, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
        if (rc == 0 && left <= 0) return false;
    }
}

const TimeSource& TimeSource::steady() {
    static const SteadyTime time;
    return time;
}

} // namespace eipScanner::utils
