/*
 * Collects incoming bytes into one block per segment and queues finished segments for a consumer
 * to fetch. receiveBytes fills the block; segmentComplete tags it with its dimensions and text,
 * queues it and drops the oldest segments beyond the limits. Blocks circulate through m_pool:
 * dropped ones return there, as do fetched ones that the consumer passes to recycleSegment.
 */
#include <mxpeg/MemoryWriter.h>

#include <utility>

namespace mx {

namespace {

const char* const kName = "MemoryWriter";

mxm::smart<mxmStringList> capabilities() {
    return new mxmStringList(mxmString(kName)
                                 .followedBy("IComponent")
                                 .followedBy("IMemoryWriter")
                                 .followedBy("ISupportsMemorySpecification")
                                 .followedBy("ISegmentedStreamReceiver")
                                 .followedBy("IStreamReceiver")
                                 .followedBy("IErrorState"));
}

mxm::smart<mxmStringList> capabilityValues(const mxmString& key) {
    if (key == "_id") {
        return new mxmStringList(mxmString(kName));
    }
    return new mxmStringList();
}

} // namespace

mxm::smart<mxmStringList> MemoryWriter::Invoker::enumerateCapabilities() {
    return capabilities();
}

mxm::smart<mxmStringList> MemoryWriter::Invoker::getCapabilityValues(const mxmString& key) {
    return capabilityValues(key);
}

IComponent* MemoryWriter::Invoker::newComponentInstance() {
    return new MemoryWriter();
}

MemoryWriter::MemoryWriter() {
    setAccumulatingMode(true);
}

MemoryWriter::~MemoryWriter() = default;

mxm::smart<mxmStringList> MemoryWriter::enumerateCapabilities() {
    return capabilities();
}

mxm::smart<mxmStringList> MemoryWriter::getCapabilityValues(const mxmString& key) {
    return capabilityValues(key);
}

void MemoryWriter::receiveBytes(const unsigned char* data, int count) {
    // A block is supplied only at the start of a segment; later portions continue in the one
    // already there.
    if (data != nullptr && count > 0 && blockSize() == 0) {
        std::uint64_t capacity = 0;
        std::unique_ptr<unsigned char[]> spare = m_pool->take(capacity);
        // With no spare in the pool, the last segment's size serves as the estimate, which avoids
        // growing the block in steps. After a segment of 100000 bytes, a first portion of 4096
        // gets a block of 100000, while one of 150000 would not fit and is left to StreamMemory.
        if (!spare && m_lastSegmentSize >= static_cast<std::uint64_t>(count)) {
            capacity = m_lastSegmentSize;
            spare =
                std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(capacity));
        }
        if (spare) {
            adoptBlock(std::move(spare), capacity);
        }
    }
    StreamMemory::receiveBytes(data, count);
}

void MemoryWriter::segmentComplete(int width, int height, int bytesPerRow) {
    std::uint64_t size = 0;
    std::unique_ptr<unsigned char[]> block = releaseBlock(size);
    // No bytes since the last segment end: nothing to queue. A zero-byte
    // chunk would also be the end-of-stream marker, which a fetching
    // consumer must never mistake for a picture.
    std::string text;
    // Taken even when the segment turns out empty, so that its text cannot end up on the next one.
    text.swap(m_text);
    if (!block || size == 0) {
        m_pool->give(block.release(), size);
        return;
    }
    m_lastSegmentSize = size;
    queueOwnedChunk(std::move(block), size, ChunkTag{width, height, bytesPerRow, std::move(text)});
    std::uint64_t droppedSize = 0;
    // Read once, so that one limit holds for the whole loop. Relaxed order is enough because the
    // count guards no other data.
    const std::uint32_t kept = m_kept.load(std::memory_order_relaxed);
    while (std::unique_ptr<unsigned char[]> dropped =
               takeOldestChunkBeyond(kept, kMaxQueuedBytes, droppedSize)) {
        m_dropped.fetch_add(1, std::memory_order_relaxed);
        m_pool->give(dropped.release(), droppedSize);
    }
}

// Takes effect at the next segmentComplete; this call itself drops nothing.
void MemoryWriter::setKeptSegments(std::uint32_t count) {
    m_kept.store(count, std::memory_order_relaxed);
}

std::uint32_t MemoryWriter::keptSegments() const {
    return m_kept.load(std::memory_order_relaxed);
}

void MemoryWriter::recycleSegment(unsigned char* data, std::uint64_t size) {
    m_pool->give(data, size);
}

std::shared_ptr<SegmentPool> MemoryWriter::segmentPool() {
    return m_pool;
}

// Null is ignored because other methods use m_pool unchecked. The pointer is replaced without a
// lock, so set it before other threads use the writer.
void MemoryWriter::useSegmentPool(std::shared_ptr<SegmentPool> pool) {
    if (pool) {
        m_pool = std::move(pool);
    }
}

// Goes with the next segmentComplete; a second call before that replaces the text. No lock guards
// m_text, so the two calls must not overlap.
void MemoryWriter::setSegmentText(const std::string& text) {
    m_text = text;
}

// Returns true when there was no segment, false when one was fetched. The caller then holds the
// raw block and can give it back through recycleSegment.
bool MemoryWriter::fetchSegment(Segment& segment) {
    ChunkTag tag;
    dequeueChunk(segment.data, segment.size, tag);
    segment.width = static_cast<std::uint32_t>(tag.first);
    segment.height = static_cast<std::uint32_t>(tag.second);
    segment.bytesPerRow = static_cast<std::uint32_t>(tag.third);
    segment.text = std::move(tag.text);
    return segment.data == nullptr;
}

bool MemoryWriter::fetchSegment(unsigned char*& data, std::uint64_t& size, std::uint32_t& width,
                                std::uint32_t& height, std::uint32_t& bytesPerRow) {
    ChunkTag tag;
    dequeueChunk(data, size, tag);
    width = static_cast<std::uint32_t>(tag.first);
    height = static_cast<std::uint32_t>(tag.second);
    bytesPerRow = static_cast<std::uint32_t>(tag.third);
    // An end-of-stream marker someone appended counts as no segment.
    return data == nullptr;
}

// No error is kept: setErrorState has no effect on this answer.
bool MemoryWriter::errorState() {
    return false;
}

void MemoryWriter::setErrorState() {}

} // namespace mx
