// Ends the I/O connection from this side (Forward Close) and releases the scanner objects,
// and records a close that the PLC side caused, for the worker to act on.
#include "bridge/Quarvel.h"

#include "bridge/PrintableText.h"
#include "eipScanner/ConnectionManager.h"
#include "eipScanner/IOConnection.h"
#include "eipScanner/SessionInfo.h"
#include "eipScanner/utils/Logger.h"

#include <exception>

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

namespace bridge {

void Quarvel::closeEip() {
    Logger(LogLevel::INFO) << "Closing EIP connection...";
    if (connectionManager && sessionInfo) {
        try {
            // After a refused reconnect attempt the session and manager exist but no connection
            // does: the call then sends nothing, and the line says so.
            const bool connectionOpen = !ioConnection.expired();
            connectionManager->forwardClose(sessionInfo, ioConnection);
            Logger(LogLevel::INFO) << (connectionOpen ? "Forward Close sent"
                                                      : "No Forward Close sent: no I/O connection was open");
        } catch (const std::exception& error) {
            Logger(LogLevel::ERROR) << "Error in forward close: " << printableText(error.what());
        }
    }
    ioConnection.reset();
    connectionManager.reset();
    sessionInfo.reset();
}

void Quarvel::onConnectionClosed() {
    Logger(LogLevel::WARNING) << "EIP connection closed by the PLC";
    connectionClosed.store(true);
}

} // namespace bridge
