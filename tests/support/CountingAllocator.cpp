#include "CountingAllocator.h"

#include <cstdlib>
#include <new>

namespace haldentest {
std::atomic<long> g_allocations{0};
std::atomic<std::size_t> g_largestAllocation{0};
std::atomic<long> g_largeAllocations{0};
std::atomic<std::size_t> g_largeAllocationBytes{kLargeAllocation};
std::atomic<long> g_failingAllocation{0};
} // namespace haldentest

// These replace the global allocation functions, so malloc and free are the
// matching pair here; GCC cannot see that and would warn.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
    long failing = haldentest::g_failingAllocation.load(std::memory_order_relaxed);
    while (failing > 0 &&
           !haldentest::g_failingAllocation.compare_exchange_weak(failing, failing - 1)) {
    }
    if (failing == 1) {
        throw std::bad_alloc();
    }
    haldentest::g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (size >= haldentest::g_largeAllocationBytes.load(std::memory_order_relaxed)) {
        haldentest::g_largeAllocations.fetch_add(1, std::memory_order_relaxed);
    }
    std::size_t largest = haldentest::g_largestAllocation.load(std::memory_order_relaxed);
    while (size > largest &&
           !haldentest::g_largestAllocation.compare_exchange_weak(largest, size)) {
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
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
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
