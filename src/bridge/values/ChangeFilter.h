// Changes only: whether a sample's values document goes out, judged against the last one sent,
// per field (beyond its deadband, or any change without one) or because max_interval passed.
#pragma once

#include "bridge/values/Layout.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bridge::values {

// One thread at a time (the publishing thread); the time is the caller's, so tests give it.
class ChangeFilter {
public:
    using Clock = std::chrono::steady_clock;

    // `deadbands`: one per field of `layout`, which must outlive the filter; none for a field
    // means any change of its bytes counts.
    ChangeFilter(const Layout& layout, std::vector<std::optional<double>> deadbands, Clock::duration maxInterval);

    // True for the first block, for one with a field changed beyond its deadband since the last
    // block admitted, and once max_interval has passed since then; the block admitted becomes
    // the one the next are measured against. Allocates nothing once the first has been admitted.
    bool admit(std::span<const std::uint8_t> data, Clock::time_point now);

private:
    bool changed(const Field& field, std::optional<double> deadband, std::span<const std::uint8_t> data) const;

    const Layout& layout;
    const std::vector<std::optional<double>> deadbands;
    const Clock::duration maxInterval;
    std::vector<std::uint8_t> lastSent;  // the block last admitted, capacity for the layout's size
    bool anySent = false;
    Clock::time_point lastSentAt{};
};

} // namespace bridge::values
