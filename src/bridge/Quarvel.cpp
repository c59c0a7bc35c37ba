// Construction and destruction of the bridge: settings copied and logged, nothing opened.
// A bridge destroyed while running is stopped first, so no thread or connection outlives it.
#include "bridge/Quarvel.h"

#include "bridge/nats/CredentialMask.h"
#include "bridge/PrintableText.h"
#include "eipScanner/ConnectionManager.h"
#include "eipScanner/IOConnection.h"
#include "eipScanner/SessionInfo.h"
#include "eipScanner/utils/Logger.h"

#include <utility>

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

namespace bridge {

Quarvel::Quarvel(std::string plc_address, std::string nats_url, std::string nats_subject, bool use_binary_format,
                 std::uint8_t config_assembly, std::uint8_t o2t_assembly, std::uint8_t t2o_assembly,
                 std::uint16_t t2o_size, std::uint32_t rpi, std::uint16_t port,
                 std::uint8_t connection_timeout_multiplier)
    : Quarvel(Settings{.plcAddress = std::move(plc_address),
                       .natsUrl = std::move(nats_url),
                       .natsSubject = std::move(nats_subject),
                       .useBinaryFormat = use_binary_format,
                       .configAssembly = config_assembly,
                       .o2tAssembly = o2t_assembly,
                       .t2oAssembly = t2o_assembly,
                       .t2oSize = t2o_size,
                       .rpi = rpi,
                       .port = port,
                       .connectionTimeoutMultiplier = connection_timeout_multiplier}) {}

Quarvel::Quarvel(Settings settings, const eipScanner::utils::TimeSource& time)
    : settings(std::move(settings)),
      retryTime(time),
      publisher(std::make_unique<nats::Publisher>(this->settings.natsUrl, this->settings.natsSubject,
                                                  this->settings.useBinaryFormat)) {
    // 8-bit settings are widened so that they print as numbers, not characters. The texts are the
    // caller's, unchecked until start: a control byte in them must not begin a line of its own.
    Logger(LogLevel::INFO) << "Quarvel created - PLC: " << printableText(this->settings.plcAddress)
                           << " NATS: " << printableText(nats::maskCredentials(this->settings.natsUrl))
                           << " Subject: " << printableText(this->settings.natsSubject)
                           << " Format: " << (this->settings.useBinaryFormat ? "Binary" : "JSON")
                           << " Assemblies: config=" << static_cast<int>(this->settings.configAssembly)
                           << " o2t=" << static_cast<int>(this->settings.o2tAssembly)
                           << " t2o=" << static_cast<int>(this->settings.t2oAssembly)
                           << " t2oSize=" << this->settings.t2oSize << " rpi=" << this->settings.rpi << " port=" << this->settings.port
                           << " timeoutMultiplier=" << static_cast<int>(this->settings.connectionTimeoutMultiplier);
}

Quarvel::~Quarvel() {
    if (running.load()) {
        Logger(LogLevel::WARNING) << "Bridge destroyed while running - stopping...";
        stop();
    }
}

} // namespace bridge
