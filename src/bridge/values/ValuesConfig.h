// What configure_values keeps for the next start: the layout, where its documents go and when,
// judged once, so a start never meets a values setting that cannot work.
#pragma once

#include "bridge/values/Layout.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bridge::values {

// A silent line still proves it lives at least this often.
inline constexpr std::chrono::seconds kDefaultMaxInterval{60};
inline constexpr double kLongestMaxIntervalSeconds = 86400;

struct ValuesConfig {
    std::shared_ptr<const Layout> layout;
    std::string subject;
    bool changesOnly = false;
    std::vector<std::optional<double>> deadbands;  // one per field of the layout
    std::chrono::steady_clock::duration maxInterval = kDefaultMaxInterval;
    bool raw = true;  // the raw message on nats_subject is still sent
};

struct ValuesRequest {
    std::string subject{};
    bool changesOnly = false;
    std::vector<std::pair<std::string, double>> deadband{};  // field name, absolute, in its unit
    std::optional<double> maxIntervalSeconds{};
    bool raw = true;
};

// The configuration for a bridge of `natsSubject` and `t2oSize`; throws std::invalid_argument
// with one line naming what can never work.
ValuesConfig judgeValues(Layout layout, ValuesRequest request, std::string_view natsSubject, std::uint32_t t2oSize);

// Across runs, read by any thread.
struct ValuesCounts {
    std::atomic<std::uint64_t> sent{0};        // documents nats.c took
    std::atomic<std::uint64_t> suppressed{0};  // changes only: samples without a document
    std::atomic<std::uint64_t> missing{0};     // documents with fields the sample lacked
    std::atomic<std::uint64_t> failed{0};      // documents nats.c refused
    std::atomic<std::uint64_t> registryFailed{0};  // starts whose layout the registry did not take
};

} // namespace bridge::values
