// Keeping and letting go of unconfirmed payloads; the buffers keep their capacity across
// confirmations.
#include "bridge/nats/UnconfirmedSamples.h"

namespace bridge::nats {

void UnconfirmedSamples::keep(std::string_view payload) {
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    ends.push_back(bytes.size());
    wireBytes += payload.size() + overhead;
}

void UnconfirmedSamples::clear() {
    bytes.clear();
    ends.clear();
    wireBytes = 0;
}

void UnconfirmedSamples::keepFirst(std::size_t count) {
    if (count >= ends.size()) {
        return;
    }
    ends.resize(count);
    const std::size_t kept = ends.empty() ? 0 : ends.back();
    bytes.resize(kept);
    wireBytes = kept + ends.size() * overhead;
}

} // namespace bridge::nats
