// Decoded pictures against libjpeg-turbo: full frames of both sampling modes
// at several sizes, from our stream writer and from libjpeg-turbo's own
// encoder; partial frames against the writer's canvas after every frame.
//
// The two decoders' integer IDCTs differ (Chen-Wang against libjpeg's
// islow), by at most 1 per sample. The test therefore takes libjpeg's raw
// Y, Cb and Cr samples and asks of every pixel that our RGB equals the colour
// formula applied to samples each within +-1 of libjpeg's; a wrong factor, a
// misplaced tile or a shifted chroma sample fails that at once.
#include <mxpegwriter/SceneGenerator.h>
#include <mxpegwriter/StreamWriter.h>

#include <gtest/gtest.h>

#include <iostream>
#include <vector>

#include "PipelineTestSupport.h"
#include "support/JpegOracle.h"
#include "support/SampleComparison.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using mxpegwriter::SamplingMode;

// libjpeg-turbo's Y, Cb, Cr samples of a frame, without upsampling of its
// own (islow IDCT), and our RGB picture against them.
using RawPlanes = haldentest::DecodedJpeg;

bool decodeRaw(const Bytes& jpeg, RawPlanes& planes, std::string& error) {
    planes = haldentest::decodeJpeg(jpeg, haldentest::JpegOutput::YCbCr);
    error = planes.error;
    return planes.ok;
}

haldentest::SampleComparison compareWithOracle(const std::vector<std::uint8_t>& rgb,
                                               const RawPlanes& planes) {
    return haldentest::compareWithSamples(rgb.data(), planes.pixels.data(), planes.width,
                                          planes.height);
}

std::string describe(const haldentest::SampleComparison& c) {
    return c.describe();
}

struct SizeCase {
    int width, height;
    SamplingMode mode;
};

std::string name(const SizeCase& c) {
    return std::to_string(c.width) + "x" + std::to_string(c.height) +
           (c.mode == SamplingMode::Y22U11V11 ? " Y22U11V11" : " Y21U11V11");
}

// Our picture after each frame of `frames` (concatenated into one stream).
std::vector<std::vector<std::uint8_t>> decodeFrames(const std::vector<Bytes>& frames) {
    pipeline_test::DecodingChain chain;
    for (const Bytes& frame : frames)
        chain.feed(frame);
    chain.finish();
    EXPECT_FALSE(chain.decoder->errorState());
    std::vector<std::vector<std::uint8_t>> pictures;
    for (auto& segment : chain.receiver->segments)
        pictures.push_back(std::move(segment.bytes));
    return pictures;
}

void expectMatchesOracle(const std::vector<std::uint8_t>& ours, const Bytes& jpeg,
                         const std::string& what) {
    RawPlanes planes;
    std::string error;
    ASSERT_TRUE(decodeRaw(jpeg, planes, error)) << error;
    ASSERT_EQ(ours.size(), static_cast<std::size_t>(3 * planes.width * planes.height));
    const auto comparison = compareWithOracle(ours, planes);
    std::cout << "[oracle] " << what << ": " << describe(comparison) << "\n";
    EXPECT_EQ(comparison.outside, 0) << what << ": " << describe(comparison);
    // Equal IDCT results are the rule, not the exception.
    EXPECT_GT(comparison.exact, comparison.pixels / 2) << what;
}

TEST(DecodeOracle, FullFramesOfTheStreamWriter) {
    const SizeCase cases[] = {
        {64, 48, SamplingMode::Y22U11V11},     {100, 70, SamplingMode::Y22U11V11},
        {640, 480, SamplingMode::Y22U11V11},   {1920, 1080, SamplingMode::Y22U11V11},
        {32, 16, SamplingMode::Y21U11V11},     {100, 70, SamplingMode::Y21U11V11},
        {16, 120, SamplingMode::Y21U11V11},    {640, 480, SamplingMode::Y21U11V11},
        {1920, 1080, SamplingMode::Y21U11V11},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(name(c));
        mxpegwriter::WriterConfig config;
        config.width = c.width;
        config.height = c.height;
        config.mode = c.mode;
        config.partial = false;
        config.quality = 80;
        mxpegwriter::StreamWriter writer(config);
        mxpegwriter::SceneGenerator scene(c.width, c.height, 11);
        std::vector<Bytes> frames;
        for (int i = 0; i < 2; ++i)
            frames.push_back(writer.encodeFrame(scene.frame(3 * i)));
        const auto pictures = decodeFrames(frames);
        ASSERT_EQ(pictures.size(), frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i)
            expectMatchesOracle(pictures[i], frames[i], name(c) + " frame " + std::to_string(i));
    }
}

// libjpeg-turbo's encoder as a second, independent source of frames: a JPEG
// file with standard tables is a valid full MxPEG frame.
Bytes encodeWithLibjpeg(const mxpegwriter::RgbImage& picture, SamplingMode mode, int quality) {
    haldentest::CompressOptions options;
    options.quality = quality;
    options.lumaV = mode == SamplingMode::Y22U11V11 ? 2 : 1;
    return haldentest::compressJpeg(picture.pixels.data(), picture.width, picture.height, options);
}

TEST(DecodeOracle, FramesOfAnIndependentEncoder) {
    const SizeCase cases[] = {
        {100, 70, SamplingMode::Y22U11V11},
        {1920, 1080, SamplingMode::Y22U11V11},
        {100, 70, SamplingMode::Y21U11V11},    // 9 MCU rows
        {1920, 1080, SamplingMode::Y21U11V11}, // 135 MCU rows, as a 4:2:2 camera sends
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(name(c));
        mxpegwriter::SceneGenerator scene(c.width, c.height, 5);
        std::vector<Bytes> frames = {encodeWithLibjpeg(scene.frame(0), c.mode, 80),
                                     encodeWithLibjpeg(scene.frame(4), c.mode, 95)};
        const auto pictures = decodeFrames(frames);
        ASSERT_EQ(pictures.size(), frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i)
            expectMatchesOracle(pictures[i], frames[i],
                                "libjpeg " + name(c) + " frame " + std::to_string(i));
    }
}

// Partial frames: after every frame the picture is the composition of the
// latest coded version of each tile, which is what the writer's canvas JPEG
// holds; tiles a frame does not code are unchanged to the byte.
TEST(DecodeOracle, PartialFramesComposeTheLatestTiles) {
    struct Case {
        int width, height;
        bool tablesInEveryFrame;
    };
    const Case cases[] = {{640, 480, true}, {100, 70, true}, {200, 120, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " tables in every frame "
                                        << c.tablesInEveryFrame);
        mxpegwriter::WriterConfig config;
        config.width = c.width;
        config.height = c.height;
        config.partial = true;
        config.tablesInEveryFrame = c.tablesInEveryFrame;
        mxpegwriter::StreamWriter writer(config);
        mxpegwriter::SceneGenerator scene(c.width, c.height, 3);
        const int tileCount = writer.tilesX() * writer.tilesY();
        std::vector<Bytes> frames, canvases;
        std::vector<std::vector<int>> coded;
        for (int i = 0; i < 8; ++i) {
            frames.push_back(writer.encodeFrame(scene.frame(i)));
            canvases.push_back(writer.canvasJpeg());
            coded.push_back(writer.lastCodedTiles());
        }
        const auto pictures = decodeFrames(frames);
        ASSERT_EQ(pictures.size(), frames.size());
        int partialFrames = 0;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const bool partial = static_cast<int>(coded[i].size()) < tileCount;
            partialFrames += partial ? 1 : 0;
            expectMatchesOracle(pictures[i], canvases[i],
                                "canvas after frame " + std::to_string(i));
            if (i == 0)
                continue;
            // Every pixel of a tile not coded in frame i equals frame i - 1's.
            std::vector<bool> isCoded(static_cast<std::size_t>(tileCount), false);
            for (int t : coded[i])
                isCoded[static_cast<std::size_t>(t)] = true;
            for (int y = 0; y < c.height; ++y)
                for (int x = 0; x < c.width; ++x) {
                    const int tile = (y / 16) * writer.tilesX() + x / 16;
                    if (isCoded[static_cast<std::size_t>(tile)])
                        continue;
                    const std::size_t at =
                        3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(c.width) +
                             static_cast<std::size_t>(x));
                    for (int ch = 0; ch < 3; ++ch)
                        ASSERT_EQ(pictures[i][at + static_cast<std::size_t>(ch)],
                                  pictures[i - 1][at + static_cast<std::size_t>(ch)])
                            << "frame " << i << " pixel " << x << "," << y;
                }
        }
        // The scene moves only some objects: most frames must be partial,
        // else this test would not test partial frames.
        EXPECT_GE(partialFrames, 5);
    }
}

} // namespace
