// Lets C++ tests drive the bridge's private steps one at a time and look at its fields.
// Every function forwards to the member of the same name; nothing here adds behaviour.
#pragma once

#include "bridge/Quarvel.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace bridge {

class QuarvelTestAccess {
public:
    // Private steps.
    static bool initNats(Quarvel& bridge) { return bridge.initNats(); }
    static void closeNats(Quarvel& bridge) { bridge.closeNats(); }
    static bool initEip(Quarvel& bridge) { return bridge.initEip(); }
    static void closeEip(Quarvel& bridge) { bridge.closeEip(); }
    static void workerLoop(Quarvel& bridge) { bridge.workerLoop(); }
    static void onConnectionClosed(Quarvel& bridge) { bridge.onConnectionClosed(); }
    static void onDataReceived(Quarvel& bridge, std::uint32_t realTimeHeader, std::uint16_t sequence,
                               const std::vector<std::uint8_t>& data) {
        bridge.onDataReceived(realTimeHeader, sequence, data);
    }
    static bool publishData(Quarvel& bridge, std::uint16_t sequence, std::span<const std::uint8_t> data) {
        return bridge.publishData(sequence, data);
    }

    // NATS handles and their lock.
    static __natsConnection* natsConn(const Quarvel& bridge) { return bridge.natsConn; }
    static __natsOptions* natsOpts(const Quarvel& bridge) { return bridge.natsOpts; }
    static std::mutex& natsMutex(Quarvel& bridge) { return bridge.natsMutex; }

    // Scanner objects and the worker.
    static std::shared_ptr<eipScanner::SessionInfo>& sessionInfo(Quarvel& bridge) { return bridge.sessionInfo; }
    static std::unique_ptr<eipScanner::ConnectionManager>& connectionManager(Quarvel& bridge) {
        return bridge.connectionManager;
    }
    static std::weak_ptr<eipScanner::IOConnection>& ioConnection(Quarvel& bridge) { return bridge.ioConnection; }
    static std::thread& workerThread(Quarvel& bridge) { return bridge.workerThread; }

    // Flags and counters.
    static std::atomic<bool>& running(Quarvel& bridge) { return bridge.running; }
    static std::atomic<bool>& stopRequested(Quarvel& bridge) { return bridge.stopRequested; }
    static std::atomic<bool>& connectionClosed(Quarvel& bridge) { return bridge.connectionClosed; }
    static std::atomic<std::uint64_t>& receivedCount(Quarvel& bridge) { return bridge.receivedCount; }
    static std::atomic<std::uint64_t>& publishedCount(Quarvel& bridge) { return bridge.publishedCount; }
    static std::atomic<std::uint64_t>& reconnectCount(Quarvel& bridge) { return bridge.reconnectCount; }
};

} // namespace bridge
