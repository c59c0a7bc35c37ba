// start and stop: the order in which NATS, the I/O connection and the worker thread come and go.
// NATS first and last, so that no sample is received without somewhere to publish it.
#include "bridge/Quarvel.h"

#include "eipScanner/ConnectionManager.h"
#include "eipScanner/IOConnection.h"
#include "eipScanner/SessionInfo.h"
#include "eipScanner/utils/Logger.h"

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

namespace bridge {

bool Quarvel::start() {
    if (running.load()) {
        Logger(LogLevel::WARNING) << "Bridge is already running";
        return false;
    }
    Logger(LogLevel::INFO) << "Starting Quarvel...";

    if (!initNats()) {
        Logger(LogLevel::ERROR) << "Failed to initialize NATS";
        return false;
    }
    if (!initEip()) {
        Logger(LogLevel::ERROR) << "Failed to initialize EIP";
        closeNats();
        return false;
    }

    stopRequested.store(false);
    connectionClosed.store(false);
    running.store(true);
    workerThread = std::thread(&Quarvel::workerLoop, this);

    Logger(LogLevel::INFO) << "Bridge started successfully";
    return true;
}

void Quarvel::stop() {
    if (!running.load()) {
        Logger(LogLevel::WARNING) << "Bridge is already stopped";
        return;
    }
    Logger(LogLevel::INFO) << "Stopping Quarvel...";

    stopRequested.store(true);
    if (workerThread.joinable()) {
        workerThread.join();
    }
    closeEip();
    closeNats();
    running.store(false);

    Logger(LogLevel::INFO) << "Bridge stopped - Messages received: " << receivedCount.load()
                           << " - Messages published: " << publishedCount.load();
}

} // namespace bridge
