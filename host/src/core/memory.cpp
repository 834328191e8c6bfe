// The host's allocator: malloc and free with last-error reporting.
#include "core/internal.hpp"

#include <cstdlib>
#include <cstring>

using namespace vhost;

namespace {

// Stores the pointer through memcpy because ppMemory may be the address of any pointer type. On
// failure the caller's pointer becomes null.
VResult allocate(size_t size, bool zero, void* ppMemory) {
    if (ppMemory == nullptr) {
        return nullArg("ppMemory");
    }
    // malloc(0) may give null; one byte keeps "success means a pointer".
    void* p = zero ? std::calloc(size == 0 ? 1 : size, 1) : std::malloc(size == 0 ? 1 : size);
    std::memcpy(ppMemory, &p, sizeof p);
    return p == nullptr ? outOfMemory() : 0;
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

// Frees blocks from the three functions above; null is allowed and does nothing.
V_API VResult VFree(void* pMemory) {
    std::free(pMemory);
    return 0;
}

} // extern "C"
