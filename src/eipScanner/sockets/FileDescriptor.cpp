// Closes the owned descriptor; EINTR from close is not retried on Linux (the fd is gone anyway).
// Separate from the header so that <unistd.h> stays out of the public headers.
#include "eipScanner/sockets/FileDescriptor.h"

#include <unistd.h>

namespace eipScanner::sockets {

void FileDescriptor::reset() {
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
}

} // namespace eipScanner::sockets
