// Lets C++ tests drive the bridge's private steps one at a time and look at its fields.
// Every function forwards to the member of the same name; nothing here adds behaviour.
#pragma once

#include "bridge/Quarvel.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace bridge {

class QuarvelTestAccess {
public:
    // Private steps.
    static bool initNats(Quarvel& bridge) { return bridge.initNats(); }
    static void closeNats(Quarvel& bridge) { bridge.closeNats(); }
    static bool initEip(Quarvel& bridge) { return bridge.initEip(); }
    static bool attachListeners(Quarvel& bridge) { return bridge.attachListeners(); }
    static void closeEip(Quarvel& bridge) { bridge.closeEip(); }
    static void onDataReceived(Quarvel& bridge, std::uint32_t realTimeHeader, std::uint16_t sequence,
                               const std::vector<std::uint8_t>& data) {
        bridge.onDataReceived(realTimeHeader, sequence, data);
    }
    static bool publishData(Quarvel& bridge, std::uint16_t sequence, std::span<const std::uint8_t> data) {
        return bridge.publishData(sequence, data);
    }

    // NATS handles.
    static __natsConnection* natsConn(const Quarvel& bridge) { return bridge.natsConn; }
    static __natsOptions* natsOpts(const Quarvel& bridge) { return bridge.natsOpts; }

    // The scanner's connection manager.
    static std::unique_ptr<eipScanner::ConnectionManager>& connectionManager(Quarvel& bridge) {
        return bridge.connectionManager;
    }
};

} // namespace bridge
