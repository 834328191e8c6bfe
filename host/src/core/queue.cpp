// First-in first-out queues of fixed-size items, embedded in the caller's
// storage: a ring buffer that grows up to a maximum capacity.
#include "core/internal.hpp"

#include <cstdlib>
#include <cstring>

using namespace vhost;

namespace {

// Written by VQueueInitEx once everything else has succeeded and zeroed by VQueueDispose, so a
// matching value means the other fields can be relied on.
constexpr uint32_t kQueueMagic = 0x51554555u; // 'QUEU'
// Upper bounds that keep capacity * itemSize far below SIZE_MAX.
constexpr uint32_t kMaxItemSize = 1u << 16;
// With the largest items this gives 2^24 * 2^16 = 2^40 bytes, which a 64-bit size_t holds easily.
// It also keeps head + offset below 2^32 in slot().
constexpr uint32_t kMaxCapacity = 1u << 24;

// The items occupy count consecutive slots starting at head and wrapping past the end: with
// capacity 4, head 3 and count 2, the oldest item is in slot 3 and the newest in slot 0. No tail
// is stored; it follows from head and count. All fields zero is the uninitialised state.
struct QueueImpl {
    uint32_t magic;
    uint32_t itemSize;
    uint32_t count;      // items in use, count <= capacity
    uint32_t capacity;   // items allocated
    uint32_t maximum;    // capacity never grows beyond; 0 means kMaxCapacity
    uint32_t head;       // index of the oldest item, head < capacity when capacity > 0
    unsigned char* data; // capacity * itemSize bytes, owned
};
static_assert(sizeof(QueueImpl) <= sizeof(VQueue), "VQueue storage too small");
static_assert(alignof(QueueImpl) <= alignof(VQueue), "VQueue storage misaligned");

// The fields live directly inside the caller's opaque bytes; the two assertions above are what
// make this cast fit in size and alignment.
QueueImpl* impl(VQueue* q) {
    return reinterpret_cast<QueueImpl*>(q->opaque);
}
const QueueImpl* impl(const VQueue* q) {
    return reinterpret_cast<const QueueImpl*>(q->opaque);
}

// Looks at the magic first, because itemSize means nothing in storage that was not initialised. A
// matching size lets callers copy itemSize bytes to or from a slot without crossing into the next
// one.
VResult check(const QueueImpl* q, size_t itemSize) {
    if (q->magic != kQueueMagic) {
        return setError(V_E_INVALID_STATE, "The queue is not initialised", "queue");
    }
    if (itemSize != q->itemSize) {
        return setError(V_E_INVALID_ARG,
                        "itemSize " + std::to_string(itemSize) + " is not the queue's item size " +
                            std::to_string(q->itemSize),
                        "itemSize");
    }
    return 0;
}

// The queue's storage, counted with the host's blocks and refused by the
// test hook like any host allocation.
unsigned char* allocateStorage(size_t bytes) {
    // Asked before malloc, so a refusal leaves nothing to undo. Only a successful allocation is
    // counted, which pairs with the single decrement in freeStorage.
    if (allocationRefused()) {
        return nullptr;
    }
    auto* data = static_cast<unsigned char*>(std::malloc(bytes));
    if (data != nullptr) {
        countBlocks(1);
    }
    return data;
}
// Accepts null because a queue with capacity 0 owns no array yet.
void freeStorage(unsigned char* data) {
    if (data != nullptr) {
        countBlocks(-1);
        std::free(data);
    }
}

// Needs capacity > 0, since it divides by it. Offset 0 is the oldest item and offset count is the
// first free slot, provided count < capacity. With capacity 4 and head 3, offset 2 gives (3 + 2) %
// 4 = slot 1.
unsigned char* slot(const QueueImpl* q, uint32_t offsetFromHead) {
    return q->data + size_t{(q->head + offsetFromHead) % q->capacity} * q->itemSize;
}

// Moves the items to a larger array. Both failures return before any field changes, so the queue
// keeps its items and stays usable.
VResult grow(QueueImpl* q) {
    const uint32_t limit = q->maximum == 0 ? kMaxCapacity : q->maximum;
    if (q->capacity >= limit) {
        return setError(V_E_INVALID_STATE, "The queue is full", "queue");
    }
    // Doubling keeps the average copying cost per enqueue constant. The test against limit / 2
    // caps the last step: with maximum 10, capacity 4 becomes 8, then 8 > 5 selects 10.
    const uint32_t wanted =
        q->capacity == 0 ? 4u : (q->capacity > limit / 2 ? limit : q->capacity * 2);
    unsigned char* data = allocateStorage(size_t{wanted} * q->itemSize);
    if (data == nullptr) {
        return outOfMemory();
    }
    // Unroll the ring into the new array, oldest first.
    for (uint32_t i = 0; i < q->count; ++i) {
        // slot() still reads the old array, head and capacity here, so those fields may only
        // change after this loop. An empty queue never enters it, which avoids a division by
        // capacity 0.
        std::memcpy(data + size_t{i} * q->itemSize, slot(q, i), q->itemSize);
    }
    freeStorage(q->data);
    q->data = data;
    q->capacity = wanted;
    // The oldest item is now at index 0; keeping the former head would make slot() skip items.
    q->head = 0;
    return 0;
}

} // namespace

extern "C" {

// Overwrites the storage without reading it, so the caller may pass uninitialised memory, but a
// live queue has to be disposed first or its array is lost. The unnamed parameters are ignored.
V_API VResult VQueueInitEx(VQueue* queue, size_t itemSize, uint32_t, uint32_t initialCapacity,
                           uint32_t maximumCapacity, uint32_t, void*) {
    if (queue == nullptr) {
        return nullArg("queue");
    }
    if (itemSize == 0 || itemSize > kMaxItemSize) {
        return setError(V_E_INVALID_ARG, "itemSize must be between 1 and 65536", "itemSize");
    }
    if (initialCapacity > kMaxCapacity || maximumCapacity > kMaxCapacity) {
        return setError(V_E_INVALID_ARG, "The capacity is too large", "initialCapacity");
    }
    // A maximum of 0 sets no limit of the caller's own, so it must not be compared with the
    // initial capacity.
    if (maximumCapacity != 0 && initialCapacity > maximumCapacity) {
        return setError(V_E_INVALID_ARG, "initialCapacity exceeds maximumCapacity",
                        "initialCapacity");
    }
    std::memset(queue->opaque, 0, sizeof queue->opaque);
    QueueImpl* q = impl(queue);
    q->itemSize = static_cast<uint32_t>(itemSize);
    q->maximum = maximumCapacity;
    if (initialCapacity > 0) {
        q->data = allocateStorage(size_t{initialCapacity} * itemSize);
        if (q->data == nullptr) {
            return outOfMemory();
        }
        q->capacity = initialCapacity;
    }
    // Set last: if the allocation above fails, the storage stays zeroed and later calls treat the
    // queue as uninitialised.
    q->magic = kQueueMagic;
    return 0;
}

// Copies the item into the ring, so the caller's buffer is free again on return. If the queue is
// full and cannot grow, nothing is stored and the existing items stay.
V_API VResult VQueueEnqueue(VQueue* queue, uint32_t, const void* pItem, size_t itemSize) {
    if (queue == nullptr) {
        return nullArg("queue");
    }
    if (pItem == nullptr) {
        return nullArg("pItem");
    }
    QueueImpl* q = impl(queue);
    if (const VResult r = check(q, itemSize); r < 0) {
        return r;
    }
    if (q->count == q->capacity) {
        if (const VResult r = grow(q); r < 0) {
            return r;
        }
    }
    std::memcpy(slot(q, q->count), pItem, itemSize);
    ++q->count;
    return 0;
}

// Copies the oldest item out and releases its slot for reuse. The array never shrinks.
V_API VResult VQueueDequeue(VQueue* queue, uint32_t, void* pItem, size_t itemSize) {
    if (queue == nullptr) {
        return nullArg("queue");
    }
    if (pItem == nullptr) {
        return nullArg("pItem");
    }
    QueueImpl* q = impl(queue);
    if (const VResult r = check(q, itemSize); r < 0) {
        return r;
    }
    if (q->count == 0) {
        return setError(V_E_NOT_FOUND, "The queue is empty", "queue");
    }
    std::memcpy(pItem, slot(q, 0), itemSize);
    // capacity cannot be 0 here because count was not. With capacity 4, head 3 moves on to 0.
    q->head = (q->head + 1) % q->capacity;
    --q->count;
    return 0;
}

// Leaves head and count alone, so repeated peeks return the same item until a dequeue or clear.
V_API VResult VQueuePeek(const VQueue* queue, uint32_t, void* pItem, size_t itemSize) {
    if (queue == nullptr) {
        return nullArg("queue");
    }
    if (pItem == nullptr) {
        return nullArg("pItem");
    }
    const QueueImpl* q = impl(queue);
    if (const VResult r = check(q, itemSize); r < 0) {
        return r;
    }
    if (q->count == 0) {
        return setError(V_E_NOT_FOUND, "The queue is empty", "queue");
    }
    std::memcpy(pItem, slot(q, 0), itemSize);
    return 0;
}

// Uninitialised or disposed storage reports 0 with success, unlike enqueue and dequeue, which fail
// on it.
V_API VResult VQueueGetCount(const VQueue* queue, uint32_t* pCount) {
    if (queue == nullptr) {
        return nullArg("queue");
    }
    if (pCount == nullptr) {
        return nullArg("pCount");
    }
    const QueueImpl* q = impl(queue);
    *pCount = q->magic == kQueueMagic ? q->count : 0;
    return 0;
}

V_API VResult VQueueGetCapacity(const VQueue* queue, uint32_t* pCapacity) {
    if (queue == nullptr) {
        return nullArg("queue");
    }
    if (pCapacity == nullptr) {
        return nullArg("pCapacity");
    }
    const QueueImpl* q = impl(queue);
    *pCapacity = q->magic == kQueueMagic ? q->capacity : 0;
    return 0;
}

// Forgets the items but keeps the array and its capacity for later enqueues. Their bytes are not
// erased.
V_API VResult VQueueClear(VQueue* queue) {
    if (queue == nullptr) {
        return nullArg("queue");
    }
    QueueImpl* q = impl(queue);
    if (q->magic == kQueueMagic) {
        q->count = 0;
        q->head = 0;
    }
    return 0;
}

V_API VResult VQueueDispose(VQueue* queue) {
    if (queue == nullptr) {
        return nullArg("queue");
    }
    QueueImpl* q = impl(queue);
    if (q->magic == kQueueMagic) {
        freeStorage(q->data);
    }
    // Clearing the magic makes a second dispose skip the free, and enqueue, dequeue and peek fail
    // until the next init.
    std::memset(queue->opaque, 0, sizeof queue->opaque);
    return 0;
}

} // extern "C"
