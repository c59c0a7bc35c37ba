// Process-wide counters with a random start: a restarted process does not replay the serial
// numbers of its previous run, whose connections may still be alive on the target.
#include "eipScanner/cip/connectionManager/ConnectionIdentity.h"

#include <atomic>
#include <random>

namespace eipScanner::cip::connectionManager {
namespace {

std::uint32_t randomStart() {
    std::random_device source;
    return source();
}

} // namespace

std::uint16_t nextConnectionSerialNumber() {
    static std::atomic<std::uint16_t> next{static_cast<std::uint16_t>(randomStart())};
    for (;;) {
        const std::uint16_t value = next.fetch_add(1);
        if (value != 0) return value;
    }
}

std::uint32_t nextT2oConnectionId() {
    static std::atomic<std::uint32_t> next{randomStart()};
    for (;;) {
        const std::uint32_t value = next.fetch_add(1);
        if (value != 0) return value;
    }
}

} // namespace eipScanner::cip::connectionManager
