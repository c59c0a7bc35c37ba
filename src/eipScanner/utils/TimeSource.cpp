// The production time source: the process's monotonic clock, one instance for every manager.
#include "eipScanner/utils/TimeSource.h"

namespace eipScanner::utils {

namespace {

class SteadyTime final : public TimeSource {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
};

} // namespace

const TimeSource& TimeSource::steady() {
    static const SteadyTime time;
    return time;
}

} // namespace eipScanner::utils
