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

void MemoryWriter::segmentComplete(int width, int height, int bytesPerRow) {
    unsigned char* block = nullptr;
    std::uint64_t size = 0;
    getMemory(block, size);
    // No bytes since the last segment end: nothing to queue. A zero-byte
    // chunk would also be the end-of-stream marker, which a fetching
    // consumer must never mistake for a picture.
    std::string text;
    text.swap(m_text);
    if (block == nullptr || size == 0) {
        return;
    }
    queueChunk(block, size, ChunkTag{width, height, bytesPerRow, std::move(text)});
    freeBlock();
    m_dropped.fetch_add(dropOldestChunksBeyondBytes(kMaxQueuedBytes), std::memory_order_relaxed);
}

void MemoryWriter::setSegmentText(const std::string& text) {
    m_text = text;
}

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

bool MemoryWriter::errorState() {
    return false;
}

void MemoryWriter::setErrorState() {}

} // namespace mx
