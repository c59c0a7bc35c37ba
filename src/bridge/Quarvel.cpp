// Construction and destruction of the bridge: settings copied and logged, nothing opened.
// A bridge destroyed while running is stopped first, so no thread or connection outlives it.
#include "bridge/Quarvel.h"

#include "bridge/CredentialMask.h"
#include "bridge/PrintableText.h"
#include "bridge/nats/ConnectionReopener.h"
#include "bridge/nats/SampleOutbox.h"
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
    : plc_address(std::move(plc_address)),
      nats_url(std::move(nats_url)),
      nats_subject(std::move(nats_subject)),
      use_binary_format(use_binary_format),
      config_assembly(config_assembly),
      o2t_assembly(o2t_assembly),
      t2o_assembly(t2o_assembly),
      t2o_size(t2o_size),
      rpi(rpi),
      port(port),
      connection_timeout_multiplier(connection_timeout_multiplier) {
    // 8-bit settings are widened so that they print as numbers, not characters. The texts are the
    // caller's, unchecked until start: a control byte in them must not begin a line of its own.
    Logger(LogLevel::INFO) << "Quarvel created - PLC: " << printableText(this->plc_address)
                           << " NATS: " << printableText(maskCredentials(this->nats_url))
                           << " Subject: " << printableText(this->nats_subject)
                           << " Format: " << (this->use_binary_format ? "Binary" : "JSON")
                           << " Assemblies: config=" << static_cast<int>(this->config_assembly)
                           << " o2t=" << static_cast<int>(this->o2t_assembly)
                           << " t2o=" << static_cast<int>(this->t2o_assembly)
                           << " t2oSize=" << this->t2o_size << " rpi=" << this->rpi << " port=" << this->port
                           << " timeoutMultiplier=" << static_cast<int>(this->connection_timeout_multiplier);
}

Quarvel::~Quarvel() {
    if (running.load()) {
        Logger(LogLevel::WARNING) << "Bridge destroyed while running - stopping...";
        stop();
    }
}

} // namespace bridge
