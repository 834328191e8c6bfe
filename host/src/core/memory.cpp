// The host's allocator: malloc and free with last-error reporting; and the
// test hook that makes the host's allocations fail one by one.
#include "VHostTest.h"
#include "core/internal.hpp"

#include <cstdlib>
#include <cstring>

namespace vhost {

std::atomic<bool> gAllocationHookOn{false};

namespace {

// The hook's setting and counts. Read by any thread that allocates while the
// hook is on; a new setting is complete before the flag turns on.
std::atomic<uint64_t> gCalls{0};
std::atomic<uint64_t> gFailAt{0}; // 0: none
std::atomic<bool> gFromThenOn{false};
std::atomic<uint64_t> gFailed{0};

std::atomic<int64_t> gLiveObjects{0};
std::atomic<int64_t> gLiveBlocks{0};

} // namespace

bool allocationRefusedByHook() {
    const uint64_t call = gCalls.fetch_add(1) + 1;
    const uint64_t at = gFailAt.load();
    const bool refused = at != 0 && (call == at || (call > at && gFromThenOn.load()));
    if (refused) {
        gFailed.fetch_add(1);
    }
    return refused;
}

void countBlocks(int delta) {
    gLiveBlocks.fetch_add(delta, std::memory_order_relaxed);
}

} // namespace vhost

VObject::VObject(const vhost::TypeInfo& info) : type(&info) {
    vhost::gLiveObjects.fetch_add(1, std::memory_order_relaxed);
}

VObject::~VObject() {
    vhost::gLiveObjects.fetch_sub(1, std::memory_order_relaxed);
}

using namespace vhost;

namespace {

VResult allocate(size_t size, bool zero, void* ppMemory) {
    if (ppMemory == nullptr) {
        return nullArg("ppMemory");
    }
    void* p = nullptr;
    if (!allocationRefused()) {
        // malloc(0) may give null; one byte keeps "success means a pointer".
        p = zero ? std::calloc(size == 0 ? 1 : size, 1) : std::malloc(size == 0 ? 1 : size);
    }
    std::memcpy(ppMemory, &p, sizeof p);
    if (p == nullptr) {
        return outOfMemory();
    }
    countBlocks(1);
    return 0;
}

} // namespace

extern "C" {

V_API VResult VAlloc(size_t size, void* ppMemory) {
    return allocate(size, false, ppMemory);
}

V_API VResult VCAlloc(size_t size, void* ppMemory) {
    return allocate(size, true, ppMemory);
}

V_API VResult VCAllocArray(size_t elementSize, size_t count, void* ppMemory) {
    if (ppMemory == nullptr) {
        return nullArg("ppMemory");
    }
    // Dividing avoids the overflow it tests for. With a 64-bit size_t, 8 * 2^61 would wrap to 0
    // and yield a one-byte block; here 2^61 exceeds SIZE_MAX / 8 and is refused.
    if (elementSize != 0 && count > SIZE_MAX / elementSize) {
        void* none = nullptr;
        std::memcpy(ppMemory, &none, sizeof none);
        return setError(V_E_OUT_OF_MEMORY, "elementSize * count overflows", "count");
    }
    return allocate(elementSize * count, true, ppMemory);
}

V_API VResult VFree(void* pMemory) {
    if (pMemory != nullptr) {
        countBlocks(-1);
    }
    std::free(pMemory);
    return 0;
}

V_API VResult VHostTestFailAllocationAfter(uint64_t n, uint32_t flags) {
    gAllocationHookOn.store(false);
    gCalls.store(0);
    gFailed.store(0);
    gFailAt.store(n);
    gFromThenOn.store((flags & V_HOST_TEST_FAIL_FROM_THEN_ON) != 0);
    gAllocationHookOn.store(true);
    return 0;
}

V_API VResult VHostTestGetAllocationCounts(uint64_t* pCalls, uint64_t* pFailed) {
    if (pCalls != nullptr) {
        *pCalls = gCalls.load();
    }
    if (pFailed != nullptr) {
        *pFailed = gFailed.load();
    }
    return 0;
}

V_API VResult VHostTestEndAllocationFailures(uint64_t* pCalls, uint64_t* pFailed) {
    gAllocationHookOn.store(false);
    gFailAt.store(0);
    return VHostTestGetAllocationCounts(pCalls, pFailed);
}

V_API VResult VHostTestGetLiveCounts(uint64_t* pObjects, uint64_t* pBlocks) {
    if (pObjects != nullptr) {
        *pObjects = static_cast<uint64_t>(gLiveObjects.load());
    }
    if (pBlocks != nullptr) {
        *pBlocks = static_cast<uint64_t>(gLiveBlocks.load());
    }
    return 0;
}

} // extern "C"
