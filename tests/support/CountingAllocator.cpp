#include "CountingAllocator.h"

#include <cstdint>
#include <cstdlib>
#include <new>

namespace haldentest {
std::atomic<long> g_allocations{0};
std::atomic<std::size_t> g_largestAllocation{0};
std::atomic<long> g_largeAllocations{0};
std::atomic<std::size_t> g_largeAllocationBytes{kLargeAllocation};
std::atomic<long> g_liveLargeAllocations{0};
std::atomic<long> g_peakLiveLargeAllocations{0};
} // namespace haldentest

namespace {

// Every block carries a header that says whether it counted as large when
// it was made, so that its release is counted alike even if a test has
// changed the bound in between. 16 bytes keep the blocks' alignment.
constexpr std::size_t kHeader = 16;

void* headerOf(void* p) {
    return static_cast<unsigned char*>(p) - kHeader;
}

void release(void* p) noexcept {
    if (p == nullptr) {
        return;
    }
    void* block = headerOf(p);
    if (*static_cast<unsigned char*>(block) != 0) {
        haldentest::g_liveLargeAllocations.fetch_sub(1, std::memory_order_relaxed);
    }
    std::free(block);
}

} // namespace

// These replace the global allocation functions, so malloc and free are the
// matching pair here; GCC cannot see that and would warn.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
    haldentest::g_allocations.fetch_add(1, std::memory_order_relaxed);
    const bool large = size >= haldentest::g_largeAllocationBytes.load(std::memory_order_relaxed);
    std::size_t largest = haldentest::g_largestAllocation.load(std::memory_order_relaxed);
    while (size > largest &&
           !haldentest::g_largestAllocation.compare_exchange_weak(largest, size)) {
    }
    if (size > SIZE_MAX - kHeader) {
        throw std::bad_alloc();
    }
    void* block = std::malloc(size + kHeader);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    *static_cast<unsigned char*>(block) = large ? 1 : 0;
    if (large) {
        haldentest::g_largeAllocations.fetch_add(1, std::memory_order_relaxed);
        const long live =
            haldentest::g_liveLargeAllocations.fetch_add(1, std::memory_order_relaxed) + 1;
        long peak = haldentest::g_peakLiveLargeAllocations.load(std::memory_order_relaxed);
        while (live > peak &&
               !haldentest::g_peakLiveLargeAllocations.compare_exchange_weak(peak, live)) {
        }
    }
    return static_cast<unsigned char*>(block) + kHeader;
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}
// The nothrow forms too (the host layer uses them): they must pair with the
// deletes above, and their allocations count alike.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    release(p);
}
