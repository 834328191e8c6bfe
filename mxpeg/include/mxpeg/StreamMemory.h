#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <mx/IComponent.h>
#include <mx/IComponentInvoker.h>
#include <mxm/mxm.h>
#include <mxpeg/SegmentPool.h>
#include <mxpeg/StreamInterfaces.h>

namespace mx {

// Buffers bytes between a producer and a consumer.
//
// Reading mode (the default): the consumer reads through readBytes from one
// contiguous block of unread bytes. In queue mode the block is refilled from
// a queue of chunks that a producer on another thread appends; a chunk without
// bytes is the end-of-stream marker.
//
// Accumulating mode (used by MemoryWriter): receiveBytes collects bytes into a
// geometrically growing block and readBytes returns 0.
//
// Threads: one producer appends chunks, one consumer takes them (directly or
// through readBytes). The queue and its count are guarded by `queueLock`;
// the memory block and its positions belong to the consumer's thread (in
// accumulating mode: to the writing thread) and are not locked.
//
// Blocking takes wait on a condition variable tied to the queue: a taker
// waits exactly while the queue is empty, and every append wakes it. This
// serves as the counting semaphore of the design with no ceiling on pending
// chunks: a semaphore capped at the 10240 chunks a network thread can get
// ahead would silently drop releases beyond its maximum and leave the reader
// asleep with chunks queued, and a semaphore also loses count when the
// blocking level changes while chunks are pending.
class StreamMemory : public mxmObject,
                     public virtual IComponent,
                     public virtual IStreamSourceMemory,
                     public virtual IStreamReceiver {
public:
    class Invoker : public mxmObject, public virtual IComponentInvoker {
    public:
        mxm::smart<mxmStringList> enumerateCapabilities() override;
        mxm::smart<mxmStringList> getCapabilityValues(const mxmString& key) override;
        // A new StreamMemory; the caller owns it.
        IComponent* newComponentInstance() override;
    };

    StreamMemory();
    // Shuts down, then frees every chunk still queued.
    ~StreamMemory() override;
    StreamMemory(const StreamMemory&) = delete;
    StreamMemory& operator=(const StreamMemory&) = delete;

    // IComponent
    mxm::smart<mxmStringList> enumerateCapabilities() override;
    mxm::smart<mxmStringList> getCapabilityValues(const mxmString& key) override;

    // IStreamSource
    // In queue mode, when at most maxBytes unread bytes remain, takes at
    // most one chunk first and merges it behind the unread bytes; so a call
    // may return fewer than maxBytes. It waits (in blocking mode) only when
    // no byte is unread: bytes that are here are never held back for more.
    // The end-of-stream marker ends the stream after the unread bytes: the
    // read that finds nothing more returns 0.
    int readBytes(unsigned char* buffer, int maxBytes) override;
    // True while a read position is set.
    bool isStreamActive() override;

    // IErrorState: true exactly in accumulating mode before anything was
    // written. setErrorState has no effect.
    bool errorState() override;
    void setErrorState() override;

    // IRequiresActivation: nothing to do; true.
    bool activate() override;

    // ISupportsMemorySpecification
    void setMemory(unsigned char* block, std::uint64_t size) override;
    void getMemory(unsigned char*& block, std::uint64_t& size) override;
    // Safe to call from the producer thread while the consumer reads.
    void appendMemoryChunk(const unsigned char* data, std::uint64_t size) override;
    // In blocking mode waits until a chunk is queued.
    bool takeMemoryChunk(unsigned char*& data, std::uint64_t& size) override;
    void setQueueMode(bool on) override;
    // `flag` is not used; see ISupportsMemorySpecification.
    void setNonBlockingTake(bool flag, int level) override;

    // IStreamReceiver: in accumulating mode appends to the block, otherwise
    // ignores the bytes. A count below 1 adds nothing.
    void receiveBytes(const unsigned char* data, int count) override;

    // ISupportsShuttingDown: frees the block and, in queue mode, every queued
    // chunk; afterwards there is no block and no read or write position.
    void shutDown() override;

    // Switching accumulating mode off frees the block and clears size and
    // positions.
    void setAccumulatingMode(bool on);

protected:
    // Three values and a text a derived class may keep with a queued chunk;
    // they enter and leave the queue together with the chunk's bytes, under
    // one lock.
    struct ChunkTag {
        std::int32_t first = 0;
        std::int32_t second = 0;
        std::int32_t third = 0;
        std::string text;
    };

    // appendMemoryChunk with a tag.
    void queueChunk(const unsigned char* data, std::uint64_t size, ChunkTag tag);
    // takeMemoryChunk that also yields the chunk's tag (zero when no chunk).
    bool dequeueChunk(unsigned char*& data, std::uint64_t& size, ChunkTag& tag);
    // The same, never waiting, whatever the blocking mode.
    bool dequeueChunkNow(unsigned char*& data, std::uint64_t& size, ChunkTag& tag);
    // Drops (and frees) the oldest chunks while more than one is queued and
    // their bytes add up to more than `maxBytes`; never waits. Returns how
    // many it dropped.
    std::uint32_t dropOldestChunksBeyondBytes(std::uint64_t maxBytes);
    // The same one chunk at a time, handing its bytes out (with their
    // count) instead of freeing them; null when nothing is to be dropped.
    PictureBuffer takeOldestChunkBeyondBytes(std::uint64_t maxBytes, std::uint64_t& size);
    // The same, also while more than `maxChunks` are queued (0: no limit
    // on the count).
    PictureBuffer takeOldestChunkBeyond(std::uint32_t maxChunks, std::uint64_t maxBytes,
                                        std::uint64_t& size);
    // queueChunk that takes the bytes over instead of copying them, once
    // their queue node is made: when that throws, they are still the
    // caller's. They travel with the way they are freed (a mapping is
    // unmapped), so that a chunk dropped anywhere, also when the queue is
    // destroyed with it, is freed as it was made.
    void queueOwnedChunk(PictureBuffer&& bytes, std::uint64_t size, ChunkTag tag);
    // dequeueChunkNow with the bytes still owned (null when none).
    bool dequeueOwnedChunkNow(PictureBuffer& bytes, std::uint64_t& size, ChunkTag& tag) {
        return takeOwnedChunk(bytes, size, tag, false);
    }
    // Frees the memory block and clears size and both positions.
    void freeBlock();
    // Accumulating mode without a block: `block` (of `capacity` bytes)
    // becomes the empty block that the next bytes are written into.
    void adoptBlock(std::unique_ptr<unsigned char[]> block, std::uint64_t capacity);
    // Hands the block out (its first `used` bytes are the ones written) and
    // leaves none, as freeBlock does.
    std::unique_ptr<unsigned char[]> releaseBlock(std::uint64_t& used);
    // The block's byte count; in accumulating mode its capacity.
    std::uint64_t blockSize() const { return memorySize; }

private:
    struct ChunkNode {
        PictureBuffer bytes; // null for the end-of-stream marker
        std::uint64_t size = 0;
        ChunkTag tag;
        ChunkNode* next = nullptr;
    };

    bool isBlocking() const { return nonBlockingLevel.load(std::memory_order_relaxed) < 1; }
    bool takeChunk(unsigned char*& data, std::uint64_t& size, ChunkTag& tag, bool wait);
    // The same, the bytes still owned.
    bool takeOwnedChunk(PictureBuffer& bytes, std::uint64_t& size, ChunkTag& tag, bool wait);
    // Unlinks the first node; the queue must not be empty and queueLock held.
    std::unique_ptr<ChunkNode> unlinkFirst();
    void linkLast(std::unique_ptr<ChunkNode> node);

    // Chunk queue, oldest first; both null when empty. Owned nodes, guarded
    // by queueLock together with chunkCount.
    ChunkNode* firstChunk = nullptr;
    ChunkNode* lastChunk = nullptr;
    std::uint32_t chunkCount = 0;
    std::uint64_t queuedBytes = 0; // of all queued chunks
    std::mutex queueLock;
    // Signalled on every append; takers in blocking mode wait on it while the
    // queue is empty.
    std::condition_variable chunkQueued;

    // Memory block (owned, may be null). Invariant: readPosition and
    // writePosition are null or point into memoryBlock (at most one past its
    // last byte); both are null when there is no block.
    std::unique_ptr<unsigned char[]> memoryBlock;
    std::uint64_t memorySize = 0; // block's byte count; in accumulating mode its capacity
    unsigned char* readPosition = nullptr;
    unsigned char* writePosition = nullptr;

    bool accumulatingMode = false;
    bool queueMode = false;
    // The end-of-stream marker was taken while bytes were still unread: they
    // are served first, then the next read returns 0.
    bool endOfStreamTaken = false;
    // Below 1: blocking takes. Read by the consumer, may be set from any
    // thread.
    std::atomic<int> nonBlockingLevel{0};
};

} // namespace mx
