// Replacement global allocation functions that count per thread; every form of new and delete is
// replaced so that the pairs match (sanitizers check that). Aligned forms keep the library's pairs.
#include "AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace {

thread_local bool tCounting = false;
thread_local std::uint64_t tAllocations = 0;

void* allocate(std::size_t size) noexcept {
    if (tCounting) ++tAllocations;
    return std::malloc(size ? size : 1);
}

} // namespace

// GCC sees malloc behind operator new and free behind operator delete once they are inlined and
// warns of a mismatch that is, here, the very design of the replacement.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (void* memory = allocate(size)) return memory;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* memory = allocate(size)) return memory;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

namespace eipScanner::test {

CountAllocations::CountAllocations() {
    tAllocations = 0;
    tCounting = true;
}

CountAllocations::~CountAllocations() { tCounting = false; }

std::uint64_t CountAllocations::count() const { return tAllocations; }

} // namespace eipScanner::test
