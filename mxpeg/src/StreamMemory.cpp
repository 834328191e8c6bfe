#include <mxpeg/StreamMemory.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace mx {

namespace {

const char* const kName = "StreamMemory";

mxm::smart<mxmStringList> capabilities() {
    return new mxmStringList(mxmString(kName)
                                 .followedBy("IComponent")
                                 .followedBy("IStreamSourceMemory")
                                 .followedBy("ISupportsMemorySpecification")
                                 .followedBy("IStreamSource")
                                 .followedBy("IRequiresActivation")
                                 .followedBy("IStreamReceiver")
                                 .followedBy("ISupportsShuttingDown")
                                 .followedBy("IErrorState"));
}

mxm::smart<mxmStringList> capabilityValues(const mxmString& key) {
    if (key == "_id") {
        return new mxmStringList(mxmString(kName));
    }
    return new mxmStringList();
}

// Bytes to be overwritten at once: no point in zeroing them first.
std::unique_ptr<unsigned char[]> allocateBytes(std::uint64_t count) {
    return std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(count));
}

} // namespace

mxm::smart<mxmStringList> StreamMemory::Invoker::enumerateCapabilities() {
    return capabilities();
}

mxm::smart<mxmStringList> StreamMemory::Invoker::getCapabilityValues(const mxmString& key) {
    return capabilityValues(key);
}

IComponent* StreamMemory::Invoker::newComponentInstance() {
    return new StreamMemory();
}

StreamMemory::StreamMemory() = default;

StreamMemory::~StreamMemory() {
    StreamMemory::shutDown();
    std::lock_guard<std::mutex> guard(queueLock);
    while (firstChunk != nullptr) {
        unlinkFirst();
    }
}

mxm::smart<mxmStringList> StreamMemory::enumerateCapabilities() {
    return capabilities();
}

mxm::smart<mxmStringList> StreamMemory::getCapabilityValues(const mxmString& key) {
    return capabilityValues(key);
}

int StreamMemory::readBytes(unsigned char* buffer, int maxBytes) {
    if (accumulatingMode) {
        return 0;
    }
    // Nothing fits into no room; a negative count must not turn into a huge
    // copy length below.
    if (buffer == nullptr || maxBytes < 1) {
        return 0;
    }
    const auto wanted = static_cast<std::uint64_t>(maxBytes);
    std::uint64_t consumed =
        memoryBlock ? static_cast<std::uint64_t>(readPosition - memoryBlock.get()) : 0;

    // Refill when the unread rest would not exceed this read, also when it is
    // exactly maxBytes: at most one chunk per call, so the parser's fixed-size
    // reads keep a steady pace with the network's chunks. Only a reader with
    // nothing unread waits: bytes that are here are served at once, so that
    // a frame whose last bytes came before a quiet spell (or before the end
    // of the stream) is parsed now, not when the camera sends again.
    if (queueMode && consumed + wanted >= memorySize) {
        const std::uint64_t unread = memorySize - consumed;
        if (endOfStreamTaken) {
            if (unread == 0) {
                endOfStreamTaken = false;
                freeBlock();
                return 0;
            }
        } else {
            PictureBuffer chunk;
            std::uint64_t takenSize = 0;
            ChunkTag unused;
            const bool queueWasEmpty =
                takeOwnedChunk(chunk, takenSize, unused, unread == 0 && isBlocking());
            if (!queueWasEmpty && !chunk) {
                // End of stream: the unread rest is still served; the read
                // after it returns 0 and leaves the source inactive until
                // further chunks come.
                if (unread == 0) {
                    freeBlock();
                    return 0;
                }
                endOfStreamTaken = true;
            }
            if (chunk) {
                auto merged = allocateBytes(unread + takenSize);
                if (unread > 0) {
                    std::memcpy(merged.get(), readPosition, static_cast<std::size_t>(unread));
                }
                std::memcpy(merged.get() + unread, chunk.get(),
                            static_cast<std::size_t>(takenSize));
                memoryBlock = std::move(merged);
                memorySize = unread + takenSize;
                readPosition = memoryBlock.get();
                writePosition = memoryBlock.get();
                consumed = 0;
            }
        }
        // An empty queue (non-blocking mode, or bytes still unread) leaves
        // the unread bytes where they are; they are served now and a later
        // call takes the next chunk.
    }

    if (readPosition == nullptr) {
        return 0;
    }
    const std::uint64_t count = std::min(memorySize - consumed, wanted);
    std::memcpy(buffer, readPosition, static_cast<std::size_t>(count));
    readPosition += count;
    return static_cast<int>(count); // count <= maxBytes
}

bool StreamMemory::isStreamActive() {
    return readPosition != nullptr;
}

bool StreamMemory::errorState() {
    return accumulatingMode && writePosition == nullptr;
}

void StreamMemory::setErrorState() {}

bool StreamMemory::activate() {
    return true;
}

void StreamMemory::setMemory(unsigned char* block, std::uint64_t size) {
    // Handing back the current block must not free it.
    if (block != memoryBlock.get()) {
        memoryBlock.reset(block);
    }
    memorySize = size;
    readPosition = block;
    writePosition = block;
}

void StreamMemory::getMemory(unsigned char*& block, std::uint64_t& size) {
    block = memoryBlock.get();
    if (accumulatingMode) {
        size = writePosition != nullptr
                   ? static_cast<std::uint64_t>(writePosition - memoryBlock.get())
                   : 0;
    } else {
        size = memorySize;
    }
}

void StreamMemory::appendMemoryChunk(const unsigned char* data, std::uint64_t size) {
    queueChunk(data, size, ChunkTag{});
}

bool StreamMemory::takeMemoryChunk(unsigned char*& data, std::uint64_t& size) {
    ChunkTag unused;
    return dequeueChunk(data, size, unused);
}

void StreamMemory::setQueueMode(bool on) {
    queueMode = on;
}

void StreamMemory::setNonBlockingTake(bool /*flag*/, int level) {
    nonBlockingLevel.store(level, std::memory_order_relaxed);
}

void StreamMemory::receiveBytes(const unsigned char* data, int count) {
    if (!accumulatingMode || data == nullptr || count < 1) {
        return;
    }
    const auto incoming = static_cast<std::uint64_t>(count);
    if (memoryBlock) {
        const auto used = static_cast<std::uint64_t>(writePosition - memoryBlock.get());
        if (used + incoming > memorySize) {
            // Twice the old capacity plus twice the new bytes: a picture
            // written row by row costs O(log size) reallocations.
            const std::uint64_t capacity = 2 * (memorySize + incoming);
            auto grown = allocateBytes(capacity);
            if (used > 0) {
                std::memcpy(grown.get(), memoryBlock.get(), static_cast<std::size_t>(used));
            }
            if (readPosition != nullptr) {
                readPosition = grown.get() + (readPosition - memoryBlock.get());
            }
            memoryBlock = std::move(grown);
            writePosition = memoryBlock.get() + used;
            memorySize = capacity;
        }
    } else {
        memoryBlock = allocateBytes(2 * incoming);
        memorySize = 2 * incoming;
        writePosition = memoryBlock.get();
    }
    std::memcpy(writePosition, data, static_cast<std::size_t>(incoming));
    writePosition += incoming;
}

void StreamMemory::shutDown() {
    freeBlock();
    if (queueMode) {
        std::lock_guard<std::mutex> guard(queueLock);
        while (firstChunk != nullptr) {
            unlinkFirst();
        }
    }
}

void StreamMemory::setAccumulatingMode(bool on) {
    if (accumulatingMode && !on) {
        freeBlock();
    }
    accumulatingMode = on;
}

void StreamMemory::queueChunk(const unsigned char* data, std::uint64_t size, ChunkTag tag) {
    auto node = std::make_unique<ChunkNode>();
    if (data != nullptr && size != 0) {
        // Copied before the lock is taken: the consumer is never held up by
        // the copy.
        node->bytes = allocateBytes(size);
        std::memcpy(node->bytes.get(), data, static_cast<std::size_t>(size));
        node->size = size;
    }
    node->tag = std::move(tag);
    linkLast(std::move(node));
}

void StreamMemory::queueOwnedChunk(PictureBuffer&& bytes, std::uint64_t size, ChunkTag tag) {
    auto node = std::make_unique<ChunkNode>();
    if (bytes && size != 0) {
        node->bytes = std::move(bytes);
        node->size = size;
    }
    node->tag = std::move(tag);
    linkLast(std::move(node));
}

void StreamMemory::linkLast(std::unique_ptr<ChunkNode> node) {
    std::lock_guard<std::mutex> guard(queueLock);
    ChunkNode* appended = node.release();
    if (lastChunk != nullptr) {
        lastChunk->next = appended;
    } else {
        firstChunk = appended;
    }
    lastChunk = appended;
    ++chunkCount;
    queuedBytes += appended->size;
    // Always woken, whatever the blocking level: a taker that has just seen
    // blocking mode must not miss this chunk because the level changed since.
    // Notified under the lock, so the producer's last touch of this object is
    // the unlock.
    chunkQueued.notify_one();
}

bool StreamMemory::dequeueChunk(unsigned char*& data, std::uint64_t& size, ChunkTag& tag) {
    return takeChunk(data, size, tag, isBlocking());
}

bool StreamMemory::dequeueChunkNow(unsigned char*& data, std::uint64_t& size, ChunkTag& tag) {
    return takeChunk(data, size, tag, false);
}

bool StreamMemory::takeChunk(unsigned char*& data, std::uint64_t& size, ChunkTag& tag, bool wait) {
    PictureBuffer bytes;
    const bool none = takeOwnedChunk(bytes, size, tag, wait);
    data = bytes.release();
    return none;
}

bool StreamMemory::takeOwnedChunk(PictureBuffer& bytes, std::uint64_t& size, ChunkTag& tag,
                                  bool wait) {
    std::unique_lock<std::mutex> lock(queueLock);
    if (wait) {
        chunkQueued.wait(lock, [this] { return firstChunk != nullptr; });
    }
    if (firstChunk == nullptr) {
        lock.unlock();
        bytes.reset();
        size = 0;
        tag = ChunkTag{};
        return true;
    }
    std::unique_ptr<ChunkNode> node = unlinkFirst();
    lock.unlock();
    bytes = std::move(node->bytes);
    size = node->size;
    tag = std::move(node->tag);
    return false;
}

std::uint32_t StreamMemory::dropOldestChunksBeyondBytes(std::uint64_t maxBytes) {
    std::uint32_t dropped = 0;
    std::lock_guard<std::mutex> guard(queueLock);
    while (chunkCount > 1 && queuedBytes > maxBytes) {
        unlinkFirst();
        ++dropped;
    }
    return dropped;
}

PictureBuffer StreamMemory::takeOldestChunkBeyondBytes(std::uint64_t maxBytes,
                                                       std::uint64_t& size) {
    return takeOldestChunkBeyond(0, maxBytes, size);
}

PictureBuffer StreamMemory::takeOldestChunkBeyond(std::uint32_t maxChunks, std::uint64_t maxBytes,
                                                  std::uint64_t& size) {
    std::unique_ptr<ChunkNode> node;
    {
        std::lock_guard<std::mutex> guard(queueLock);
        const bool tooMany = maxChunks != 0 && chunkCount > maxChunks;
        if (chunkCount <= 1 || (!tooMany && queuedBytes <= maxBytes)) {
            size = 0;
            return nullptr;
        }
        node = unlinkFirst();
    }
    size = node->size;
    return std::move(node->bytes);
}

void StreamMemory::adoptBlock(std::unique_ptr<unsigned char[]> block, std::uint64_t capacity) {
    if (!accumulatingMode || memoryBlock || !block || capacity == 0) {
        return; // `block` is freed: nothing to adopt it into
    }
    memoryBlock = std::move(block);
    memorySize = capacity;
    writePosition = memoryBlock.get();
}

std::unique_ptr<unsigned char[]> StreamMemory::releaseBlock(std::uint64_t& used) {
    used = writePosition != nullptr && memoryBlock
               ? static_cast<std::uint64_t>(writePosition - memoryBlock.get())
               : 0;
    std::unique_ptr<unsigned char[]> block = std::move(memoryBlock);
    freeBlock();
    return block;
}

void StreamMemory::freeBlock() {
    endOfStreamTaken = false;
    memoryBlock.reset();
    memorySize = 0;
    readPosition = nullptr;
    writePosition = nullptr;
}

std::unique_ptr<StreamMemory::ChunkNode> StreamMemory::unlinkFirst() {
    std::unique_ptr<ChunkNode> node(firstChunk);
    firstChunk = node->next;
    if (firstChunk == nullptr) {
        lastChunk = nullptr;
    }
    node->next = nullptr;
    --chunkCount;
    queuedBytes -= node->size;
    return node;
}

} // namespace mx
