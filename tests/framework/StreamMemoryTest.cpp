#include <mxpeg/StreamMemory.h>

#include "StreamTestSupport.h"

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using streamtest::pattern;
using streamtest::runOnThreadExpectingCompletion;

// Gives tests the block's capacity, which getMemory does not report.
class ProbedStreamMemory : public mx::StreamMemory {
public:
    using mx::StreamMemory::blockSize;
};

// One step of a single-threaded read script. Every script keeps a chunk (or
// the end-of-stream marker) queued whenever a read has to take one, so
// blocking takes never wait.
struct Step {
    enum Kind { Append, AppendEnd, Read, Active, QueueEmpty } kind;
    std::uint64_t count = 0;  // Append: bytes; Read: maxBytes
    std::uint64_t expect = 0; // Read: bytes returned; Active: 0 or 1
    std::uint64_t offset = 0; // Read: stream offset of the first byte returned
};

Step append(std::uint64_t n) {
    return {Step::Append, n, 0, 0};
}
Step appendEnd() {
    return {Step::AppendEnd};
}
Step read(std::uint64_t max, std::uint64_t got, std::uint64_t at) {
    return {Step::Read, max, got, at};
}
Step active(bool on) {
    return {Step::Active, 0, on ? 1u : 0u, 0};
}
Step queueEmpty() {
    return {Step::QueueEmpty};
}

struct ScriptCase {
    const char* name;
    int nonBlockingLevel;
    std::vector<Step> steps;
};

void PrintTo(const ScriptCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadScriptTest : public testing::TestWithParam<ScriptCase> {};

TEST_P(ReadScriptTest, ReadsMergeAtMostOneChunkPerCall) {
    const ScriptCase& c = GetParam();
    mx::StreamMemory source;
    source.setQueueMode(true);
    source.setNonBlockingTake(true, c.nonBlockingLevel);

    std::uint64_t appended = 0; // stream offset of the next appended byte
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        switch (s.kind) {
        case Step::Append: {
            const auto bytes = pattern(appended, s.count);
            source.appendMemoryChunk(bytes.data(), s.count);
            appended += s.count;
            break;
        }
        case Step::AppendEnd:
            source.appendMemoryChunk(nullptr, 0);
            break;
        case Step::Read: {
            std::vector<unsigned char> buffer(s.count + 16, 0xEE);
            const int got = source.readBytes(buffer.data(), static_cast<int>(s.count));
            ASSERT_EQ(static_cast<std::uint64_t>(got), s.expect);
            const auto expected = pattern(s.offset, s.expect);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
            EXPECT_EQ(buffer[s.count], 0xEE) << "wrote beyond maxBytes";
            break;
        }
        case Step::Active:
            EXPECT_EQ(source.isStreamActive(), s.expect == 1);
            break;
        case Step::QueueEmpty: {
            source.setNonBlockingTake(true, 1);
            unsigned char* data = nullptr;
            std::uint64_t size = 0;
            EXPECT_TRUE(source.takeMemoryChunk(data, size));
            source.setNonBlockingTake(true, c.nonBlockingLevel);
            break;
        }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, ReadScriptTest,
    testing::Values(
        // 3000 + 5000 bytes in 2048-byte reads: the first read takes the first
        // chunk, the second merges the second chunk behind 952 unread bytes,
        // the third takes nothing; the fourth finds 1856 unread and nothing
        // queued and returns them at once, without waiting (a blocking read
        // here would stall it for ever).
        ScriptCase{"ThreeThousandThenFiveThousand",
                   0,
                   {active(false), append(3000), append(5000), read(2048, 2048, 0), active(true),
                    read(2048, 2048, 2048), read(2048, 2048, 4096), queueEmpty(),
                    read(2048, 1856, 6144), appendEnd(), read(2048, 0, 0), active(false)}},
        // Exactly maxBytes unread: one more chunk is taken before reading.
        ScriptCase{"ExactlyMaxBytesLeftTakesAnotherChunk",
                   0,
                   {append(4096), append(10), read(2048, 2048, 0), read(2048, 2048, 2048),
                    queueEmpty(), appendEnd(), read(2048, 10, 4096), read(2048, 0, 0)}},
        // The end-of-stream marker behind unread bytes: they are still read,
        // then the stream ends.
        ScriptCase{"EndMarkerComesAfterTheUnreadRest",
                   0,
                   {append(2148), read(2048, 2048, 0), appendEnd(), read(2048, 100, 2048),
                    read(2048, 0, 0), active(false), append(7), read(2048, 7, 2148), active(true)}},
        ScriptCase{"ShortMergedBlockGivesShortRead",
                   0,
                   {append(10), append(10), read(100, 10, 0), read(100, 10, 10), appendEnd(),
                    read(100, 0, 0)}},
        ScriptCase{"NoRoomReadsNothingAndTakesNothing",
                   0,
                   {append(5), read(0, 0, 0), active(false), read(5, 5, 0)}},
        // Non-blocking: an empty queue must not cost the unread bytes.
        ScriptCase{"NonBlockingEmptyQueueKeepsUnreadBytes",
                   1,
                   {read(2048, 0, 0), active(false), append(3000), read(2048, 2048, 0),
                    read(2048, 952, 2048), read(2048, 0, 0), active(true), append(5),
                    read(2048, 5, 3000), appendEnd(), read(2048, 0, 0), active(false)}}),
    [](const testing::TestParamInfo<ScriptCase>& info) { return info.param.name; });

TEST(StreamMemoryTest, SetMemoryBlockIsReadWithoutQueue) {
    mx::StreamMemory source;
    const auto bytes = pattern(0, 5000);
    auto* block = new unsigned char[bytes.size()];
    std::copy(bytes.begin(), bytes.end(), block);
    source.setMemory(block, bytes.size());
    source.appendMemoryChunk(bytes.data(), 100); // ignored outside queue mode

    std::vector<unsigned char> all;
    unsigned char buffer[2048];
    for (int got; (got = source.readBytes(buffer, 2048)) > 0;) {
        all.insert(all.end(), buffer, buffer + got);
    }
    EXPECT_EQ(all, bytes);
    EXPECT_TRUE(source.isStreamActive());

    unsigned char* shown = nullptr;
    std::uint64_t size = 0;
    source.getMemory(shown, size);
    EXPECT_EQ(shown, block);
    EXPECT_EQ(size, 5000u);

    // Handing the current block back rewinds it and must not free it.
    source.setMemory(shown, 100);
    ASSERT_EQ(source.readBytes(buffer, 2048), 100);
    EXPECT_TRUE(std::equal(buffer, buffer + 100, bytes.begin()));

    // A new block replaces (and frees) the old one.
    source.setMemory(new unsigned char[3]{1, 2, 3}, 3);
    EXPECT_EQ(source.readBytes(buffer, 2048), 3);
    EXPECT_EQ(buffer[2], 3);
}

TEST(StreamMemoryTest, ChunksAreCopiedAndHandedOver) {
    mx::StreamMemory source;
    source.setNonBlockingTake(false, 1);
    unsigned char* data = reinterpret_cast<unsigned char*>(1);
    std::uint64_t size = 99;
    EXPECT_TRUE(source.takeMemoryChunk(data, size)) << "empty queue";
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);

    auto bytes = pattern(0, 300);
    source.appendMemoryChunk(bytes.data(), bytes.size());
    bytes[0] ^= 0xFF; // the queued copy must not see this
    const unsigned char one = 1;
    source.appendMemoryChunk(&one, 0); // a size of 0 is the end-of-stream marker
    source.appendMemoryChunk(nullptr, 0);

    ASSERT_FALSE(source.takeMemoryChunk(data, size));
    std::unique_ptr<unsigned char[]> owned(data);
    ASSERT_EQ(size, 300u);
    EXPECT_TRUE(std::equal(owned.get(), owned.get() + 300, pattern(0, 300).begin()));
    for (int marker = 0; marker < 2; ++marker) {
        size = 5;
        EXPECT_FALSE(source.takeMemoryChunk(data, size));
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(size, 0u);
    }
    EXPECT_TRUE(source.takeMemoryChunk(data, size));
}

TEST(StreamMemoryTest, ShutDownEmptiesQueueOnlyInQueueMode) {
    const auto bytes = pattern(0, 64);
    unsigned char* data = nullptr;
    std::uint64_t size = 0;

    mx::StreamMemory plain;
    plain.setNonBlockingTake(true, 1);
    plain.setMemory(new unsigned char[8], 8);
    plain.appendMemoryChunk(bytes.data(), 64);
    plain.shutDown();
    EXPECT_FALSE(plain.isStreamActive());
    plain.getMemory(data, size);
    EXPECT_EQ(data, nullptr);
    ASSERT_FALSE(plain.takeMemoryChunk(data, size)) << "outside queue mode chunks stay";
    delete[] data;

    mx::StreamMemory queued;
    queued.setNonBlockingTake(true, 1);
    queued.setQueueMode(true);
    queued.appendMemoryChunk(bytes.data(), 64);
    unsigned char buffer[16];
    EXPECT_EQ(queued.readBytes(buffer, 16), 16);
    queued.appendMemoryChunk(bytes.data(), 64);
    queued.appendMemoryChunk(nullptr, 0);
    queued.shutDown();
    EXPECT_FALSE(queued.isStreamActive());
    EXPECT_TRUE(queued.takeMemoryChunk(data, size)) << "queue emptied";

    // Destruction frees whatever is still queued (checked by the leak checker).
    mx::StreamMemory abandoned;
    abandoned.appendMemoryChunk(bytes.data(), 64);
    abandoned.appendMemoryChunk(nullptr, 0);
}

TEST(StreamMemoryTest, AccumulatingModeGrowsGeometrically) {
    ProbedStreamMemory sink;
    const auto bytes = pattern(0, 1000);
    unsigned char* block = nullptr;
    std::uint64_t size = 99;

    sink.receiveBytes(bytes.data(), 10);
    sink.getMemory(block, size);
    EXPECT_EQ(block, nullptr) << "reading mode ignores received bytes";
    EXPECT_FALSE(sink.errorState());

    sink.setAccumulatingMode(true);
    EXPECT_TRUE(sink.errorState()) << "nothing written yet";
    sink.receiveBytes(bytes.data(), 0);
    EXPECT_TRUE(sink.errorState()) << "an empty write writes nothing";

    sink.receiveBytes(bytes.data(), 10);
    EXPECT_EQ(sink.blockSize(), 20u);
    EXPECT_FALSE(sink.errorState());
    sink.receiveBytes(bytes.data() + 10, 15);
    EXPECT_EQ(sink.blockSize(), 70u) << "twice 20 + 15";
    sink.receiveBytes(bytes.data() + 25, 45);
    EXPECT_EQ(sink.blockSize(), 70u) << "70 bytes fit exactly";
    sink.receiveBytes(bytes.data() + 70, 1);
    EXPECT_EQ(sink.blockSize(), 142u) << "twice 70 + 1";

    sink.getMemory(block, size);
    ASSERT_EQ(size, 71u);
    EXPECT_TRUE(std::equal(block, block + 71, bytes.begin()));

    unsigned char buffer[8];
    sink.setQueueMode(true);
    EXPECT_EQ(sink.readBytes(buffer, 8), 0) << "accumulating mode reads nothing";

    sink.setAccumulatingMode(false);
    sink.getMemory(block, size);
    EXPECT_EQ(block, nullptr) << "switching off frees the block";
    EXPECT_EQ(size, 0u);
}

TEST(StreamMemoryTest, BlockedReaderIsReleasedOnlyByAnAppend) {
    mx::StreamMemory source;
    source.setQueueMode(true);
    const auto first = pattern(0, 8000);
    source.appendMemoryChunk(first.data(), 3000);
    source.appendMemoryChunk(first.data() + 3000, 5000);

    std::atomic<int> phase{0};
    std::vector<int> results;
    std::vector<unsigned char> lastRead;
    std::thread reader([&] {
        unsigned char buffer[2048];
        for (int i = 0; i < 4; ++i) { // the fourth returns the 1856 unread bytes
            results.push_back(source.readBytes(buffer, 2048));
        }
        phase = 1;
        results.push_back(source.readBytes(buffer, 2048)); // nothing unread: waits for a chunk
        phase = 2;
        const int got = source.readBytes(buffer, 2048); // waits again after the marker
        lastRead.assign(buffer, buffer + std::max(got, 0));
        phase = 3;
    });
    while (phase.load() < 1) {
        std::this_thread::yield();
    }
    // A correct source keeps the reader waiting, so these checks cannot fail
    // spuriously; they catch a read that returns without an append.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(phase.load(), 1) << "the fourth read must wait";
    source.appendMemoryChunk(nullptr, 0);
    while (phase.load() < 2) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(phase.load(), 2) << "a read after the marker waits for the next chunk";
    const auto later = pattern(8000, 7);
    source.appendMemoryChunk(later.data(), 7);
    reader.join();

    EXPECT_EQ(results, (std::vector<int>{2048, 2048, 2048, 1856, 0}))
        << "the marker releases the reader once with 0, after every byte";
    EXPECT_EQ(lastRead, later);
}

// Chunks queued while takes were non-blocking are still there when takes
// become blocking: a taker must find them instead of waiting for a signal
// that was never given.
TEST(StreamMemoryTest, BlockingTakeFindsChunksQueuedWhileNonBlocking) {
    mx::StreamMemory source;
    source.setNonBlockingTake(true, 1);
    const auto bytes = pattern(0, 100);
    for (int i = 0; i < 3; ++i) {
        source.appendMemoryChunk(bytes.data(), 100);
    }
    source.setNonBlockingTake(false, 0);
    int taken = 0;
    runOnThreadExpectingCompletion(
        [&] {
            for (int i = 0; i < 3; ++i) {
                unsigned char* data = nullptr;
                std::uint64_t size = 0;
                if (!source.takeMemoryChunk(data, size) && data != nullptr) {
                    ++taken;
                }
                delete[] data;
            }
        },
        [&] { source.appendMemoryChunk(nullptr, 0); });
    EXPECT_EQ(taken, 3);
}

// More chunks pending than a network thread can get ahead by in the design
// (10240): none is lost, none comes out of order, and the consumer never
// waits while chunks are queued.
TEST(StreamMemoryTest, ManyPendingChunksAreAllDelivered) {
    constexpr int kChunks = 3 * 10240 + 17;
    mx::StreamMemory source;
    std::mt19937 random(7);
    std::vector<std::uint64_t> sizes;
    std::uint64_t offset = 0;
    for (int i = 0; i < kChunks; ++i) {
        const std::uint64_t n = 1 + random() % 64;
        const auto bytes = pattern(offset, n);
        source.appendMemoryChunk(bytes.data(), n);
        sizes.push_back(n);
        offset += n;
    }
    source.appendMemoryChunk(nullptr, 0);

    int mismatches = 0;
    int delivered = 0;
    bool sawMarker = false;
    runOnThreadExpectingCompletion(
        [&] {
            std::uint64_t at = 0;
            for (int i = 0; i <= kChunks; ++i) {
                unsigned char* data = nullptr;
                std::uint64_t size = 0;
                source.takeMemoryChunk(data, size);
                std::unique_ptr<unsigned char[]> owned(data);
                if (data == nullptr) {
                    sawMarker = (i == kChunks);
                    break;
                }
                const auto expected = pattern(at, size);
                if (size != sizes[static_cast<std::size_t>(i)] ||
                    !std::equal(expected.begin(), expected.end(), data)) {
                    ++mismatches;
                }
                at += size;
                ++delivered;
            }
        },
        [&] { source.appendMemoryChunk(nullptr, 0); });
    EXPECT_EQ(delivered, kChunks);
    EXPECT_EQ(mismatches, 0);
    EXPECT_TRUE(sawMarker);
}

// The capture's two threads: a network thread appends blocks of random size
// (at most 10240 bytes) with random pauses, the decoding thread reads in
// random step sizes until the end-of-stream marker. The reader reassembles
// the stream exactly. The marker drops the unread rest (at most one read's
// worth), so the stream ends with padding longer than the largest read, and
// only padding can be dropped.
TEST(StreamMemoryTest, ProducerAndConsumerThreadsReassembleTheStream) {
    constexpr std::uint64_t kStreamBytes = 3u << 20;
    constexpr int kMaxRead = 4096;
    constexpr std::uint64_t kPadding = kMaxRead + 1;
    mx::StreamMemory source;
    source.setQueueMode(true);
    const auto stream = pattern(0, kStreamBytes + kPadding);

    std::thread network([&] {
        std::mt19937 random(11);
        std::uint64_t sent = 0;
        while (sent < kStreamBytes) {
            const std::uint64_t n =
                std::min<std::uint64_t>(1 + random() % 10240, kStreamBytes - sent);
            source.appendMemoryChunk(stream.data() + sent, n);
            sent += n;
            if (random() % 16 == 0) {
                std::this_thread::yield();
            }
        }
        source.appendMemoryChunk(stream.data() + sent, kPadding);
        source.appendMemoryChunk(nullptr, 0);
    });

    std::vector<unsigned char> received;
    std::mt19937 random(13);
    std::vector<unsigned char> buffer(kMaxRead);
    for (;;) {
        const int maxBytes = 1 + static_cast<int>(random() % kMaxRead);
        const int got = source.readBytes(buffer.data(), maxBytes);
        ASSERT_GE(got, 0);
        ASSERT_LE(got, maxBytes);
        if (got == 0) {
            break;
        }
        received.insert(received.end(), buffer.begin(), buffer.begin() + got);
        if (random() % 64 == 0) {
            std::this_thread::yield(); // lets the network thread get ahead now and then
        }
    }
    network.join();

    ASSERT_GE(received.size(), kStreamBytes);
    ASSERT_LE(received.size(), kStreamBytes + kPadding);
    EXPECT_TRUE(std::equal(received.begin(), received.end(), stream.begin()))
        << "bytes lost, repeated or reordered";
    EXPECT_FALSE(source.isStreamActive());
}

} // namespace
