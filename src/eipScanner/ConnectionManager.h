// Opens, services and closes class-1 I/O connections: Forward Open/Close over a session, one UDP
// socket for all its connections, heartbeats and supervision in handleConnections. One thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "eipScanner/IOConnection.h"
#include "eipScanner/SessionInfoIf.h"
#include "eipScanner/cip/connectionManager/ConnectionParameters.h"

namespace eipScanner {

class ConnectionManager {
public:
    ConnectionManager();
    ~ConnectionManager();

    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // Sends a Forward Open (Large Forward Open when isLarge) and returns the new connection, which
    // this manager owns. Throws eipScanner::Error (cip::ForwardOpenError for a refusal by the target).
    IOConnection::WPtr forwardOpen(const SessionInfoIf::SPtr& si,
                                   cip::connectionManager::ConnectionParameters connectionParameters,
                                   bool isLarge = false);
    // Sends a Forward Close and forgets the connection whatever the outcome; an empty or expired
    // reference sends nothing. Never calls the close listener. Throws eipScanner::Error.
    void forwardClose(const SessionInfoIf::SPtr& si, const IOConnection::WPtr& ioConnection);
    // Receives and delivers every queued T->O datagram, sends due heartbeats, supervises. Waits at
    // most `timeout` for the first datagram. Listeners run inside; they must not call the manager.
    void handleConnections(std::chrono::milliseconds timeout);
    bool hasOpenConnections() const;

    // Datagrams that matched no connection (unknown source or connection ID, unparsable).
    std::uint64_t droppedDatagrams() const;

private:
    std::vector<IOConnection::SPtr> _connections;
    std::uint64_t _dropped = 0;
};

} // namespace eipScanner
