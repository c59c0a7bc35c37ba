// One class-1 implicit I/O connection: its identity from the Forward Open reply, the checks on
// each T->O datagram, the O->T heartbeat and the T->O supervision. Owned by its ConnectionManager.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace eipScanner {

class ConnectionManager;

class IOConnection {
public:
    using WPtr = std::weak_ptr<IOConnection>;
    using SPtr = std::shared_ptr<IOConnection>;

    // Called for every accepted T->O datagram, inside ConnectionManager::handleConnections.
    // realTimeHeader is 0 when T->O carries no run/idle header. `data` is valid during the call.
    using ReceiveDataHandle = std::function<void(std::uint32_t realTimeHeader, std::uint16_t sequence,
                                                 const std::vector<std::uint8_t>& data)>;
    // Called once when supervision finds the connection lost (not on forwardClose).
    using CloseHandle = std::function<void()>;

    void setReceiveDataListener(ReceiveDataHandle handle);
    void setCloseListener(CloseHandle handle);

    // Datagrams delivered to the receive listener, and datagrams addressed to this connection
    // that failed a check (stale sequence, wrong length, malformed).
    std::uint64_t receivedDatagrams() const;
    std::uint64_t droppedDatagrams() const;
    std::uint32_t o2tConnectionId() const;
    std::uint32_t t2oConnectionId() const;
    std::uint16_t connectionSerialNumber() const;

private:
    friend class ConnectionManager;
    struct Token {
        explicit Token() = default;
    };

public:
    explicit IOConnection(Token);

private:
    ReceiveDataHandle _receiveDataHandle;
    CloseHandle _closeHandle;
    std::uint64_t _received = 0;
    std::uint64_t _dropped = 0;
    std::uint32_t _o2tId = 0;
    std::uint32_t _t2oId = 0;
    std::uint16_t _serial = 0;
};

} // namespace eipScanner
