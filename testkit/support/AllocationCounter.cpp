// Replacement allocation functions that count per thread. malloc, calloc and realloc are replaced
// too (forwarding to glibc's own), so that C libraries such as nats.c are counted as well; every
// form of new and delete is replaced so that the pairs match (sanitizers check that). Under a
// sanitizer, whose runtime owns malloc, only operator new is counted.
#include "AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace {

thread_local bool tCounting = false;
thread_local std::uint64_t tAllocations = 0;

void note() noexcept {
    if (tCounting) ++tAllocations;
}

} // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCountsMalloc = false;
#else
constexpr bool kCountsMalloc = true;

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);

void* malloc(std::size_t size) noexcept {
    note();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
    note();
    return __libc_calloc(count, size);
}
void* realloc(void* memory, std::size_t size) noexcept {
    note();
    return __libc_realloc(memory, size);
}
}
#endif

namespace {

void* allocate(std::size_t size) noexcept {
    if (!kCountsMalloc) note();  // otherwise counted in malloc itself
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

bool CountAllocations::countsMalloc() { return kCountsMalloc; }

} // namespace eipScanner::test
