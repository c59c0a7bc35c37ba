// UDP socket for class-1 I/O, marked with the DSCP of scheduled I/O. One recvmmsg fetches a whole
// batch of datagrams, with the kernel's time of receipt of each, into slots that are allocated when
// the socket is made: receiving allocates nothing.
#include "eipScanner/sockets/UdpSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "eipScanner/sockets/SystemError.h"
#include "eipScanner/utils/Error.h"

namespace eipScanner::sockets {

// A class-1 datagram of an ordinary Forward Open is at most 18 + 511 bytes; leave room.
static constexpr std::size_t kDefaultSlotSize = 2048;
static constexpr int kReceiveBufferBytes = 1 << 20;
// DSCP 47, the CIP QoS object's value for scheduled-priority class-1 data, in the upper six bits
// of the TOS byte: managed switches then queue our heartbeats with the devices' own I/O traffic.
static constexpr int kClassOneDscp = 47;
static constexpr int kClassOneTos = kClassOneDscp << 2;

// Room for the one control message asked for: the SO_TIMESTAMPNS time of receipt.
struct alignas(cmsghdr) ControlSlot {
    unsigned char bytes[CMSG_SPACE(sizeof(timespec))];
};

struct UdpSocket::Batch {
    std::size_t slotSize = 0;
    std::vector<std::uint8_t> storage;
    std::array<mmsghdr, kBatchSize> headers{};
    std::array<iovec, kBatchSize> vectors{};
    std::array<sockaddr_in, kBatchSize> sources{};
    std::array<ControlSlot, kBatchSize> controls{};
    // Slots [0, used) were written by the last recvmmsg (lengths, flags); the others still hold
    // their inputs. Batches are mostly a datagram or two, so only those few are restored.
    std::size_t used = kBatchSize;

    void allocate(std::size_t size) {
        slotSize = size;
        storage.assign(kBatchSize * size, 0);
        for (std::size_t i = 0; i < kBatchSize; ++i) {
            vectors[i].iov_base = storage.data() + i * size;
            vectors[i].iov_len = size;
        }
        used = kBatchSize;
        rearmUsed();
    }

    void rearmUsed() {
        for (std::size_t i = 0; i < used; ++i) {
            msghdr& header = headers[i].msg_hdr;
            header = msghdr{};
            header.msg_name = &sources[i];
            header.msg_namelen = sizeof(sockaddr_in);
            header.msg_iov = &vectors[i];
            header.msg_iovlen = 1;
            header.msg_control = controls[i].bytes;
            header.msg_controllen = sizeof controls[i].bytes;
            headers[i].msg_len = 0;
        }
        used = 0;
    }
};

UdpSocket::UdpSocket(std::uint16_t port) : _port(port), _batch(std::make_unique<Batch>()) {
    // No SO_REUSEADDR: a second owner of the port must fail here, not steal datagrams silently.
    open(INADDR_ANY, false);
    finishSetUp();
}

UdpSocket::UdpSocket(std::uint16_t port, SharedPort) : _port(port), _batch(std::make_unique<Batch>()) {
    // Shared with the group sockets on this port (ours and other consumers'); a point-to-point
    // owner of the port, bound without reuse, still makes this fail.
    open(INADDR_ANY, true);
    finishSetUp();
}

UdpSocket::UdpSocket(const EndPoint& group, const MulticastInterface& interface)
    : _port(group.port), _batch(std::make_unique<Batch>()), _interface(interface) {
    // Bound to the group address, the socket gets no unicast datagram and no other group's.
    open(group.address, true);
    ip_mreqn membership{};
    membership.imr_multiaddr.s_addr = htonl(group.address);
    membership.imr_address.s_addr = htonl(interface.address);
    membership.imr_ifindex = interface.address == 0 ? interface.index : 0;
    if (::setsockopt(_fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        throw Error("cannot join multicast group " + group.addressString() + " on interface " + interface.name +
                    ": " + errnoText(errno));
    }
    _group = group.address;
    finishSetUp();
}

UdpSocket::MulticastInterface UdpSocket::interfaceTowards(const EndPoint& peer) {
    // A connected UDP socket sends nothing; the kernel picks the route and its source address.
    FileDescriptor probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in remote = peer.toSockaddr();
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (!probe.valid() || ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0 ||
        ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        throw Error("no route to " + peer.addressString() + " to join its multicast group on: " + errnoText(errno));
    }
    const EndPoint found = EndPoint::fromSockaddr(local);
    return MulticastInterface{found.address, 0, found.addressString()};
}

UdpSocket::MulticastInterface UdpSocket::namedInterface(const std::string& nameOrAddress) {
    in_addr address{};
    if (::inet_pton(AF_INET, nameOrAddress.c_str(), &address) == 1) {
        return MulticastInterface{ntohl(address.s_addr), 0, nameOrAddress};
    }
    const unsigned index = nameOrAddress.size() < IF_NAMESIZE ? ::if_nametoindex(nameOrAddress.c_str()) : 0;
    if (index == 0) {
        throw Error("no network interface named " + nameOrAddress + " to join the multicast group on");
    }
    return MulticastInterface{0, static_cast<int>(index), nameOrAddress};
}

void UdpSocket::open(std::uint32_t address, bool shared) {
    _fd = FileDescriptor(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!_fd.valid()) {
        throw Error("cannot create UDP socket: " + errnoText(errno));
    }
    const int on = 1;
    const int off = 0;
    // IP_MULTICAST_ALL off: only the groups this socket joined reach it, not every group that
    // any socket of the host joined on the port.
    if (shared && (::setsockopt(_fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
                   ::setsockopt(_fd.get(), IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 0)) {
        throw Error("cannot share local UDP port " + std::to_string(_port) + ": " + errnoText(errno));
    }
    const EndPoint local{address, _port};
    const sockaddr_in bound = local.toSockaddr();
    if (::bind(_fd.get(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
        const int error = errno;
        const std::string what = address == INADDR_ANY ? "local UDP port " + std::to_string(_port)
                                                       : "multicast group " + local.toString();
        if (error == EADDRINUSE) {
            throw Error(what + " is already in use" +
                        (shared ? " by a socket that does not share it (a point-to-point connection?)" : ""));
        }
        throw Error("cannot bind " + what + ": " + errnoText(error));
    }
}

void UdpSocket::finishSetUp() {
    const int port = _port;
    // Room for bursts while the receiving thread is busy elsewhere (a listener, a stall); the
    // kernel caps the request at net.core.rmem_max.
    const int receiveBuffer = kReceiveBufferBytes;
    ::setsockopt(_fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (::setsockopt(_fd.get(), IPPROTO_IP, IP_TOS, &kClassOneTos, sizeof kClassOneTos) != 0) {
        throw Error("cannot set DSCP " + std::to_string(kClassOneDscp) + " on local UDP port " + std::to_string(port) +
                    ": " + errnoText(errno));
    }
    // The kernel stamps each datagram as it arrives: the time of receipt, not of our reading it.
    const int on = 1;
    if (::setsockopt(_fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
        throw Error("cannot ask for receive timestamps on local UDP port " + std::to_string(port) + ": " +
                    errnoText(errno));
    }
    _batch->allocate(kDefaultSlotSize);
}

UdpSocket::~UdpSocket() {
    if (_group != 0) {
        // Closing would leave the group too; said here so that the membership ends with the connection.
        ip_mreqn membership{};
        membership.imr_multiaddr.s_addr = htonl(_group);
        membership.imr_address.s_addr = htonl(_interface.address);
        membership.imr_ifindex = _interface.address == 0 ? _interface.index : 0;
        ::setsockopt(_fd.get(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &membership, sizeof membership);
    }
}

void UdpSocket::reserveDatagramSize(std::size_t bytes) {
    if (bytes > _batch->slotSize) {
        _batch->allocate(bytes);
    }
}

bool UdpSocket::waitReadable(std::chrono::nanoseconds timeout, int wakeFd) const {
    if (timeout < std::chrono::nanoseconds::zero()) timeout = std::chrono::nanoseconds::zero();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const timespec wait{static_cast<time_t>(seconds.count()), static_cast<long>((timeout - seconds).count())};
    // A negative descriptor is ignored by ppoll: one call serves both cases.
    std::array<pollfd, 2> entries{pollfd{_fd.get(), POLLIN, 0}, pollfd{wakeFd, POLLIN, 0}};
    const int rc = ::ppoll(entries.data(), entries.size(), &wait, nullptr);
    return rc > 0 && (entries[0].revents & POLLIN) != 0;
}

std::size_t UdpSocket::receiveBatch() {
    _batch->rearmUsed();
    for (;;) {
        const int count = ::recvmmsg(_fd.get(), _batch->headers.data(), kBatchSize, MSG_DONTWAIT, nullptr);
        if (count >= 0) {
            _batch->used = static_cast<std::size_t>(count);
            return _batch->used;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        // A failed call may still have written into slots before it failed.
        _batch->used = kBatchSize;
        throw Error("receiving on local UDP port " + std::to_string(_port) + " failed: " + errnoText(errno));
    }
}

std::span<const std::uint8_t> UdpSocket::datagram(std::size_t i) const {
    const std::size_t length = std::min<std::size_t>(_batch->headers[i].msg_len, _batch->slotSize);
    return {_batch->storage.data() + i * _batch->slotSize, length};
}

bool UdpSocket::truncated(std::size_t i) const { return (_batch->headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }

std::int64_t UdpSocket::receivedNs(std::size_t i) const {
    msghdr& header = _batch->headers[i].msg_hdr;
    for (cmsghdr* control = CMSG_FIRSTHDR(&header); control != nullptr; control = CMSG_NXTHDR(&header, control)) {
        if (control->cmsg_level == SOL_SOCKET && control->cmsg_type == SCM_TIMESTAMPNS &&
            control->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(control), sizeof stamp);
            return static_cast<std::int64_t>(stamp.tv_sec) * 1'000'000'000 + stamp.tv_nsec;
        }
    }
    return 0;
}

EndPoint UdpSocket::source(std::size_t i) const { return EndPoint::fromSockaddr(_batch->sources[i]); }

int UdpSocket::sendTo(std::span<const std::uint8_t> bytes, const EndPoint& destination) const {
    const sockaddr_in address = destination.toSockaddr();
    for (;;) {
        const ssize_t sent = ::sendto(_fd.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (sent >= 0) return 0;
        if (errno != EINTR) return errno;
    }
}

} // namespace eipScanner::sockets
