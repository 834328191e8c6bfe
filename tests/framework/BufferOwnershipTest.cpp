// Picture buffers that are mappings must be unmapped on every path that
// drops them, never given to delete[] (which AddressSanitizer reports as a
// free of memory that malloc never gave): when the queue node for one cannot
// be allocated, when a queue is destroyed with them, when they are dropped
// from it or taken out as plain pointers.
#include <mxpeg/MemoryWriter.h>
#include <mxpeg/SegmentPool.h>
#include <mxpeg/StreamMemory.h>

#include <support/CountingAllocator.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// Whether the page at `data` is still mapped (mincore fails with ENOMEM for
// an address without a mapping). Only this thread maps here, so an address
// unmapped stays unmapped while the test looks.
bool isMapped(const unsigned char* data) {
    unsigned char resident = 0;
    const long page = ::sysconf(_SC_PAGESIZE);
    auto* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(data) &
                                          ~static_cast<std::uintptr_t>(page - 1));
    if (::mincore(start, static_cast<std::size_t>(page), &resident) == 0) {
        return true;
    }
    EXPECT_EQ(errno, ENOMEM);
    return false;
}

// The failing allocation armed for one call, disarmed however it ends.
struct FailNextAllocation {
    FailNextAllocation() { haldentest::g_failingAllocation.store(1); }
    ~FailNextAllocation() { haldentest::g_failingAllocation.store(0); }
    bool fired() const { return haldentest::g_failingAllocation.load() == 0; }
};

// The stream memory's own queue of owned chunks, as the memory writer uses it.
class OwnedQueue : public mx::StreamMemory {
public:
    OwnedQueue() {
        setQueueMode(true);
        setNonBlockingTake(true, 1);
    }
    using StreamMemory::dropOldestChunksBeyondBytes;
    void queue(mx::PictureBuffer&& bytes, std::uint64_t size) {
        queueOwnedChunk(std::move(bytes), size, ChunkTag{});
    }
};

constexpr std::uint64_t kBytes = 2 * 4096 + 17;

std::vector<unsigned char> bytesOf(unsigned char seed, std::uint64_t count) {
    std::vector<unsigned char> bytes(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<unsigned char>(seed + i * 13 + i / 251);
    }
    return bytes;
}

TEST(BufferOwnershipTest, MappedChunksAreUnmappedOnEveryPathThatDropsThem) {
    enum class Path { NodeFails, QueueDestroyed, DroppedBeyondBytes, TakenAsPlainPointer };
    for (const Path path : {Path::NodeFails, Path::QueueDestroyed, Path::DroppedBeyondBytes,
                            Path::TakenAsPlainPointer}) {
        SCOPED_TRACE(static_cast<int>(path));
        const std::size_t before = mx::BufferRelease::liveMappings();
        mx::SegmentPool pool(mx::SegmentPool::kMaxSpares);
        pool.setMapped(true);
        mx::PictureBuffer mapped = pool.make(kBytes);
        ASSERT_TRUE(mapped);
        const unsigned char* const address = mapped.get();
        std::memset(mapped.get(), 0x5a, kBytes);
        ASSERT_TRUE(isMapped(address));
        ASSERT_EQ(mx::BufferRelease::liveMappings(), before + 1);
        {
            auto queue = std::make_unique<OwnedQueue>();
            switch (path) {
            case Path::NodeFails: {
                FailNextAllocation failing;
                EXPECT_THROW(queue->queue(std::move(mapped), kBytes), std::bad_alloc);
                EXPECT_TRUE(failing.fired());
                // Not taken over: still the caller's, and still mapped.
                ASSERT_TRUE(mapped);
                EXPECT_TRUE(isMapped(address));
                mapped.reset();
                break;
            }
            case Path::QueueDestroyed: {
                // Behind a heap chunk, which is freed with delete[] beside it.
                queue->appendMemoryChunk(bytesOf(1, 100).data(), 100);
                queue->queue(std::move(mapped), kBytes);
                queue->queue(mx::PictureBuffer(new unsigned char[64]), 64);
                queue.reset();
                break;
            }
            case Path::DroppedBeyondBytes:
                queue->queue(std::move(mapped), kBytes);
                queue->queue(mx::PictureBuffer(new unsigned char[64]), 64);
                EXPECT_EQ(queue->dropOldestChunksBeyondBytes(64), 1u);
                break;
            case Path::TakenAsPlainPointer: {
                queue->queue(std::move(mapped), kBytes);
                unsigned char* data = nullptr;
                std::uint64_t size = 0;
                ASSERT_FALSE(queue->takeMemoryChunk(data, size));
                ASSERT_EQ(data, address);
                EXPECT_EQ(size, kBytes);
                EXPECT_EQ(data[kBytes - 1], 0x5a);
                mx::releaseBuffer(data);
                break;
            }
            }
        }
        EXPECT_FALSE(mapped);
        EXPECT_FALSE(isMapped(address));
        EXPECT_EQ(mx::BufferRelease::liveMappings(), before);
    }
}

// The writer's picture of a mapped pool, completed when its queue node
// cannot be allocated: the exception reaches the writer's caller, the
// picture is lost, its buffer goes back to the pool (counted as it exists),
// and the next picture is queued whole and right.
TEST(BufferOwnershipTest, WritersPictureWhoseQueueNodeFailsGoesBackToThePool) {
    constexpr int kWidth = 40; // three tiles wide, the last one partly
    constexpr int kHeight = 20;
    constexpr int kStride = 3 * kWidth;
    constexpr std::uint64_t kPicture = static_cast<std::uint64_t>(kStride) * kHeight;
    const std::size_t before = mx::BufferRelease::liveMappings();
    const unsigned char* address = nullptr;
    {
        auto pool = std::make_shared<mx::SegmentPool>(mx::SegmentPool::kMaxSpares);
        pool->setMapped(true);
        auto writer = std::make_unique<mx::MemoryWriter>();
        writer->setQueueMode(true);
        writer->setNonBlockingTake(true, 1);
        writer->setKeptSegments(0);
        writer->useSegmentPool(pool);
        writer->tilesResized(kWidth, kHeight);
        const auto write = [&](unsigned char seed) {
            const std::vector<unsigned char> picture = bytesOf(seed, kPicture);
            for (int column = 0; column < 3; ++column) {
                writer->tileChanged(column, 0);
                writer->tileChanged(column, 1);
            }
            for (int row = 0; row < kHeight; ++row) {
                writer->receiveBytes(picture.data() + row * kStride, kStride);
            }
            return picture;
        };
        write(1);
        EXPECT_EQ(mx::BufferRelease::liveMappings(), before + 1);
        {
            FailNextAllocation failing;
            EXPECT_THROW(writer->segmentComplete(kWidth, kHeight, kStride), std::bad_alloc);
            EXPECT_TRUE(failing.fired());
        }
        EXPECT_EQ(pool->spares(), 1u);
        EXPECT_EQ(pool->buffers(), 1u);
        EXPECT_EQ(mx::BufferRelease::liveMappings(), before + 1);
        unsigned char* data = nullptr;
        std::uint64_t size = 0;
        std::uint32_t width = 0, height = 0, bytesPerRow = 0;
        EXPECT_TRUE(writer->fetchSegment(data, size, width, height, bytesPerRow));

        const std::vector<unsigned char> second = write(2);
        writer->segmentComplete(kWidth, kHeight, kStride);
        ASSERT_FALSE(writer->fetchSegment(data, size, width, height, bytesPerRow));
        address = data;
        ASSERT_EQ(size, kPicture);
        EXPECT_EQ(std::memcmp(data, second.data(), kPicture), 0);
        EXPECT_EQ(pool->buffers(), 1u); // the same buffer again
        EXPECT_TRUE(isMapped(address));
        // A third picture stays queued when the writer and its pool go.
        write(3);
        writer->segmentComplete(kWidth, kHeight, kStride);
        EXPECT_EQ(pool->buffers(), 2u);
        writer->recycleSegment(data, size);
        writer.reset();
    }
    EXPECT_FALSE(isMapped(address));
    EXPECT_EQ(mx::BufferRelease::liveMappings(), before);
}

} // namespace
