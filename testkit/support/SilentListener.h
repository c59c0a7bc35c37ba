// A TCP port that accepts connections (the kernel completes the handshake) but never says a word:
// a client waiting for a server greeting there runs into its own timeout.
#pragma once

#include <cstdint>

namespace testsupport {

class SilentListener {
public:
    // Listens on 127.0.0.1:`port`; port 0 lets the kernel choose.
    explicit SilentListener(std::uint16_t port = 0);
    ~SilentListener();

    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    std::uint16_t port() const { return _port; }

private:
    int _fd = -1;
    std::uint16_t _port = 0;
};

} // namespace testsupport
