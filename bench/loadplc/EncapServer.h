// The minimal EtherNet/IP target of the load source: TCP sessions on port 44818 that answer
// RegisterSession, UnRegisterSession, NOP and, inside SendRRData, Forward Open and Forward Close.
#pragma once

#include "IoTarget.h"
#include "UniqueFd.h"

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace bench {

class EncapServer {
public:
    using ConnectionHandler = std::function<void(const IoTarget&)>;

    // ioPort: the UDP port named in the Forward Open reply's O->T sockaddr item, where the
    // originator's heartbeats go. Handlers run on the thread that calls onReadable.
    EncapServer(const sockaddr_in& listenAddress, std::uint16_t ioPort, ConnectionHandler onOpen,
                ConnectionHandler onClose);

    // Descriptors to wait on for reading: the listener and every session.
    std::vector<int> pollDescriptors() const;
    void onReadable(int fd);

private:
    struct Session {
        UniqueFd fd;
        sockaddr_in peer{};
        std::uint32_t handle = 0;
        std::vector<std::uint8_t> inbox;
    };

    void acceptSession();
    // False when the session is to be closed.
    bool handleMessage(Session& session, const std::vector<std::uint8_t>& message);
    std::vector<std::uint8_t> handleRequest(Session& session, const std::vector<std::uint8_t>& request,
                                            const std::vector<std::uint8_t>& t2oSockaddr);
    std::vector<std::uint8_t> forwardOpen(Session& session, const std::vector<std::uint8_t>& body,
                                          const std::vector<std::uint8_t>& t2oSockaddr);
    std::vector<std::uint8_t> forwardClose(const std::vector<std::uint8_t>& body);

    // A Forward Open that asks for multicast T->O gets this group (port 2222) in its reply's
    // T->O sockaddr item, and its datagrams go there.
    static constexpr std::uint32_t kMulticastGroup = 0xEFC00120;  // 239.192.1.32
    bool _lastOpenMulticast = false;

    UniqueFd _listener;
    std::uint16_t _ioPort;
    ConnectionHandler _onOpen;
    ConnectionHandler _onClose;
    std::map<int, Session> _sessions;
    std::map<std::uint16_t, IoTarget> _connections;  // by connection serial number
    std::uint32_t _nextSessionHandle = 1;
    std::uint32_t _nextO2tId = 0x71000001;
    std::uint32_t _nextT2oId = 0x72000001;
};

} // namespace bench
