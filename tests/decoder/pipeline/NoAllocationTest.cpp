// The decoding loop allocates nothing: once the first frame has set the
// resolution (frame buffer, upper-half buffer) and the tables have arrived,
// decoding further frames into the raw frame dumper, and dumping them as RGB
// rows, allocates nothing at all. Shown with a counting global operator new,
// which is why this is an executable of its own.
#include <mxpeg/MemoryWriter.h>
#include <mxpeg/MxPEGRawFrameDumper.h>
#include <mxpeg/MxPEGScanDecoderSoftwareOnly.h>

#include <mxpegwriter/SceneGenerator.h>
#include <mxpegwriter/StreamWriter.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "PipelineTestSupport.h"
#include "support/CountingAllocator.h"

using haldentest::g_allocations;
using haldentest::g_largestAllocation;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Discards what it receives; allocates nothing.
class NullSegmentReceiver : public mxmObject, public virtual mx::ISegmentedStreamReceiver {
public:
    void receiveBytes(const unsigned char* data, int count) override {
        bytes += count;
        checksum += data[count - 1];
    }
    void segmentComplete(int, int, int) override { ++segments; }
    void shutDown() override {}
    bool errorState() override { return false; }
    void setErrorState() override {}
    long bytes = 0;
    long checksum = 0;
    int segments = 0;
};

// Counts the allocations made while the decoder handles each frame after
// the first.
class CountingForwarder : public mxmObject, public virtual mx::IUndecodedMxPEGFrameReceiver {
public:
    explicit CountingForwarder(mx::MxPEGScanDecoderSoftwareOnly& decoder) : m_decoder(decoder) {}
    void setQuantizationTable(int id, const unsigned char* entries) override {
        m_decoder.setQuantizationTable(id, entries);
    }
    void setHuffmanTable(const mxmHuffmanTableId& id, const unsigned char* table) override {
        m_decoder.setHuffmanTable(id, table);
    }
    void processFrame(const mxmUndecodedMxPEGFrameDescriptor& frame) override {
        const long before = g_allocations.load();
        const long largeBefore = haldentest::largeAllocationCount();
        m_decoder.processFrame(frame);
        if (afterFrame)
            afterFrame();
        const long made = g_allocations.load() - before;
        if (frames > 0)
            steadyStateAllocations += made;
        // The first frames fill the writer's spare buffers.
        if (frames > 1)
            steadyLargeAllocations += haldentest::largeAllocationCount() - largeBefore;
        ++frames;
    }
    void processAudioBlock(const mxmAudioBlockInfo& info, const unsigned char* data) override {
        m_decoder.processAudioBlock(info, data);
    }
    bool errorState() override { return m_decoder.errorState(); }
    void setErrorState() override { m_decoder.setErrorState(); }

    int frames = 0;
    long steadyStateAllocations = 0;
    long steadyLargeAllocations = 0;
    std::function<void()> afterFrame; // inside the counted stretch

private:
    mx::MxPEGScanDecoderSoftwareOnly& m_decoder;
};

struct Case {
    int width, height;
    mxpegwriter::SamplingMode mode;
    bool partial;
};

class NoAllocation : public testing::TestWithParam<Case> {};

TEST_P(NoAllocation, SteadyStateFramesAllocateNothing) {
    const Case c = GetParam();
    mxpegwriter::WriterConfig config;
    config.width = c.width;
    config.height = c.height;
    config.mode = c.mode;
    config.partial = c.partial;
    mxpegwriter::StreamWriter writer(config);
    mxpegwriter::SceneGenerator scene(c.width, c.height, 9);
    Bytes stream;
    for (int i = 0; i < 6; ++i) {
        const Bytes frame = writer.encodeFrame(scene.frame(i));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }

    mx::MxPEGParserCore parser;
    mx::MxPEGScanDecoderSoftwareOnly decoder;
    auto* dumper = new mx::MxPEGRawFrameDumper();
    auto* sink = new NullSegmentReceiver();
    dumper->setSegmentedStreamReceiver(sink);
    decoder.setTileReceiver(dumper);
    CountingForwarder forwarder(decoder);
    parser.setReceiver(&forwarder);
    parser.feed(stream.data(), static_cast<int>(stream.size()));
    parser.finishStream();

    ASSERT_EQ(forwarder.frames, 6);
    EXPECT_EQ(sink->segments, 6); // every frame decoded and dumped as RGB rows
    EXPECT_EQ(sink->bytes, 6L * 3 * c.width * c.height);
    EXPECT_FALSE(decoder.errorState());
    EXPECT_EQ(forwarder.steadyStateAllocations, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, NoAllocation,
    testing::Values(Case{640, 480, mxpegwriter::SamplingMode::Y22U11V11, false},
                    Case{640, 480, mxpegwriter::SamplingMode::Y22U11V11, true},
                    Case{100, 70, mxpegwriter::SamplingMode::Y21U11V11, false}),
    [](const testing::TestParamInfo<Case>& info) {
        const Case& c = info.param;
        return std::to_string(c.width) + "x" + std::to_string(c.height) +
               (c.mode == mxpegwriter::SamplingMode::Y22U11V11 ? "_Y22U11V11" : "_Y21U11V11") +
               (c.partial ? "_partial" : "_full");
    });

// The capture path's picture buffers: the dumper writes each picture into
// the memory writer, the consumer fetches it and gives it back when done.
// After the first frames no picture-sized buffer is allocated (only the
// writer's small queue node per picture), and every picture arrives whole.
TEST(NoAllocationPipeline, FetchedPicturesGivenBackAllocateNoPictureBuffer) {
    constexpr int kWidth = 320, kHeight = 240, kFrames = 8;
    mxpegwriter::WriterConfig config;
    config.width = kWidth;
    config.height = kHeight;
    config.partial = true;
    mxpegwriter::StreamWriter writer(config);
    mxpegwriter::SceneGenerator scene(kWidth, kHeight, 5);
    Bytes stream;
    for (int i = 0; i < kFrames; ++i) {
        const Bytes frame = writer.encodeFrame(scene.frame(i));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }

    mx::MxPEGParserCore parser;
    mx::MxPEGScanDecoderSoftwareOnly decoder;
    auto* dumper = new mx::MxPEGRawFrameDumper();
    auto* memoryWriter = new mx::MemoryWriter();
    memoryWriter->setQueueMode(true);
    memoryWriter->setNonBlockingTake(true, 1);
    dumper->setSegmentedStreamReceiver(memoryWriter);
    decoder.setTileReceiver(dumper);
    CountingForwarder forwarder(decoder);
    int pictures = 0;
    long wrongPictures = 0;
    forwarder.afterFrame = [&] {
        unsigned char* data = nullptr;
        std::uint64_t size = 0;
        std::uint32_t width = 0, height = 0, bytesPerRow = 0;
        while (!memoryWriter->fetchSegment(data, size, width, height, bytesPerRow)) {
            ++pictures;
            if (size != 3ull * kWidth * kHeight || width != kWidth || height != kHeight)
                ++wrongPictures;
            memoryWriter->recycleSegment(data, size);
        }
    };
    parser.setReceiver(&forwarder);
    parser.feed(stream.data(), static_cast<int>(stream.size()));
    parser.finishStream();

    ASSERT_EQ(forwarder.frames, kFrames);
    EXPECT_EQ(pictures, kFrames);
    EXPECT_EQ(wrongPictures, 0);
    EXPECT_FALSE(decoder.errorState());
    EXPECT_EQ(forwarder.steadyLargeAllocations, 0);
}

// A hostile frame header is refused before any buffer is allocated: only
// the small texts of the status message and of the test receiver's event
// record are made, nothing of the picture's size.
TEST(NoAllocationHostile, OversizedFrameAllocatesNoBuffer) {
    mx::MxPEGScanDecoderSoftwareOnly decoder;
    decoder.setTileReceiver(new pipeline_test::RecordingTileReceiver());
    decoder.errorState(); // activate outside the count
    mxmUndecodedMxPEGFrameDescriptor frame;
    frame.setResolution(65535, 65535);
    frame.setComponentCount(3);
    g_largestAllocation = 0;
    decoder.processFrame(frame);
    EXPECT_TRUE(decoder.errorState());
    EXPECT_LT(g_largestAllocation.load(), 256u);
}

} // namespace
