// Free ports for tests: TCP from the kernel's ephemeral ones; UDP for a scanner from this
// process's claimed block below the ephemeral range (the same blocks testkit.helpers claims).
#include "FreePort.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace testsupport {

namespace {

std::uint16_t freePort(int type, const std::string& address) {
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) {
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = 0;
    if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
        ::close(fd);
        throw std::invalid_argument("not an IPv4 address: " + address);
    }
    socklen_t length = sizeof local;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::runtime_error(std::string("bind/getsockname: ") + std::strerror(error));
    }
    ::close(fd);
    return ntohs(local.sin_port);
}

bool portFree(int kind, std::uint16_t port) {
    const int fd = ::socket(AF_INET, kind, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    ::close(fd);
    return free;
}

// Ports below the ephemeral range (32768-60999), where nothing bound to port 0 lands, in blocks
// of 256 that a process claims with a lock on a file of its own, held until it ends, so that
// tests in other processes never get the same one. Block numbers and files as testkit.helpers.
constexpr int kFirstBlock = 20000, kBlockEnd = 32768, kBlockSize = 256;

// The first port of this process's block; 0 when every block is claimed.
int claimedBlock() {
    const char* tmp = std::getenv("TMPDIR");
    const std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/quarvel-udp-ports";
    ::mkdir(folder.c_str(), 0777);
    for (int first = kFirstBlock; first < kBlockEnd; first += kBlockSize) {
        const int fd = ::open((folder + "/" + std::to_string(first)).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return first;  // the descriptor stays open: the claim lasts as long as the process
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    return 0;
}

} // namespace

std::uint16_t freeTcpPort(const std::string& address) { return freePort(SOCK_STREAM, address); }

namespace {

// The next port of this process's block that nothing is bound to for `kind`; 0 when there is none.
std::uint16_t blockPort(int kind) {
    static std::mutex mutex;
    static const int first = claimedBlock();
    static int next = 0;
    std::lock_guard lock(mutex);
    for (int tried = 0; first != 0 && tried < kBlockSize; ++tried) {
        const auto port = static_cast<std::uint16_t>(first + next++ % kBlockSize);
        if (portFree(kind, port)) {
            return port;
        }
    }
    return 0;
}

} // namespace

std::uint16_t freeUdpPort() {
    const std::uint16_t port = blockPort(SOCK_DGRAM);
    return port != 0 ? port : freePort(SOCK_DGRAM, "0.0.0.0");
}

std::uint16_t blockTcpPort() { return blockPort(SOCK_STREAM); }

} // namespace testsupport
