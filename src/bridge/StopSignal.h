// A stop request that a waiting thread sees at once: an eventfd that turns readable when raised
// and stays so, for the worker to wait on beside its socket instead of polling a flag.
#pragma once

#include "eipScanner/sockets/FileDescriptor.h"
#include "eipScanner/utils/TimeSource.h"

#include <chrono>

namespace bridge {

class StopSignal {
public:
    // Throws std::system_error when no eventfd can be made.
    StopSignal();

    // Any thread; any number of times.
    void raise() noexcept;
    // Readable once raised; for poll() beside other descriptors, never to be read.
    int fd() const { return _fd.get(); }
    // Waits until raised or `timeout` passed on `time`; true when raised.
    bool waitFor(std::chrono::milliseconds timeout, const eipScanner::utils::TimeSource& time) const;

private:
    eipScanner::sockets::FileDescriptor _fd;
};

} // namespace bridge
