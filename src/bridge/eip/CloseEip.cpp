// Ends the I/O connection from this side (Forward Close) and releases the scanner objects,
// and records a close that the PLC side caused, for the worker to act on.
#include "bridge/Quarvel.h"

#include "bridge/LedgerDocuments.h"

#include "bridge/PrintableText.h"
#include "eipScanner/ConnectionManager.h"
#include "eipScanner/IOConnection.h"
#include "eipScanner/SessionInfo.h"
#include "eipScanner/cip/CipStatusError.h"
#include "eipScanner/utils/Error.h"
#include "eipScanner/utils/Logger.h"

#include <exception>

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

namespace bridge {

namespace {

// The Connection Manager's extended status for a close of a connection the target does not hold.
constexpr std::uint16_t kTargetConnectionNotFound = 0x0107;

} // namespace

void Quarvel::closeEip() {
    Logger(LogLevel::INFO) << "Closing EIP connection...";
    if (plcReconnecting.load()) {
        pushLost("servicing the connection failed");  // the worker gives up a connection the supervision kept
    }
    if (connectionManager && sessionInfo) {
        try {
            // After a refused reconnect attempt the session and manager exist but no connection
            // does: the call then sends nothing, and the line says so.
            const bool connectionOpen = !ioConnection.expired();
            connectionManager->forwardClose(sessionInfo, ioConnection);
            Logger(LogLevel::INFO) << (connectionOpen ? "Forward Close sent"
                                                      : "No Forward Close sent: no I/O connection was open");
        } catch (const eipScanner::cip::CipStatusError& refusal) {
            // A PLC that restarted has forgotten the connection: nothing is left to close.
            if (refusal.extendedStatus() == kTargetConnectionNotFound) {
                Logger(LogLevel::WARNING) << "Forward Close not needed, the PLC no longer holds the connection "
                                             "(it restarted): "
                                          << printableText(refusal.what());
            } else {
                Logger(LogLevel::ERROR) << "Error in forward close: " << printableText(refusal.what());
            }
        } catch (const eipScanner::ConnectionRefusedError& refused) {
            // A PLC that is restarting refuses connections; its restart ends the connection too.
            Logger(LogLevel::WARNING) << "Forward Close not delivered, the PLC refuses connections (restarting): "
                                      << printableText(refused.what());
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
    // Called by the supervision only: the PLC sent nothing for the connection's timeout.
    pushLost("PLC silent");
}

void Quarvel::pushLost(const char* cause) {
    // A connection that never delivered has no opened document either.
    if (lostInLedger || !publisher->ledgerOn() || sequenceAccount.samplesOfConnection() == 0) {
        return;
    }
    lostInLedger = true;
    publisher->pushLedger(ledger::lost(reconnectCount.load() - reconnectsAtStart + 1, sequenceAccount.lastSequence(),
                                       sequenceAccount.lastReceivedNs(), cause, ledger::calendarNowNs()));
}

} // namespace bridge
