// Counts the allocations made by one thread while it asks for counting. Link AllocationCounter.cpp
// into a program of its own: it replaces the global operator new and delete.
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
};

} // namespace eipScanner::test
