// The stop signal: eventfd(2) written once by stop(), polled by the worker, never read, so that
// every later wait ends at once too.
#include "bridge/StopSignal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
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

bool StopSignal::waitFor(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{_fd.get(), POLLIN, 0};
        const int rc = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (rc > 0) return true;
        if (rc == 0 || errno != EINTR) return false;
    }
}

} // namespace bridge
