// A time source that a test moves by hand, for the scanner's timing decisions: it starts at the
// real steady clock's reading and then changes only when the test advances it.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "eipScanner/sockets/FileDescriptor.h"
#include "eipScanner/utils/TimeSource.h"

namespace testsupport {

class FakeTime final : public eipScanner::utils::TimeSource {
public:
    FakeTime() : _now(std::chrono::steady_clock::now()), _moved(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    time_point now() const override {
        ++_reads;
        return _now.load();
    }
    // Ends when `fd` is readable or when the test has moved the time to `deadline`; never on its
    // own. One thread waits at a time.
    bool waitReadable(int fd, time_point deadline) const override {
        for (;;) {
            pollfd entries[2] = {{fd, POLLIN, 0}, {_moved.get(), POLLIN, 0}};
            if (::poll(entries, 1, 0) > 0) return true;
            if (now() >= deadline) return false;
            ++_waits;
            if (::poll(entries, 2, -1) < 0 && errno != EINTR) return false;
            if (entries[0].revents != 0) return true;
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t taken = ::read(_moved.get(), &count, sizeof count);
        }
    }
    // How often now() was read: lets a test wait until a thread has read the time.
    std::uint64_t reads() const { return _reads.load(); }
    // How often a waitReadable found its deadline still ahead and went to sleep: once it has gone
    // up after the test moved the time, the waiter has judged the new time too early.
    std::uint64_t waits() const { return _waits.load(); }
    void advance(std::chrono::nanoseconds by) {
        _now.store(_now.load() + by);
        wake();
    }
    // Moves to `at`, which must not lie in the past (the time never goes backwards).
    void set(time_point at) {
        _now.store(std::max(_now.load(), at));
        wake();
    }

private:
    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(_moved.get(), &one, sizeof one);
    }

    std::atomic<time_point> _now;
    mutable std::atomic<std::uint64_t> _reads{0};
    mutable std::atomic<std::uint64_t> _waits{0};
    eipScanner::sockets::FileDescriptor _moved;  // readable after each move, for a waiter
};

} // namespace testsupport
