// The decoding pipeline as a capture wires it, by hand and without the
// plug-in: components requested from a framework built from the built-in
// list, a producer thread appending a writer-made stream in random chunks as
// the network thread does, and a consumer driving processStream(2048) and
// fetchSegment as the decoding thread does. Every fetched picture must equal
// the writer's expected picture for its frame.
#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <mx/Framework.h>
#include <mxm/mxm.h>
#include <mxpeg/IKeepsSegments.h>
#include <mxpeg/IMemoryWriter.h>
#include <mxpeg/IMxPEGParser.h>
#include <mxpeg/IMxPEGRawFrameDumper.h>
#include <mxpeg/IMxPEGScanDecoder.h>
#include <mxpeg/StaticComponentList.h>
#include <mxpeg/StreamInterfaces.h>
#include <mxpegwriter/SceneGenerator.h>
#include <mxpegwriter/StreamWriter.h>

#include "ToolsOracle.h"

namespace {

using toolstest::Bytes;

struct WrittenStream {
    Bytes bytes;
    std::vector<Bytes> expected; // canvas JPEG after each frame
    std::size_t smallestFrame = SIZE_MAX;
};

WrittenStream writeStream(const mxpegwriter::WriterConfig& config, int frames, bool httpHead) {
    mxpegwriter::StreamWriter writer(config);
    const mxpegwriter::SceneGenerator scene(config.width, config.height, 7, {.objectCount = 4});
    WrittenStream out;
    if (httpHead) {
        out.bytes = writer.httpHead();
    }
    for (int f = 0; f < frames; ++f) {
        mxpegwriter::FrameExtras extras;
        extras.ctxLines = {"frame=" + std::to_string(f)};
        extras.mxf = mxpegwriter::MxfValues{40000u * static_cast<std::uint64_t>(f),
                                            static_cast<std::uint32_t>(f)};
        const Bytes frame = writer.encodeFrame(scene.frame(f), extras);
        out.smallestFrame = std::min(out.smallestFrame, frame.size());
        out.bytes.insert(out.bytes.end(), frame.begin(), frame.end());
        out.expected.push_back(writer.canvasJpeg());
    }
    return out;
}

struct Fetched {
    Bytes pixels;
    std::uint32_t width = 0, height = 0, bytesPerRow = 0;
};

// The capture pipeline, wired and configured in the order a capture start
// does, fed by a producer thread; returns every picture fetched.
std::vector<Fetched> runCapturePipeline(const Bytes& stream, std::uint32_t seed) {
    mx::IStreamSourceMemory* source = dynamic_cast<mx::IStreamSourceMemory*>(
        mx::Framework::newComponent("IStreamSourceMemory", "", 0));
    mx::IMemoryWriter* writer =
        dynamic_cast<mx::IMemoryWriter*>(mx::Framework::newComponent("IMemoryWriter", "", 0));
    mx::IMxPEGRawFrameDumper* dumper = dynamic_cast<mx::IMxPEGRawFrameDumper*>(
        mx::Framework::newComponent("IMxPEGRawFrameDumper", "", 0));
    EXPECT_NE(source, nullptr);
    EXPECT_NE(writer, nullptr);
    EXPECT_NE(dumper, nullptr);
    dumper->setSegmentedStreamReceiver(writer);
    mx::IMxPEGScanDecoder* decoder = dynamic_cast<mx::IMxPEGScanDecoder*>(
        mx::Framework::newComponent("IMxPEGScanDecoder", "", 0));
    EXPECT_NE(decoder, nullptr);
    decoder->setTileReceiver(dumper);
    auto parser = std::make_unique<mxm::smart<mx::IMxPEGParser>>();
    {
        const mxm::smart<mx::IComponent> component =
            mx::Framework::getComponent("IMxPEGParser", "");
        *parser = mxm::smart<mx::IMxPEGParser>(component);
    }
    EXPECT_TRUE(static_cast<bool>(*parser));
    (*parser)->setStreamSource(source);
    (*parser)->setFrameReceiver(decoder);
    dumper->setYuvOutput(false);
    source->setQueueMode(true);
    writer->setQueueMode(true);
    writer->setNonBlockingTake(true, 1);
    auto* keeps = dynamic_cast<mx::IKeepsSegments*>(writer);
    EXPECT_NE(keeps, nullptr);
    if (keeps != nullptr) {
        keeps->setKeptSegments(0);
    }

    // The network thread: blocks of at most 10240 bytes, then the end of
    // the stream.
    std::thread producer([&stream, source, seed] {
        std::mt19937 random(seed);
        std::uniform_int_distribution<std::size_t> chunk(1, 10240);
        for (std::size_t at = 0; at < stream.size();) {
            const std::size_t n = std::min(chunk(random), stream.size() - at);
            source->appendMemoryChunk(stream.data() + at, n);
            at += n;
        }
        source->appendMemoryChunk(nullptr, 0);
    });

    // The decoding thread: one processStream(2048), then every finished
    // picture. A read after the end-of-stream marker would wait for a further chunk,
    // so the loop ends at the first call that reads nothing, after taking
    // what the writer still holds.
    std::vector<Fetched> pictures;
    auto fetchOne = [&]() {
        unsigned char* data = nullptr;
        std::uint64_t size = 0;
        Fetched picture;
        if (writer->fetchSegment(data, size, picture.width, picture.height, picture.bytesPerRow)) {
            return false;
        }
        const std::unique_ptr<unsigned char[]> owned(data);
        EXPECT_NE(data, nullptr);
        if (data != nullptr) {
            picture.pixels.assign(data, data + size);
        }
        pictures.push_back(std::move(picture));
        return true;
    };
    // As the decoding thread does: every finished picture after each call.
    for (;;) {
        const int read = (*parser)->processStream(2048);
        EXPECT_LE(read, 2048);
        while (fetchOne()) {
        }
        if (read == 0) {
            break;
        }
    }
    producer.join();
    EXPECT_FALSE((*parser)->errorState());
    // Destroying the handle destroys the parser and through it the source,
    // the decoder, the dumper and the writer (a leak shows under ASan).
    parser.reset();
    return pictures;
}

struct PipelineCase {
    const char* name;
    mxpegwriter::WriterConfig config;
    int frames;
};

class CapturePipeline : public ::testing::TestWithParam<PipelineCase> {};

TEST_P(CapturePipeline, EveryFetchedPictureIsTheExpectedPictureOfItsFrame) {
    const PipelineCase& c = GetParam();
    const WrittenStream stream = writeStream(c.config, c.frames, true);

    mx::Framework framework(mxStaticComponentList());
    for (std::uint32_t seed : {1u, 2u}) {
        SCOPED_TRACE("chunk seed " + std::to_string(seed));
        const std::vector<Fetched> pictures = runCapturePipeline(stream.bytes, seed);
        // Every frame, the last one too: each is handed on at its
        // end-of-image marker.
        ASSERT_EQ(pictures.size(), static_cast<std::size_t>(c.frames));
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i + 1));
            const Fetched& p = pictures[i];
            EXPECT_EQ(p.width, static_cast<std::uint32_t>(c.config.width));
            EXPECT_EQ(p.height, static_cast<std::uint32_t>(c.config.height));
            EXPECT_EQ(p.bytesPerRow, 3u * static_cast<std::uint32_t>(c.config.width));
            std::string error;
            const auto comparison = toolstest::compareWithJpeg(
                p.pixels, c.config.width, c.config.height, stream.expected[i], error);
            ASSERT_TRUE(error.empty()) << error;
            EXPECT_EQ(comparison.outside, 0) << comparison.describe();
            EXPECT_GT(comparison.exact, comparison.pixels / 2) << comparison.describe();
        }
    }
}

mxpegwriter::WriterConfig config(int width, int height, mxpegwriter::SamplingMode mode,
                                 bool partial, int fullInterval) {
    mxpegwriter::WriterConfig c;
    c.width = width;
    c.height = height;
    c.quality = 85;
    c.mode = mode;
    c.partial = partial;
    c.fullFrameInterval = fullInterval;
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, CapturePipeline,
    ::testing::Values(
        // Partial 4:2:0 frames with a full frame every 5: tiles kept from
        // earlier frames must show.
        PipelineCase{"p640x480_420_partial",
                     config(640, 480, mxpegwriter::SamplingMode::Y22U11V11, true, 5), 12},
        // 4:2:2 with 29 MCU rows (232 / 8): the last tile row has no lower
        // half in the scan.
        PipelineCase{"p320x232_422",
                     config(320, 232, mxpegwriter::SamplingMode::Y21U11V11, false, 0), 6}),
    [](const ::testing::TestParamInfo<PipelineCase>& info) {
        return std::string(info.param.name);
    });

} // namespace
