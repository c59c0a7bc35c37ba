// Opens the class-1 implicit I/O connection to the PLC and hooks the bridge's two listeners on it.
// Used by start and by every reconnection attempt of the worker.
#include "bridge/Quarvel.h"

#include "eipScanner/ConnectionManager.h"
#include "eipScanner/IOConnection.h"
#include "eipScanner/SessionInfo.h"
#include "eipScanner/cip/connectionManager/ConnectionParameters.h"
#include "eipScanner/utils/Logger.h"

#include <exception>

using eipScanner::ConnectionManager;
using eipScanner::IOConnection;
using eipScanner::SessionInfo;
using eipScanner::cip::connectionManager::ConnectionParameters;
using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

namespace bridge {
namespace {

constexpr int kEncapsulationPort = 44818;
constexpr std::uint16_t kOriginatorVendorId = 342;
constexpr std::uint32_t kOriginatorSerialNumber = 0x12345;
// Point-to-point, scheduled priority, fixed size; the low nine bits carry the size.
constexpr std::uint32_t kPointToPointScheduledFixed = 0x4800;
constexpr std::uint8_t kClientCyclicClass1 = 0x01;
constexpr std::uint8_t kAssemblyClass = 0x04;

} // namespace

bool Quarvel::initEip() {
    Logger(LogLevel::INFO) << "Connecting to EIP PLC: " << plc_address;
    try {
        // t2o_size, rpi, port and the multiplier were checked by start (SettingsCheck.h).
        sessionInfo = std::make_shared<SessionInfo>(plc_address, kEncapsulationPort);
        connectionManager.reset();  // the old manager goes before a new Forward Open is sent
        connectionManager = std::make_unique<ConnectionManager>();

        ConnectionParameters parameters;
        parameters.originatorVendorId = kOriginatorVendorId;
        parameters.originatorSerialNumber = kOriginatorSerialNumber;
        parameters.connectionTimeoutMultiplier = connection_timeout_multiplier;
        parameters.o2tRPI = rpi;
        parameters.o2tNetworkConnectionParams = kPointToPointScheduledFixed;
        parameters.t2oRPI = rpi;
        parameters.t2oNetworkConnectionParams = kPointToPointScheduledFixed | t2o_size;
        parameters.transportTypeTrigger = kClientCyclicClass1;
        parameters.o2tRealTimeFormat = 1;
        parameters.connectionPath = {0x20, kAssemblyClass,    0x24, config_assembly,
                                     0x2C, o2t_assembly, 0x2C, t2o_assembly};
        parameters.t2oUDPPort = port;

        ioConnection = connectionManager->forwardOpen(sessionInfo, parameters, false);

        auto connection = ioConnection.lock();
        if (!connection) {
            Logger(LogLevel::ERROR) << "Error: Could not obtain IOConnection pointer";
            return false;
        }
        connection->setReceiveDataListener(
            [this](std::uint32_t realTimeHeader, std::uint16_t sequence, const std::vector<std::uint8_t>& data) {
                onDataReceived(realTimeHeader, sequence, data);
            });
        connection->setCloseListener([this]() { onConnectionClosed(); });

        Logger(LogLevel::INFO) << "EIP connection opened successfully";
        return true;
    } catch (const std::exception& error) {
        Logger(LogLevel::ERROR) << "Exception initializing EIP: " << error.what();
        return false;
    }
}

} // namespace bridge
