// The values document a bridge published last, kept for a status view that reads it now and
// then; written by the publishing thread, read by any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace bridge::values {

// Outlives the runs (the bridge owns it), so the last document stays readable after a stop.
// keep() copies into room reserved once for the layout's longest document: nothing is allocated
// per sample once warm; the lock is held for that copy alone.
class LatestValues {
public:
    void reserve(std::size_t bytes) {
        std::lock_guard lock(mutex);
        text.reserve(bytes);
    }

    void keep(std::string_view document) {
        std::lock_guard lock(mutex);
        text.assign(document);
        kept = true;
    }

    // The last document, or nothing while none was published.
    std::optional<std::string> copy() const {
        std::lock_guard lock(mutex);
        if (!kept) return std::nullopt;
        return text;
    }

private:
    mutable std::mutex mutex;
    std::string text;
    bool kept = false;
};

} // namespace bridge::values
