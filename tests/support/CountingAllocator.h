#pragma once

// CountingAllocator.cpp (the OBJECT library halden_counting_new, linked into
// the test executable itself) replaces the global operator new with one
// that counts, so that a test can show that a stretch of code allocates
// nothing, or nothing large.

#include <atomic>
#include <cstddef>

namespace haldentest {

extern std::atomic<long> g_allocations;              // calls of operator new
extern std::atomic<std::size_t> g_largestAllocation; // largest size asked for
// Calls of operator new for g_largeAllocationBytes bytes or more (4096
// unless a test sets another bound): picture-sized buffers, as opposed to the
// small nodes and texts a steady state may make.
inline constexpr std::size_t kLargeAllocation = 4096;
extern std::atomic<std::size_t> g_largeAllocationBytes;
extern std::atomic<long> g_largeAllocations;

// When set to n > 0, the n-th call of operator new from then on throws
// std::bad_alloc (and the count stops at 0): a test makes one chosen
// allocation fail, e.g. the node a queue needs for a buffer it takes over.
extern std::atomic<long> g_failingAllocation;

inline long largeAllocationCount() {
    return g_largeAllocations.load(std::memory_order_relaxed);
}

inline long allocationCount() {
    return g_allocations.load(std::memory_order_relaxed);
}

} // namespace haldentest
