#include <mxpeg/MemoryWriter.h>

#include <algorithm>
#include <cstring>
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

MemoryWriter::~MemoryWriter() {
    if (m_picture) {
        m_pool->give(std::move(m_picture), m_tiles.bytes);
    }
    // Queued pictures go back to the pool, which frees each as it was made.
    giveQueuedBack();
}

void MemoryWriter::giveQueuedBack() {
    PictureBuffer data;
    std::uint64_t size = 0;
    ChunkTag tag;
    while (!dequeueOwnedChunkNow(data, size, tag)) {
        m_pool->give(std::move(data), size); // an end-of-stream marker (null) gives nothing
    }
}

void MemoryWriter::queueSegment(PictureBuffer& bytes, std::uint64_t size, ChunkTag tag) {
    try {
        queueOwnedChunk(std::move(bytes), size, std::move(tag));
    } catch (...) {
        // No queue node: the picture is lost, its buffer goes back to the
        // pool, which keeps counting only the buffers that exist.
        m_pool->give(std::move(bytes), size);
        throw;
    }
}

void MemoryWriter::shutDown() {
    giveQueuedBack();
    StreamMemory::shutDown();
}

mxm::smart<mxmStringList> MemoryWriter::enumerateCapabilities() {
    return capabilities();
}

mxm::smart<mxmStringList> MemoryWriter::getCapabilityValues(const mxmString& key) {
    return capabilityValues(key);
}

void MemoryWriter::receiveBytes(const unsigned char* data, int count) {
    if (m_tiled) {
        if (data == nullptr || count < 1) {
            return;
        }
        if (!m_picture) {
            startTiledSegment();
        }
        receiveTiledBytes(data, static_cast<std::uint64_t>(count));
        return;
    }
    // Buffers of a mapped pool never enter the block, which the stream
    // memory may free with delete[] when it grows.
    if (data != nullptr && count > 0 && blockSize() == 0 && !m_pool->mapped()) {
        std::uint64_t capacity = 0;
        PictureBuffer spare = m_pool->take(capacity);
        if (!spare && m_lastSegmentSize >= static_cast<std::uint64_t>(count)) {
            capacity = m_lastSegmentSize;
            spare = m_pool->make(capacity);
            forget(spare.get());
        }
        if (spare && spare.get_deleter().mappedBytes == 0) {
            adoptBlock(std::unique_ptr<unsigned char[]>(spare.release()), capacity);
        }
    }
    StreamMemory::receiveBytes(data, count);
}

void MemoryWriter::segmentComplete(int width, int height, int bytesPerRow) {
    std::string text;
    text.swap(m_text);
    if (m_tiled || m_picture) {
        if (completeTiledSegment(width, height, bytesPerRow, text)) {
            dropBeyondKept();
        }
        return;
    }
    std::uint64_t size = 0;
    std::unique_ptr<unsigned char[]> block = releaseBlock(size);
    // No bytes since the last segment end: nothing to queue. A zero-byte
    // chunk would also be the end-of-stream marker, which a fetching
    // consumer must never mistake for a picture.
    if (!block || size == 0) {
        m_pool->give(PictureBuffer(std::move(block)), size);
        return;
    }
    m_lastSegmentSize = size;
    PictureBuffer bytes(std::move(block));
    queueSegment(bytes, size, ChunkTag{width, height, bytesPerRow, std::move(text)});
    dropBeyondKept();
}

void MemoryWriter::dropBeyondKept() {
    std::uint64_t droppedSize = 0;
    const std::uint32_t kept = m_kept.load(std::memory_order_relaxed);
    while (PictureBuffer dropped = takeOldestChunkBeyond(kept, kMaxQueuedBytes, droppedSize)) {
        m_dropped.fetch_add(1, std::memory_order_relaxed);
        m_pool->give(std::move(dropped), droppedSize);
    }
}

void MemoryWriter::tilesResized(int width, int height) {
    if (m_picture) {
        // Not completed: its bytes are no picture.
        forget(m_picture.get());
        m_pool->give(std::move(m_picture), m_tiles.bytes);
        m_pictureReceived = 0;
    }
    if (width < 1 || height < 1 || width > kMxPEGMaxFrameWidth || height > kMxPEGMaxFrameHeight) {
        m_tiled = false;
        m_tiles = TiledPicture{};
        return;
    }
    m_tiled = true;
    m_tiles.width = width;
    m_tiles.height = height;
    m_tiles.tilesX = (width + kMxPEGTileSize - 1) / kMxPEGTileSize;
    m_tiles.tilesY = (height + kMxPEGTileSize - 1) / kMxPEGTileSize;
    m_tiles.rowBytes = 3 * static_cast<std::uint64_t>(width);
    m_tiles.bytes = m_tiles.rowBytes * static_cast<std::uint64_t>(height);
    const auto tiles =
        static_cast<std::size_t>(m_tiles.tilesX) * static_cast<std::size_t>(m_tiles.tilesY);
    // Every tile is new: the source's frame buffer starts afresh.
    m_tiles.changedIn.assign(tiles, m_nextPicture);
    // At most one span per two tiles of a row (spans closer than a tile are
    // joined), two values each.
    m_tiles.spans.assign(
        static_cast<std::size_t>(m_tiles.tilesY) * static_cast<std::size_t>(m_tiles.tilesX + 1), 0);
    m_tiles.spanStart.assign(static_cast<std::size_t>(m_tiles.tilesY) + 1, 0);
}

void MemoryWriter::tileChanged(int column, int row) {
    if (!m_tiled || column < 0 || row < 0 || column >= m_tiles.tilesX || row >= m_tiles.tilesY) {
        return;
    }
    m_tiles.changedIn[static_cast<std::size_t>(row) * static_cast<std::size_t>(m_tiles.tilesX) +
                      static_cast<std::size_t>(column)] = m_nextPicture;
}

void MemoryWriter::startTiledSegment() {
    std::uint64_t capacity = 0;
    PictureBuffer buffer = m_pool->take(capacity);
    if (buffer && capacity < m_tiles.bytes) {
        forget(buffer.get());
        m_pool->discard(std::move(buffer)); // of a smaller size before
    }
    std::uint64_t held = 0; // the picture the buffer holds; 0: none known
    if (buffer) {
        held = knownPicture(buffer.get());
    } else {
        buffer = m_pool->make(m_tiles.bytes);
        forget(buffer.get()); // a new buffer where an old one was
    }
    // The spans of each tile row that changed since the buffer's picture,
    // in row bytes; neighbours a tile apart are joined, since copying 48
    // bytes that did not change costs less than another copy call.
    const int tilesX = m_tiles.tilesX;
    const auto tileBytes = static_cast<std::uint32_t>(kMxPEGTileRowBytes);
    const auto rowBytes = static_cast<std::uint32_t>(m_tiles.rowBytes);
    std::size_t changed = 0;
    std::size_t n = 0;
    for (int row = 0; row < m_tiles.tilesY; ++row) {
        m_tiles.spanStart[static_cast<std::size_t>(row)] = static_cast<std::uint32_t>(n);
        const std::uint64_t* changedIn =
            m_tiles.changedIn.data() +
            static_cast<std::size_t>(row) * static_cast<std::size_t>(tilesX);
        for (int column = 0; column < tilesX; ++column) {
            if (held != 0 && changedIn[column] <= held) {
                continue;
            }
            ++changed;
            const auto begin = static_cast<std::uint32_t>(column) * tileBytes;
            const auto end = std::min(begin + tileBytes, rowBytes);
            if (n > m_tiles.spanStart[static_cast<std::size_t>(row)] &&
                m_tiles.spans[n - 1] + tileBytes >= begin) {
                m_tiles.spans[n - 1] = end;
            } else {
                m_tiles.spans[n++] = begin;
                m_tiles.spans[n++] = end;
            }
        }
    }
    m_tiles.spanStart[static_cast<std::size_t>(m_tiles.tilesY)] = static_cast<std::uint32_t>(n);
    // Most tiles changed: plain rows cost no more and need no spans.
    const std::size_t tiles = m_tiles.changedIn.size();
    m_pictureWhole = held == 0 || 4 * changed >= 3 * tiles;
    if (m_pictureWhole) {
        ++m_wholePictures;
    }
    m_picture = std::move(buffer);
    m_pictureReceived = 0;
}

void MemoryWriter::receiveTiledBytes(const unsigned char* data, std::uint64_t count) {
    std::uint64_t pos = m_pictureReceived;
    const std::uint64_t end = pos + count;
    m_pictureReceived = end;
    if (end > m_tiles.bytes) {
        return; // more than the picture: the segment is dropped at its end
    }
    unsigned char* out = m_picture.get();
    if (m_pictureWhole) {
        std::memcpy(out + pos, data, static_cast<std::size_t>(count));
        m_tileBytesCopied += count;
        return;
    }
    const std::uint64_t rowBytes = m_tiles.rowBytes;
    while (pos < end) {
        const std::uint64_t y = pos / rowBytes;
        const std::uint64_t x = pos - y * rowBytes;
        const std::uint64_t n = std::min(end - pos, rowBytes - x);
        const std::size_t tileRow = static_cast<std::size_t>(y / kMxPEGTileSize);
        unsigned char* outRow = out + y * rowBytes;
        for (std::uint32_t i = m_tiles.spanStart[tileRow]; i < m_tiles.spanStart[tileRow + 1];
             i += 2) {
            const std::uint64_t lo = std::max<std::uint64_t>(m_tiles.spans[i], x);
            const std::uint64_t hi = std::min<std::uint64_t>(m_tiles.spans[i + 1], x + n);
            if (lo < hi) {
                std::memcpy(outRow + lo, data + (lo - x), static_cast<std::size_t>(hi - lo));
                m_tileBytesCopied += hi - lo;
            }
        }
        data += n;
        pos += n;
    }
}

bool MemoryWriter::completeTiledSegment(int width, int height, int bytesPerRow, std::string& text) {
    PictureBuffer picture = std::move(m_picture);
    const std::uint64_t received = m_pictureReceived;
    m_pictureReceived = 0;
    if (!picture) {
        return false; // nothing received: nothing to queue
    }
    if (!m_tiled || width != m_tiles.width || height != m_tiles.height ||
        static_cast<std::uint64_t>(bytesPerRow) != m_tiles.rowBytes || received != m_tiles.bytes) {
        // Not the picture the tiles describe: its bytes may be wrong, so it
        // is not queued (a frame without picture, as one the decoder
        // refuses), and its buffer is filled whole the next time.
        forget(picture.get());
        m_pool->give(std::move(picture), m_tiles.bytes);
        return false;
    }
    remember(picture.get(), m_nextPicture);
    ++m_nextPicture;
    m_lastSegmentSize = m_tiles.bytes;
    queueSegment(picture, m_tiles.bytes, ChunkTag{width, height, bytesPerRow, std::move(text)});
    return true;
}

std::uint64_t MemoryWriter::knownPicture(const unsigned char* data) const {
    for (const KnownBuffer& known : m_known) {
        if (known.data == data) {
            return known.picture;
        }
    }
    return 0;
}

void MemoryWriter::remember(const unsigned char* data, std::uint64_t picture) {
    KnownBuffer* slot = &m_known[0];
    for (KnownBuffer& known : m_known) {
        if (known.data == data) {
            slot = &known;
            break;
        }
        // Else an empty one, else the one that holds the oldest picture.
        if (known.picture < slot->picture) {
            slot = &known;
        }
    }
    *slot = KnownBuffer{data, picture};
}

void MemoryWriter::forget(const unsigned char* data) {
    for (KnownBuffer& known : m_known) {
        if (known.data == data) {
            known = KnownBuffer{};
        }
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

TileChangeTracker::TileChangeTracker(IMxPEGTileReceiver* receiver, MemoryWriter* writer)
    : m_receiver(receiver), m_writer(writer) {}

TileChangeTracker::~TileChangeTracker() = default;

void TileChangeTracker::beginFrame(const mxmFrameInfo& info) {
    m_receiver->beginFrame(info);
}

void TileChangeTracker::resolutionChanged(int width, int height) {
    m_receiver->resolutionChanged(width, height);
    m_writer->tilesResized(width, height);
}

void TileChangeTracker::endFrame() {
    m_receiver->endFrame();
}

void TileChangeTracker::provideTileBuffer(int column, int row, unsigned char*& pixels,
                                          int& rowStep) {
    m_writer->tileChanged(column, row);
    m_receiver->provideTileBuffer(column, row, pixels, rowStep);
}

void TileChangeTracker::tileDone() {
    m_receiver->tileDone();
}

int TileChangeTracker::framesCompleted() {
    return m_receiver->framesCompleted();
}

unsigned char* TileChangeTracker::provideAudioBuffer(const mxmAudioBlockInfo& info,
                                                     const unsigned char* data) {
    return m_receiver->provideAudioBuffer(info, data);
}

void TileChangeTracker::audioBlockDone() {
    m_receiver->audioBlockDone();
}

bool TileChangeTracker::errorState() {
    return m_receiver->errorState();
}

void TileChangeTracker::setErrorState() {
    m_receiver->setErrorState();
}

} // namespace mx
