// One class-1 implicit I/O connection: its identity from the Forward Open reply, the checks on
// each T->O datagram, the O->T heartbeat and the T->O supervision. Owned by its ConnectionManager.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "eipScanner/SessionInfo.h"
#include "eipScanner/cip/connectionManager/ForwardClose.h"
#include "eipScanner/sockets/EndPoint.h"

namespace eipScanner {

class ConnectionManager;

class IOConnection {
public:
    using WPtr = std::weak_ptr<IOConnection>;
    using SPtr = std::shared_ptr<IOConnection>;

    // Called for every accepted T->O datagram, inside ConnectionManager::handleConnections (here
    // and below: or serviceConnections).
    // realTimeHeader is 0 when T->O carries no run/idle header. `data` views the received
    // datagram and is valid during the call only.
    using ReceiveDataHandle = std::function<void(std::uint32_t realTimeHeader, std::uint16_t sequence,
                                                 std::span<const std::uint8_t> data)>;
    // Called once, inside handleConnections, when supervision finds the connection lost; by then
    // the manager has already let go of it. Not called by forwardClose.
    using CloseHandle = std::function<void()>;

    void setReceiveDataListener(ReceiveDataHandle handle);
    // The kernel's time of receipt of the datagram being delivered (CLOCK_REALTIME, ns since
    // 1970-01-01 UTC; 0 when the kernel gave none); meant for the receive listener, during its call.
    std::int64_t receivedNs() const { return _receivedNs; }
    void setCloseListener(CloseHandle handle);

    // Datagrams addressed to this connection (its peer, its T->O ID) that failed a check: stale
    // sequence number, wrong size, malformed.
    std::uint64_t droppedDatagrams() const { return _dropped; }
    std::uint64_t heartbeatsSent() const { return _heartbeatsSent; }

    std::uint32_t o2tConnectionId() const { return _o2tId; }
    std::uint32_t t2oConnectionId() const { return _t2oId; }
    std::uint16_t connectionSerialNumber() const { return _closeRequest.connectionSerialNumber; }
    std::uint32_t o2tApi() const { return _o2tApi; }  // microseconds
    std::uint32_t t2oApi() const { return _t2oApi; }  // microseconds
    std::uint32_t t2oWireSize() const { return _t2oWireSize; }
    bool o2tRunIdleHeader() const { return _o2tHeader; }
    // Where O->T datagrams go: the target's address at the port of its reply (2222 by default).
    const sockets::EndPoint& o2tDestination() const { return _o2tDestination; }
    // T->O API (kept within the manager's bounds of the RPI) x (4 << multiplier); until the first
    // datagram at least the CIP initial 10 s.
    std::chrono::steady_clock::duration supervisionTimeout() const { return _supervisionTimeout; }
    std::chrono::steady_clock::duration currentTimeout() const;

    using Clock = std::chrono::steady_clock;

    // Only the manager opens connections: it alone can make a Token.
    class Token {
        friend class ConnectionManager;
        Token() = default;
    };

    // Everything the manager decided and learnt while opening the connection.
    struct Setup {
        SessionInfo::SPtr session;
        sockets::EndPoint o2tDestination;
        std::uint32_t peerAddress = 0;
        std::uint32_t o2tId = 0;
        std::uint32_t t2oId = 0;
        std::uint32_t o2tApi = 0;
        std::uint32_t o2tRpi = 0;  // as requested: heartbeats never go out faster
        std::uint32_t t2oApi = 0;
        std::uint32_t t2oSupervisedInterval = 0;  // the T->O API within the manager's bounds
        std::uint8_t timeoutMultiplier = 0;
        bool o2tHeader = false;
        std::uint32_t o2tDataSize = 0;
        bool t2oHeader = false;
        bool t2oVariable = false;
        std::uint32_t t2oWireSize = 0;
        cip::connectionManager::ForwardCloseRequest closeRequest;
    };

    enum class Verdict { ACCEPTED, STALE, WRONG_SIZE };

    IOConnection(Token, Setup setup, Clock::time_point now);

    // What the manager asks of its connections.
    bool uses(const SessionInfo::SPtr& session) const { return _session == session; }
    bool addressedBy(std::uint32_t sourceAddress, std::uint32_t t2oId) const {
        return _t2oId == t2oId && _peerAddress == sourceAddress;
    }
    const cip::connectionManager::ForwardCloseRequest& closeRequest() const { return _closeRequest; }

    // Checks one datagram addressed to this connection and, when it passes, hands its data to
    // the receive listener without a copy. `receivedNs`: the kernel's time of receipt (0: none).
    Verdict receive(std::uint32_t encapsulationSequence, std::span<const std::uint8_t> connectedData,
                    Clock::time_point now, std::int64_t receivedNs = 0);
    void countDrop() { ++_dropped; }

    bool heartbeatDue(Clock::time_point now) const { return now >= _nextHeartbeat; }
    // The next O->T heartbeat datagram; valid until the next call.
    std::span<const std::uint8_t> buildHeartbeat();
    void heartbeatSent(Clock::time_point now);

    // Sends a NOP on the session when one is due, so that the target keeps the TCP session open;
    // after a failed one, stops trying for this connection.
    void keepSessionAlive(Clock::time_point now);

    Clock::time_point nextEvent() const;
    bool supervisionExpired(Clock::time_point now) const { return now >= _supervisionDeadline; }
    // Logs the loss and calls the close listener; the manager has already let go of it.
    void reportLost();

private:
    // Targets close idle TCP sessions (OpENer after 120 s); I/O datagrams do not count as activity.
    static constexpr std::chrono::seconds kNopInterval{30};
    // The CIP initial watchdog: a target may take this long to produce its first datagram.
    static constexpr std::chrono::seconds kInitialSupervision{10};

    ReceiveDataHandle _receiveDataHandle;
    CloseHandle _closeHandle;

    SessionInfo::SPtr _session;
    sockets::EndPoint _o2tDestination;
    std::uint32_t _peerAddress;
    std::uint32_t _o2tId;
    std::uint32_t _t2oId;
    std::uint32_t _o2tApi;
    std::uint32_t _t2oApi;
    cip::connectionManager::ForwardCloseRequest _closeRequest;

    bool _t2oHeader;
    bool _t2oVariable;
    std::uint32_t _t2oWireSize;
    bool _anyAccepted = false;
    std::uint32_t _lastSequence = 0;
    std::int64_t _receivedNs = 0;
    Clock::duration _supervisionTimeout;
    Clock::time_point _supervisionDeadline;

    bool _o2tHeader;
    std::uint32_t _o2tDataSize;
    Clock::duration _heartbeatPeriod;
    Clock::time_point _nextHeartbeat;
    std::uint32_t _o2tSequence = 0;
    std::uint16_t _o2tCipSequence = 0;
    std::vector<std::uint8_t> _heartbeat;

    Clock::time_point _nextNop;
    bool _nopFailed = false;

    std::uint64_t _dropped = 0;
    std::uint64_t _heartbeatsSent = 0;
};

} // namespace eipScanner
