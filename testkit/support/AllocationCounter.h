// Counts the allocations made by one thread while it asks for counting: operator new, and malloc,
// calloc and realloc from any library. Link AllocationCounter.cpp into a program of its own: it
// replaces the global allocation functions.
#pragma once

#include <cstdint>

namespace eipScanner::test {

class CountAllocations {
public:
    CountAllocations();   // starts counting on this thread, from zero
    ~CountAllocations();  // stops
    CountAllocations(const CountAllocations&) = delete;
    CountAllocations& operator=(const CountAllocations&) = delete;

    std::uint64_t count() const;
    // False in sanitizer builds, where the sanitizer's runtime keeps malloc to itself.
    static bool countsMalloc();
};

} // namespace eipScanner::test
