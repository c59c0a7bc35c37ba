// The values document of one sample, one JSON line:
// {"timestamp_ns":..,"sequence":..,"connection":..,"layout":"<id>","values":{..},"invalid":[..],"missing":[..]}
#pragma once

#include "bridge/values/Layout.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace bridge::values {

// Made for one layout, which must outlive it; used by one thread at a time. Writes into the
// caller's buffer, which it reserves once to the longest document the layout can give, so a warm
// writer allocates nothing.
class ValuesDocument {
public:
    explicit ValuesDocument(const Layout& layout);

    struct Outcome {
        std::size_t invalid;  // fields with a NaN, an infinity or an overlong SHORT_STRING
        std::size_t missing;  // fields whose bytes the block lacks
    };
    // Replaces the content of `out` with the document of this sample. A missing field is named
    // in "missing" only; an invalid one is null in "values" (or null where its elements are)
    // and named in "invalid". Floats in their shortest form that reads back to the same value:
    // a REAL as a float, every other number with a fraction as a double.
    Outcome write(std::int64_t timestampNs, std::uint16_t sequence, std::uint64_t connection,
                  std::span<const std::uint8_t> data, std::string& out);

    std::size_t longest() const { return bound; }

private:
    const Layout& layout;
    std::vector<std::uint32_t> invalidFields;  // indexes, capacity for every field
    std::vector<std::uint32_t> missingFields;
    std::size_t bound = 0;
};

} // namespace bridge::values
