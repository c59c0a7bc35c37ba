// The stop signal: eventfd(2) written once by stop(), polled by the worker, never read, so that
// every later wait ends at once too.
#include "bridge/StopSignal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace bridge {

StopSignal::StopSignal() : _fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!_fd.valid()) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

void StopSignal::raise() noexcept {
    const std::uint64_t one = 1;
    // Non-blocking: fails only when the counter would overflow, and then it is readable already.
    [[maybe_unused]] const ssize_t written = ::write(_fd.get(), &one, sizeof one);
}

bool StopSignal::waitFor(std::chrono::milliseconds timeout, const eipScanner::utils::TimeSource& time) const {
    return time.waitReadable(_fd.get(), time.now() + timeout);
}

} // namespace bridge
