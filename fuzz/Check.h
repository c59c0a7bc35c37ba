// Invariant checks inside fuzz targets: a broken invariant aborts, so libFuzzer records the input
// as a crash just like a sanitizer finding.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace fuzz {

inline void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// A view returned by a parser must lie inside the bytes it was given.
inline bool within(std::span<const std::uint8_t> view, std::span<const std::uint8_t> whole) {
    if (view.empty()) return true;
    return view.data() >= whole.data() && view.data() + view.size() <= whole.data() + whole.size();
}

} // namespace fuzz
