// Connection serial numbers and originator-chosen T->O connection IDs. Process-wide: besides
// the logger's sink this is the layer's only shared state, so that no two managers reuse them.
#pragma once

#include <cstdint>

namespace eipScanner::cip::connectionManager {

// Random first value per process, then +1 per call; never 0 (0 in the record means "choose").
std::uint16_t nextConnectionSerialNumber();
// Random first value per process, then +1 per call; never 0. Thread-safe.
std::uint32_t nextT2oConnectionId();

} // namespace eipScanner::cip::connectionManager
