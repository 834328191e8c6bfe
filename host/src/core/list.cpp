// Lists embedded in the caller's storage: one contiguous array of fixed-size
// elements, kept in order.
#include "core/internal.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

using namespace vhost;

namespace {

// 'LIST': marks initialised storage. All-zero storage is an empty list that
// was never initialised (or has been disposed).
constexpr uint32_t kListMagic = 0x4C495354u;

// Lives inside the caller's VList bytes, so it has no constructor or destructor: init fills it in
// and VListDispose releases what it owns. handleKind splits the lists in two: null means plain
// bytes copied in and out, non-null means each element owns a reference that must be released when
// it leaves the list.
struct ListImpl {
    uint32_t magic;
    uint32_t count;             // elements in use
    uint32_t capacity;          // elements allocated; count <= capacity
    uint32_t elementSize;       // bytes per element, fixed at init
    unsigned char* data;        // capacity * elementSize bytes, owned; null when capacity is 0
    const TypeInfo* handleKind; // non-null: elements are handles of this kind, one reference each
};
// The two asserts back the casts in impl: without enough room or alignment, writing the fields
// would run past the caller's opaque bytes or access them misaligned.
static_assert(sizeof(ListImpl) <= sizeof(VList), "VList storage too small");
static_assert(alignof(ListImpl) <= alignof(VList), "VList storage misaligned");

ListImpl* impl(VList* list) {
    return reinterpret_cast<ListImpl*>(list->opaque);
}
const ListImpl* impl(const VList* list) {
    return reinterpret_cast<const ListImpl*>(list->opaque);
}

// Tells a live list from zeroed storage. The other fields may be relied on only after this returns
// true.
bool initialised(const ListImpl* l) {
    return l->magic == kListMagic;
}

VResult notInitialised() {
    return setError(V_E_INVALID_STATE, "The list is not initialised", "list");
}

// The caller repeats its element size on each access, so a list used with the wrong element type
// is refused before bytes are copied or compared.
VResult checkSize(const ListImpl* l, size_t size) {
    if (size != l->elementSize) {
        return setError(V_E_INVALID_ARG,
                        "size " + std::to_string(size) + " is not the list's element size " +
                            std::to_string(l->elementSize),
                        "size");
    }
    return 0;
}

VResult grow(ListImpl* l) {
    if (l->count < l->capacity) {
        return 0;
    }
    // Doubling keeps appends amortised O(1); the cap keeps capacity *
    // elementSize far from overflowing size_t and count within uint32_t.
    const uint64_t wanted = l->capacity == 0 ? 8u : uint64_t{l->capacity} * 2u;
    if (wanted > 0x40000000u) {
        return setError(V_E_OUT_OF_MEMORY, "The list is too long", "list");
    }
    void* p = allocationRefused()
                  ? nullptr
                  : std::realloc(l->data, static_cast<size_t>(wanted) * l->elementSize);
    if (p == nullptr) {
        return outOfMemory();
    }
    if (l->data == nullptr) {
        countBlocks(1); // the list's storage, one block from its first element on
    }
    l->data = static_cast<unsigned char*>(p);
    l->capacity = static_cast<uint32_t>(wanted);
    return 0;
}

// Only meaningful for a list of handles, where elementSize is sizeof(VHandle).
VHandle handleAt(const ListImpl* l, uint32_t index) {
    VHandle h = nullptr;
    std::memcpy(&h, l->data + size_t{index} * l->elementSize, sizeof h);
    return h;
}

// Requires index < count. Closes the gap so that order is kept: with 5 elements and index 1, the 5
// - 1 - 1 = 3 later ones move down by one slot. For the last element the move is zero bytes long.
// Capacity is unchanged.
void removeAt(ListImpl* l, uint32_t index) {
    if (l->handleKind != nullptr) {
        release(handleAt(l, index));
    }
    unsigned char* at = l->data + size_t{index} * l->elementSize;
    std::memmove(at, at + l->elementSize, size_t{l->count - index - 1} * l->elementSize);
    --l->count;
}

// Overwrites the storage without looking at it, because fresh storage may hold any bytes. A list
// in use must therefore go through VListDispose first, or its buffer and references are lost. No
// buffer is allocated until the first add.
VResult init(VList* list, size_t elementSize, const TypeInfo* kind) {
    if (list == nullptr) {
        return nullArg("list");
    }
    if (elementSize == 0 || elementSize > 4096) {
        return setError(V_E_INVALID_ARG, "elementSize must be between 1 and 4096", "elementSize");
    }
    std::memset(list->opaque, 0, sizeof list->opaque);
    ListImpl* l = impl(list);
    l->magic = kListMagic;
    l->elementSize = static_cast<uint32_t>(elementSize);
    l->handleKind = kind;
    return 0;
}

} // namespace

extern "C" {

V_API VResult VListInit(VList* list, size_t elementSize, uint32_t) {
    return init(list, elementSize, nullptr);
}

// The type function is resolved before list is checked, so when both arguments are bad the caller
// sees the error about typeOf.
V_API VResult VListInitP(VList* list, uint32_t, VTypeOfFunction typeOfFunction) {
    const TypeInfo* kind = resolveTypeOf(typeOfFunction, "typeOf");
    if (kind == nullptr) {
        return VErrorGetLastCode();
    }
    return init(list, sizeof(VHandle), kind);
}

V_API VResult VListAdd(VList* list, uint32_t, const void* pElement, size_t size) {
    if (list == nullptr) {
        return nullArg("list");
    }
    if (pElement == nullptr) {
        return nullArg("pElement");
    }
    ListImpl* l = impl(list);
    if (!initialised(l)) {
        return notInitialised();
    }
    // Copying a handle as raw bytes would skip the retain, yet removeAt and VListClear would still
    // release it, dropping a reference the list never took.
    if (l->handleKind != nullptr) {
        return setError(V_E_INVALID_ARG, "A list of handles takes elements through VListAddP",
                        "list");
    }
    if (const VResult r = checkSize(l, size); r < 0) {
        return r;
    }
    if (const VResult r = grow(l); r < 0) {
        return r;
    }
    std::memcpy(l->data + size_t{l->count} * l->elementSize, pElement, size);
    ++l->count;
    return 0;
}

// Adds a handle and takes a new reference; the caller keeps its own and still has to release it.
V_API VResult VListAddP(VList* list, VTypeOfFunction typeOfFunction, const VHandle* phElement,
                        size_t size) {
    if (list == nullptr) {
        return nullArg("list");
    }
    if (phElement == nullptr) {
        return nullArg("phElement");
    }
    ListImpl* l = impl(list);
    if (!initialised(l)) {
        return notInitialised();
    }
    if (l->handleKind == nullptr) {
        return setError(V_E_INVALID_ARG, "The list does not hold handles", "list");
    }
    if (const VResult r = checkSize(l, size); r < 0) {
        return r;
    }
    const TypeInfo* kind = resolveTypeOf(typeOfFunction, "typeOf");
    if (kind == nullptr) {
        return VErrorGetLastCode();
    }
    VHandle h = *phElement;
    // The element must fit both the kind the caller names now and the kind fixed at init. A null
    // handle is refused, so stored handles are never null.
    if (h == nullptr || !h->isA(*kind) || !h->isA(*l->handleKind)) {
        return setError(V_E_INVALID_ARG, std::string("The element is not a ") + l->handleKind->name,
                        "phElement");
    }
    if (const VResult r = grow(l); r < 0) {
        return r;
    }
    // Retained only after the last step that can fail, so an error return leaves the element's
    // count untouched.
    retain(h);
    std::memcpy(l->data + size_t{l->count} * l->elementSize, &h, sizeof h);
    ++l->count;
    return 0;
}

// Removes the first element whose bytes equal pElement's, padding included; for handles that means
// the same object, not an equal one. pRemoved also selects how a miss is reported: with it, the
// call succeeds and stores 0; without it, the call fails with V_E_NOT_FOUND. An uninitialised list
// counts as a miss.
V_API VResult VListRemove(VList* list, uint32_t, const void* pElement, size_t size,
                          VBool* pRemoved) {
    if (list == nullptr) {
        return nullArg("list");
    }
    if (pElement == nullptr) {
        return nullArg("pElement");
    }
    if (pRemoved != nullptr) {
        *pRemoved = 0;
    }
    ListImpl* l = impl(list);
    if (initialised(l)) {
        if (const VResult r = checkSize(l, size); r < 0) {
            return r;
        }
        for (uint32_t i = 0; i < l->count; ++i) {
            if (std::memcmp(l->data + size_t{i} * l->elementSize, pElement, size) == 0) {
                removeAt(l, i);
                if (pRemoved != nullptr) {
                    *pRemoved = 1;
                }
                return 0;
            }
        }
    }
    if (pRemoved != nullptr) {
        return 0;
    }
    return setError(V_E_NOT_FOUND, "The element is not in the list", "pElement");
}

V_API VResult VListRemoveAt(VList* list, uint32_t index) {
    if (list == nullptr) {
        return nullArg("list");
    }
    ListImpl* l = impl(list);
    // An uninitialised list has no valid index, so it gets the same error as an index past the
    // end.
    if (!initialised(l) || index >= l->count) {
        return setError(V_E_INVALID_ARG, "index is beyond the list's end", "index");
    }
    removeAt(l, index);
    return 0;
}

// Shared by VListGetStart and VListGetEnd. For 3 elements of 8 bytes, start is data and end is
// data + 24, one past the last element. An empty or uninitialised list gives null for both, so a
// loop from start to end runs zero times.
static VResult edge(const VList* list, size_t elementSize, void* ppPointer, bool end) {
    if (list == nullptr) {
        return nullArg("list");
    }
    if (ppPointer == nullptr) {
        return nullArg(end ? "ppEnd" : "ppStart");
    }
    const ListImpl* l = impl(list);
    void* p = nullptr;
    if (initialised(l)) {
        if (const VResult r = checkSize(l, elementSize); r < 0) {
            return r;
        }
        if (l->count > 0) {
            p = l->data + (end ? size_t{l->count} * l->elementSize : 0);
        }
    }
    // ppPointer is the address of a pointer to the caller's own element type; copying the bytes
    // avoids writing it through a mismatched pointer type.
    std::memcpy(ppPointer, &p, sizeof p);
    return 0;
}

V_API VResult VListGetStart(const VList* list, size_t elementSize, uint32_t, void* ppStart) {
    return edge(list, elementSize, ppStart, false);
}

V_API VResult VListGetEnd(const VList* list, size_t elementSize, uint32_t, void* ppEnd) {
    return edge(list, elementSize, ppEnd, true);
}

V_API VResult VListGetCount(const VList* list, uint32_t* pCount) {
    if (list == nullptr) {
        return nullArg("list");
    }
    if (pCount == nullptr) {
        return nullArg("pCount");
    }
    const ListImpl* l = impl(list);
    *pCount = initialised(l) ? l->count : 0;
    return 0;
}

// Keeps the buffer, element size and kind, so the list can be filled again without VListInit.
// Clearing an uninitialised list succeeds and does nothing.
V_API VResult VListClear(VList* list) {
    if (list == nullptr) {
        return nullArg("list");
    }
    ListImpl* l = impl(list);
    if (!initialised(l)) {
        return 0;
    }
    if (l->handleKind != nullptr) {
        for (uint32_t i = 0; i < l->count; ++i) {
            release(handleAt(l, i));
        }
    }
    l->count = 0;
    return 0;
}

V_API VResult VListDispose(VList* list) {
    if (list == nullptr) {
        return nullArg("list");
    }
    VListClear(list);
    ListImpl* l = impl(list);
    if (initialised(l) && l->data != nullptr) {
        countBlocks(-1);
        std::free(l->data);
    }
    std::memset(list->opaque, 0, sizeof list->opaque);
    return 0;
}

// Moves the handles into a new array that the caller owns: it must release each handle and free
// the array with VFree. The list stays initialised and keeps its buffer for reuse.
V_API VResult VListDetachArrayP(VList* list, uint32_t, VTypeOfFunction typeOfFunction,
                                VHandle** pArray, uint32_t* pCount) {
    if (list == nullptr) {
        return nullArg("list");
    }
    if (pArray == nullptr) {
        return nullArg("pArray");
    }
    if (pCount == nullptr) {
        return nullArg("pCount");
    }
    *pArray = nullptr;
    *pCount = 0;
    const TypeInfo* kind = resolveTypeOf(typeOfFunction, "typeOf");
    if (kind == nullptr) {
        return VErrorGetLastCode();
    }
    ListImpl* l = impl(list);
    // Success with a null array and count 0. This comes before the kind check, so an empty list
    // accepts whichever kind typeOf names.
    if (!initialised(l) || l->count == 0) {
        return 0;
    }
    // The kind must be exactly the one given at init; a base kind is refused here, although
    // VListAddP accepts one.
    if (l->handleKind == nullptr || !(l->handleKind == kind)) {
        return setError(V_E_INVALID_ARG, std::string("The list does not hold ") + kind->name,
                        "typeOf");
    }
    VHandle* array = nullptr;
    if (const VResult r = VCAllocArray(sizeof(VHandle), l->count, &array); r < 0) {
        return r;
    }
    // One block copy is enough because a list of handles has elements of exactly sizeof(VHandle)
    // bytes. No reference count changes.
    std::memcpy(array, l->data, size_t{l->count} * sizeof(VHandle));
    *pArray = array;
    *pCount = l->count;
    l->count = 0; // the references went with the array
    return 0;
}

} // extern "C"
