#include <mxm/mxmException.h>
#include <mxpeg/MemoryWriter.h>

#include "StreamTestSupport.h"

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using streamtest::pattern;

struct Segment {
    std::unique_ptr<unsigned char[]> data;
    std::uint64_t size = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bytesPerRow = 0;
    bool none = true;
};

Segment fetch(mx::IMemoryWriter& writer) {
    Segment s;
    unsigned char* data = nullptr;
    s.none = writer.fetchSegment(data, s.size, s.width, s.height, s.bytesPerRow);
    s.data.reset(data);
    return s;
}

// Writes a picture as the raw frame dumper does: one receiveBytes per row,
// then segmentComplete. Pixel bytes follow the test pattern from `offset`.
void writePicture(mx::ISegmentedStreamReceiver& writer, int width, int height,
                  std::uint64_t offset) {
    const int stride = 3 * width;
    const auto bytes =
        pattern(offset, static_cast<std::uint64_t>(stride) * static_cast<std::uint64_t>(height));
    for (int row = 0; row < height; ++row) {
        writer.receiveBytes(bytes.data() +
                                static_cast<std::size_t>(row) * static_cast<std::size_t>(stride),
                            stride);
    }
    writer.segmentComplete(width, height, stride);
}

// The writer in queue mode, fetching never waits, keeping its default
// count of segments.
std::unique_ptr<mx::MemoryWriter> queueWriter() {
    auto writer = std::make_unique<mx::MemoryWriter>();
    writer->setQueueMode(true);
    writer->setNonBlockingTake(true, 1);
    return writer;
}

// The writer as capture start configures it: as above, keeping every segment.
std::unique_ptr<mx::MemoryWriter> pipelineWriter() {
    auto writer = queueWriter();
    writer->setKeptSegments(0);
    return writer;
}

TEST(MemoryWriterTest, PictureWrittenRowByRowIsFetchedWhole) {
    auto writer = pipelineWriter();
    writePicture(*writer, 640, 480, 0);
    Segment s = fetch(*writer);
    ASSERT_FALSE(s.none);
    ASSERT_EQ(s.size, 921600u);
    EXPECT_EQ(s.width, 640u);
    EXPECT_EQ(s.height, 480u);
    EXPECT_EQ(s.bytesPerRow, 1920u);
    const auto expected = pattern(0, 921600);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), s.data.get()));

    EXPECT_TRUE(fetch(*writer).none);
    unsigned char* block = nullptr;
    std::uint64_t size = 0;
    writer->getMemory(block, size);
    EXPECT_EQ(block, nullptr) << "closing the segment freed the accumulating block";
}

// By default the writer keeps the three newest segments for a consumer that
// falls behind: the oldest goes first, each kept one with the values it was
// closed with, and the dropped one's buffer is a spare for the next segment.
TEST(MemoryWriterTest, KeepsTheThreeNewestSegments) {
    auto writer = queueWriter();
    EXPECT_EQ(writer->keptSegments(), mx::MemoryWriter::kKeptSegments);
    EXPECT_EQ(mx::MemoryWriter::kKeptSegments, 3u);
    std::shared_ptr<mx::SegmentPool> pool = writer->segmentPool();
    // Four resolutions: each segment must keep the values it was closed with.
    const int sizes[4][2] = {{16, 16}, {32, 8}, {8, 40}, {48, 16}};
    for (int i = 0; i < 4; ++i) {
        writePicture(*writer, sizes[i][0], sizes[i][1], static_cast<std::uint64_t>(1000 * i));
    }
    EXPECT_EQ(writer->segmentsDropped(), 1u);
    EXPECT_EQ(pool->spares(), 1u) << "the dropped segment's buffer went back to the pool";
    for (int i = 1; i < 4; ++i) {
        Segment s = fetch(*writer);
        ASSERT_FALSE(s.none) << "segment " << i;
        EXPECT_EQ(s.width, static_cast<std::uint32_t>(sizes[i][0]));
        EXPECT_EQ(s.height, static_cast<std::uint32_t>(sizes[i][1]));
        EXPECT_EQ(s.bytesPerRow, static_cast<std::uint32_t>(3 * sizes[i][0]));
        ASSERT_EQ(s.size, static_cast<std::uint64_t>(3 * sizes[i][0] * sizes[i][1]));
        EXPECT_EQ(s.data[0], streamtest::patternByte(static_cast<std::uint64_t>(1000 * i)));
    }
    Segment empty = fetch(*writer);
    EXPECT_TRUE(empty.none);
    EXPECT_EQ(empty.data, nullptr);
    EXPECT_EQ(empty.size, 0u);

    // The spare is written next; a long run keeps three, the newest.
    for (int i = 0; i < 10; ++i) {
        writePicture(*writer, 16, 16, static_cast<std::uint64_t>(100 * i));
    }
    EXPECT_EQ(writer->segmentsDropped(), 8u);
    for (int i = 7; i < 10; ++i) {
        Segment s = fetch(*writer);
        ASSERT_FALSE(s.none) << "segment " << i;
        ASSERT_EQ(s.size, 768u);
        EXPECT_EQ(s.data[0], streamtest::patternByte(static_cast<std::uint64_t>(100 * i)));
    }
    EXPECT_TRUE(fetch(*writer).none);
}

// Pictures a decoding thread has not fetched yet are all kept, each with
// its own values and text, oldest first: a writer that dropped any would
// lose pictures of frames that arrived whole.
TEST(MemoryWriterTest, KeepsEverySegmentWithItsValuesAndText) {
    auto writer = pipelineWriter();
    // Resolutions and texts that change: each segment keeps its own.
    const int sizes[6][2] = {{16, 16}, {32, 8}, {8, 40}, {48, 16}, {2, 2}, {64, 4}};
    const char* texts[6] = {"frame=1\n", "", "frame=3\n", "a\nb\n", "", "frame=6\n"};
    for (int i = 0; i < 6; ++i) {
        if (*texts[i] != '\0') {
            writer->setSegmentText(texts[i]);
        }
        writePicture(*writer, sizes[i][0], sizes[i][1], static_cast<std::uint64_t>(1000 * i));
    }
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        mx::IMemoryWriter::Segment s;
        ASSERT_FALSE(writer->fetchSegment(s));
        const std::unique_ptr<unsigned char[]> owned(s.data);
        EXPECT_EQ(s.width, static_cast<std::uint32_t>(sizes[i][0]));
        EXPECT_EQ(s.height, static_cast<std::uint32_t>(sizes[i][1]));
        EXPECT_EQ(s.bytesPerRow, static_cast<std::uint32_t>(3 * sizes[i][0]));
        EXPECT_EQ(s.text, texts[i]);
        ASSERT_EQ(s.size, static_cast<std::uint64_t>(3 * sizes[i][0] * sizes[i][1]));
        EXPECT_EQ(s.data[0], streamtest::patternByte(static_cast<std::uint64_t>(1000 * i)));
    }
    Segment empty = fetch(*writer);
    EXPECT_TRUE(empty.none);
    EXPECT_EQ(empty.data, nullptr);
    EXPECT_EQ(empty.size, 0u);
    EXPECT_EQ(writer->segmentsDropped(), 0u);
}

TEST(MemoryWriterTest, EmptySegmentQueuesNothing) {
    auto writer = pipelineWriter();
    writer->segmentComplete(640, 480, 1920);
    EXPECT_TRUE(fetch(*writer).none);

    writePicture(*writer, 2, 2, 0);
    writer->segmentComplete(9, 9, 27); // nothing received since the last end
    writer->receiveBytes(nullptr, 5);
    writer->segmentComplete(9, 9, 27);
    Segment s = fetch(*writer);
    ASSERT_FALSE(s.none);
    EXPECT_EQ(s.width, 2u);
    EXPECT_TRUE(fetch(*writer).none);
}

TEST(MemoryWriterTest, ReportsNoErrorsAndReadsNothing) {
    mx::MemoryWriter writer;
    EXPECT_FALSE(writer.errorState()) << "even with nothing written";
    writer.setErrorState();
    EXPECT_FALSE(writer.errorState());
    EXPECT_TRUE(writer.activate());
    unsigned char buffer[16];
    writer.setQueueMode(true);
    EXPECT_EQ(writer.readBytes(buffer, 16), 0);

    // A marker appended through the memory interface is no segment.
    writer.setNonBlockingTake(true, 1);
    writer.appendMemoryChunk(nullptr, 0);
    EXPECT_TRUE(fetch(writer).none);
}

TEST(MemoryWriterTest, ShutDownFreesQueuedButNotFetchedSegments) {
    auto writer = pipelineWriter();
    writePicture(*writer, 4, 4, 0);
    writePicture(*writer, 4, 4, 100);
    Segment fetched = fetch(*writer);
    writer->receiveBytes(pattern(0, 10).data(), 10);
    writer->shutDown();
    EXPECT_TRUE(fetch(*writer).none);
    unsigned char* block = nullptr;
    std::uint64_t size = 0;
    writer->getMemory(block, size);
    EXPECT_EQ(block, nullptr);
    writer.reset();
    ASSERT_FALSE(fetched.none);
    EXPECT_EQ(fetched.data[47], streamtest::patternByte(47)) << "the caller's segment is intact";
}

// Writer and fetcher on different threads, the fetcher blocking. Segments
// may be dropped when the fetcher falls behind, but every fetched one is
// whole and carries its own values, they come oldest first, and the newest is
// never lost. Segment k holds 8 + k % 50 bytes: its number in the first four,
// then pattern bytes; it is closed with the values (k, k + 1, k + 2).
void writerAndBlockingFetcher(bool recycle) {
    constexpr int kSegments = 2000;
    mx::MemoryWriter writer;
    writer.setQueueMode(true);
    auto segmentBytes = [](int k) {
        auto bytes = pattern(static_cast<std::uint64_t>(k), static_cast<std::uint64_t>(8 + k % 50));
        for (int b = 0; b < 4; ++b) {
            bytes[static_cast<std::size_t>(b)] = static_cast<unsigned char>(k >> (8 * b));
        }
        return bytes;
    };

    std::thread producer([&] {
        for (int k = 0; k < kSegments; ++k) {
            const auto bytes = segmentBytes(k);
            // Two writes per segment: the block grows while the fetcher runs.
            writer.receiveBytes(bytes.data(), 3);
            writer.receiveBytes(bytes.data() + 3, static_cast<int>(bytes.size() - 3));
            writer.segmentComplete(k, k + 1, k + 2);
        }
    });

    int last = -1;
    int fetched = 0;
    int bad = 0;
    streamtest::runOnThreadExpectingCompletion(
        [&] {
            while (last < kSegments - 1) {
                Segment s = fetch(writer);
                if (s.none || s.size < 4) {
                    ++bad;
                    break;
                }
                int k = 0;
                for (int b = 0; b < 4; ++b) {
                    k |= s.data[static_cast<std::size_t>(b)] << (8 * b);
                }
                const auto expected = segmentBytes(k);
                if (k <= last || k >= kSegments || s.width != static_cast<std::uint32_t>(k) ||
                    s.height != static_cast<std::uint32_t>(k + 1) ||
                    s.bytesPerRow != static_cast<std::uint32_t>(k + 2) ||
                    s.size != expected.size() ||
                    !std::equal(expected.begin(), expected.end(), s.data.get())) {
                    ++bad;
                    break;
                }
                last = k;
                ++fetched;
                if (recycle) {
                    writer.recycleSegment(s.data.release(), s.size);
                }
            }
        },
        [&] { writer.appendMemoryChunk(nullptr, 0); });
    producer.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(last, kSegments - 1) << "the newest segment is never dropped";
    EXPECT_GE(fetched, 1);
}

TEST(MemoryWriterTest, WriterAndBlockingFetcherThreads) {
    writerAndBlockingFetcher(false);
}

// The same with every fetched segment given back while the writer writes:
// a buffer handed to the fetcher while the writer still writes into it (or
// to two owners) shows as wrong bytes here and as a race or a double free
// under the sanitizers.
TEST(MemoryWriterTest, WriterAndBlockingFetcherThreadsRecycling) {
    writerAndBlockingFetcher(true);
}

// Given-back buffers are written again, never while someone holds them, and
// a buffer given back twice is refused.
TEST(MemoryWriterTest, RecycledBuffersAreReusedAndNeverShared) {
    auto writer = pipelineWriter();
    for (int i = 0; i < 3; ++i) {
        writePicture(*writer, 64, 48, static_cast<std::uint64_t>(100 * i));
    }
    Segment held[3];
    for (Segment& s : held) {
        s = fetch(*writer);
        ASSERT_FALSE(s.none);
    }
    EXPECT_NE(held[0].data.get(), held[1].data.get());
    EXPECT_NE(held[1].data.get(), held[2].data.get());
    EXPECT_NE(held[0].data.get(), held[2].data.get());

    unsigned char* const given = held[0].data.get();
    writer->recycleSegment(held[0].data.release(), held[0].size);
    writePicture(*writer, 64, 48, 300);
    writePicture(*writer, 64, 48, 400); // no spare left: a buffer of its own
    Segment fourth = fetch(*writer);
    Segment fifth = fetch(*writer);
    ASSERT_FALSE(fourth.none);
    ASSERT_FALSE(fifth.none);
    EXPECT_EQ(fourth.data.get(), given) << "the buffer given back is written again";
    const std::uint64_t size = 3 * 64 * 48;
    for (const auto& [segment, offset] :
         {std::pair{&fourth, 300}, {&fifth, 400}, {&held[1], 100}, {&held[2], 200}}) {
        const auto expected = pattern(static_cast<std::uint64_t>(offset), size);
        ASSERT_EQ(segment->size, size);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), segment->data.get()))
            << "picture at offset " << offset;
    }
    EXPECT_TRUE(fetch(*writer).none);

    // The pool outlives the writer for consumers that give back later.
    std::shared_ptr<mx::SegmentPool> pool = writer->segmentPool();
    unsigned char* const twice = fourth.data.get();
    writer->recycleSegment(fourth.data.release(), size);
    EXPECT_THROW(writer->recycleSegment(twice, size), mxmTerminalException);
    writer.reset();
    pool->give(fifth.data.release(), size);
    EXPECT_EQ(pool->spares(), 2u);
}

// The pool's budget counts the buffers it made that are not lent out (to a
// host's images): one that comes back beyond the budget is freed, not kept,
// so that what a burst needed does not stay. The same for the pool's own
// mappings, which must be unmapped, and for a buffer from elsewhere, freed
// with delete[] by either kind of pool.
TEST(SegmentPoolTest, BuffersBeyondTheBudgetAreFreedWhenTheyComeBack) {
    constexpr std::uint64_t kBytes = 3 * 4096 + 100; // not a whole number of pages
    for (const bool mapped : {false, true}) {
        SCOPED_TRACE(mapped ? "mapped" : "C heap");
        auto pool = std::make_shared<mx::SegmentPool>(mx::SegmentPool::kMaxSpares);
        pool->setBudget(3);
        pool->setMapped(mapped);
        std::vector<unsigned char*> made;
        for (int i = 0; i < 6; ++i) {
            mx::PictureBuffer buffer = pool->make(kBytes);
            std::memset(buffer.get(), i, kBytes); // every byte is writable
            made.push_back(buffer.release());
        }
        EXPECT_EQ(pool->buffers(), 6u);
        EXPECT_EQ(pool->madeInAll(), 6u);
        // Two go to a host; the four others come back while the budget's
        // three are still counted as in use: the first is freed.
        pool->lend();
        pool->lend();
        for (int i = 0; i < 4; ++i)
            pool->give(made[static_cast<std::size_t>(i)], kBytes);
        EXPECT_EQ(pool->spares(), 3u);
        EXPECT_EQ(pool->buffers(), 5u);
        // The host's come back beyond the budget: freed.
        pool->giveLent(made[4], kBytes);
        pool->giveLent(made[5], kBytes);
        EXPECT_EQ(pool->lent(), 0u);
        EXPECT_EQ(pool->spares(), 3u);
        EXPECT_EQ(pool->buffers(), 3u);
        // A spare is still whole; one discarded is freed.
        std::uint64_t capacity = 0;
        mx::PictureBuffer spare = pool->take(capacity);
        ASSERT_TRUE(spare);
        EXPECT_EQ(capacity, kBytes);
        EXPECT_EQ(spare[kBytes - 1], spare[0]);
        pool->discard(std::move(spare));
        EXPECT_EQ(pool->buffers(), 2u);
        EXPECT_EQ(pool->madeInAll(), 6u);
        // A buffer the pool did not make is kept and freed as it was made.
        pool->give(new unsigned char[100], 100);
        EXPECT_EQ(pool->spares(), 3u);
    }
}

} // namespace
