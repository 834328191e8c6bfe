// Frames of the writer read back by libjpeg-turbo: full frames as pictures,
// partial frames through their scan, the canvas through its coefficients.

#include "WriterTestSupport.h"
#include "mxpegwriter/SceneGenerator.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using mxpegwriter::FrameExtras;
using mxpegwriter::SamplingMode;
using mxpegwriter::SceneGenerator;
using mxpegwriter::StreamWriter;
using mxpegwriter::WriterConfig;
using namespace writertest;

struct FullFrameCase {
    const char* name;
    SamplingMode mode;
    int width;
    int height;
    int quality;
    double minLumaPsnr; // dB against the input picture
    double minRgbPsnr;
};

std::string caseName(const testing::TestParamInfo<FullFrameCase>& info) {
    return info.param.name;
}

class WriterFullFrame : public testing::TestWithParam<FullFrameCase> {};

// Every full frame is a JPEG file by itself: libjpeg decodes it without a
// warning (a scan that ends early, or runs on by more than a few bytes,
// draws one), with the stream's sampling, close to the input picture; and it
// is byte for byte the canvas JPEG, since a full frame codes the whole canvas.
TEST_P(WriterFullFrame, DecodesWithLibjpegCloseToInput) {
    const FullFrameCase& c = GetParam();
    WriterConfig config;
    config.width = c.width;
    config.height = c.height;
    config.quality = c.quality;
    config.mode = c.mode;
    config.partial = false;
    StreamWriter writer(config);
    const SceneGenerator scene(c.width, c.height, 7);
    for (int f = 0; f < 2; ++f) {
        const auto picture = scene.frame(f * 5);
        FrameExtras extras;
        extras.ctxLines = {"frame " + std::to_string(f)};
        extras.mxf = mxpegwriter::MxfValues{1234, 5};
        extras.audio.push_back(
            {9, 1, std::vector<std::uint8_t>(50, 0xFF), mxpegwriter::AudioPlacement::InsideFrame});
        extras.audio.push_back(
            {10, 2, std::vector<std::uint8_t>(20, 0xFF), mxpegwriter::AudioPlacement::AfterFrame});
        const auto frame = writer.encodeFrame(picture, extras);
        EXPECT_FALSE(writer.lastFrameHadBitmask());
        EXPECT_EQ(static_cast<int>(writer.lastCodedTiles().size()),
                  writer.tilesX() * writer.tilesY());

        const DecodedJpeg decoded = decodeJpeg(frame);
        ASSERT_TRUE(decoded.ok) << decoded.error;
        EXPECT_EQ(decoded.warnings, 0);
        EXPECT_EQ(decoded.width, c.width);
        EXPECT_EQ(decoded.height, c.height);
        ASSERT_EQ(decoded.components, 3);
        EXPECT_EQ(decoded.hSampling[0], 2);
        EXPECT_EQ(decoded.vSampling[0], c.mode == SamplingMode::Y22U11V11 ? 2 : 1);
        EXPECT_EQ(decoded.hSampling[1], 1);
        EXPECT_EQ(decoded.vSampling[2], 1);
        const double luma = lumaPsnr(decoded.picture, picture);
        const double rgb = psnr(decoded.picture, picture);
        EXPECT_GE(luma, c.minLumaPsnr) << "frame " << f;
        EXPECT_GE(rgb, c.minRgbPsnr) << "frame " << f;
        RecordProperty("psnr" + std::to_string(f),
                       std::to_string(luma) + " " + std::to_string(rgb));

        // Without extras, the frame and the canvas JPEG are the same bytes.
        StreamWriter plain(config);
        EXPECT_EQ(plain.encodeFrame(picture), writer.canvasJpeg());
    }
}

// Thresholds lie 1 to 3 dB below what these scenes measured (the "psnr"
// properties of the XML output: luma, then RGB). The RGB figure of 4:2:0 is
// bounded by chroma subsampling of the objects' coloured stripes, most in the
// 17 x 9 picture, which is nearly all object.
INSTANTIATE_TEST_SUITE_P(
    Sizes, WriterFullFrame,
    testing::Values(
        FullFrameCase{"m420_64x48_q80", SamplingMode::Y22U11V11, 64, 48, 80, 35.0, 28.0},
        FullFrameCase{"m420_100x70_q80", SamplingMode::Y22U11V11, 100, 70, 80, 35.0, 28.0},
        FullFrameCase{"m420_17x9_q90", SamplingMode::Y22U11V11, 17, 9, 90, 36.0, 22.5},
        FullFrameCase{"m420_640x480_q50", SamplingMode::Y22U11V11, 640, 480, 50, 34.0, 30.0},
        FullFrameCase{"m420_640x480_q100", SamplingMode::Y22U11V11, 640, 480, 100, 52.0, 35.5},
        FullFrameCase{"m420_1920x1080_q80", SamplingMode::Y22U11V11, 1920, 1080, 80, 36.0, 33.0},
        FullFrameCase{"m422_64x48_q80", SamplingMode::Y21U11V11, 64, 48, 80, 35.0, 30.0},
        FullFrameCase{"m422_100x70_q80", SamplingMode::Y21U11V11, 100, 70, 80, 35.0, 30.0},
        FullFrameCase{"m422_120x120_q75", SamplingMode::Y21U11V11, 120, 120, 75, 34.5, 30.0},
        FullFrameCase{"m422_640x480_q95", SamplingMode::Y21U11V11, 640, 480, 95, 41.0, 36.0},
        FullFrameCase{"m422_1920x1080_q80", SamplingMode::Y21U11V11, 1920, 1080, 80, 36.0, 34.0}),
    caseName);

struct PartialCase {
    const char* name;
    int width;
    int height;
    int quality;
};

class WriterPartialFrames : public testing::TestWithParam<PartialCase> {};

// After each frame of a partial stream: the bitmask names exactly the tiles
// whose pixels changed; the canvas is the same bytes as a full encode of the
// current picture (unchanged tiles keep coefficients that equal a fresh
// encode); and the partial scan, read by libjpeg as a one-row strip of its
// MCUs, carries the canvas coefficients of exactly the named tiles in raster
// order.
TEST_P(WriterPartialFrames, CodeExactlyTheChangedTiles) {
    const PartialCase& c = GetParam();
    WriterConfig config;
    config.width = c.width;
    config.height = c.height;
    config.quality = c.quality;
    StreamWriter writer(config);
    WriterConfig fullConfig = config;
    fullConfig.partial = false;
    const SceneGenerator scene(c.width, c.height, 99);
    mxpegwriter::RgbImage previous;
    int partialFramesSeen = 0;
    for (int f = 0; f < 6; ++f) {
        const auto picture = scene.frame(f);
        const auto bytes = writer.encodeFrame(picture);
        const ScannedStream stream = scanStream(bytes);
        ASSERT_TRUE(stream.ok) << stream.error;
        ASSERT_EQ(stream.frames.size(), 1U);
        const ScannedFrame& frame = stream.frames[0];
        const int tileCount = writer.tilesX() * writer.tilesY();

        if (f == 0) {
            EXPECT_FALSE(frame.find(0xFE, "MXM")) << "first frame must be full";
            EXPECT_EQ(static_cast<int>(writer.lastCodedTiles().size()), tileCount);
        } else {
            const std::vector<int> expected = differingTiles(previous, picture);
            EXPECT_EQ(writer.lastCodedTiles(), expected) << "frame " << f;
            const auto mxm = frame.find(0xFE, "MXM");
            ASSERT_TRUE(mxm);
            ASSERT_EQ(mxm->size(), 12U + (static_cast<std::size_t>(tileCount) + 7) / 8);
            EXPECT_EQ(bitmaskTiles({mxm->begin() + 12, mxm->end()}, tileCount), expected);
            EXPECT_LT(expected.size(), static_cast<std::size_t>(tileCount));
        }

        StreamWriter full(fullConfig);
        const auto fullBytes = full.encodeFrame(picture);
        const auto canvas = writer.canvasJpeg();
        ASSERT_EQ(canvas, fullBytes) << "frame " << f;

        const std::vector<int>& coded = writer.lastCodedTiles();
        if (f > 0 && !coded.empty() && coded.size() * 16 <= 65535) {
            ++partialFramesSeen;
            const JpegCoefficients strip =
                readCoefficients(partialFrameAsStrip(frame, static_cast<int>(coded.size())));
            ASSERT_TRUE(strip.ok) << strip.error;
            EXPECT_EQ(strip.warnings, 0);
            const JpegCoefficients canvasCoefficients = readCoefficients(canvas);
            ASSERT_TRUE(canvasCoefficients.ok) << canvasCoefficients.error;
            for (std::size_t i = 0; i < coded.size(); ++i) {
                const int tile = coded[i];
                ASSERT_EQ(
                    tileBlocks(strip, static_cast<int>(i), 0),
                    tileBlocks(canvasCoefficients, tile % writer.tilesX(), tile / writer.tilesX()))
                    << "frame " << f << ", strip MCU " << i << ", tile " << tile;
            }
        }
        previous = picture;
    }
    EXPECT_GT(partialFramesSeen, 0) << "the scene never produced a partial frame";
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, WriterPartialFrames,
    testing::Values(PartialCase{"s64x48", 64, 48, 80}, PartialCase{"s100x70", 100, 70, 60},
                    PartialCase{"s640x480", 640, 480, 85}, PartialCase{"s1280x960", 1280, 960, 80}),
    [](const testing::TestParamInfo<PartialCase>& info) { return std::string(info.param.name); });

// Tiles named explicitly are coded whatever changed: the canvas takes the new
// coefficients of exactly those tiles and keeps the old ones elsewhere, even
// where the picture changed; an empty list gives an all-zero bitmask and an
// empty scan.
TEST(WriterExplicitTiles, ReplaceOnlyTheNamedTilesInTheCanvas) {
    WriterConfig config;
    config.width = 100;
    config.height = 70; // 7 x 5 tiles
    StreamWriter writer(config);
    const SceneGenerator first(100, 70, 1);
    const SceneGenerator second(100, 70, 2); // a different scene everywhere
    writer.encodeFrame(first.frame(0));
    const JpegCoefficients before = readCoefficients(writer.canvasJpeg());

    FrameExtras extras;
    extras.tiles = std::vector<int>{34, 0, 8, 8};
    const auto bytes = writer.encodeFrame(second.frame(0), extras);
    EXPECT_EQ(writer.lastCodedTiles(), (std::vector<int>{0, 8, 34}));
    const auto scanned = scanStream(bytes);
    ASSERT_TRUE(scanned.ok) << scanned.error;
    const auto mxm = scanned.frames.at(0).find(0xFE, "MXM");
    ASSERT_TRUE(mxm);
    EXPECT_EQ(std::vector<std::uint8_t>(mxm->begin() + 12, mxm->end()),
              (std::vector<std::uint8_t>{0x80, 0x80, 0x00, 0x00, 0x20}));

    const JpegCoefficients after = readCoefficients(writer.canvasJpeg());
    StreamWriter fresh(config);
    fresh.encodeFrame(second.frame(0));
    const JpegCoefficients target = readCoefficients(fresh.canvasJpeg());
    ASSERT_TRUE(before.ok && after.ok && target.ok);
    for (int t = 0; t < 35; ++t) {
        const bool named = t == 0 || t == 8 || t == 34;
        EXPECT_EQ(tileBlocks(after, t % 7, t / 7),
                  tileBlocks(named ? target : before, t % 7, t / 7))
            << "tile " << t;
    }

    extras.tiles = std::vector<int>{};
    const auto empty = scanStream(writer.encodeFrame(second.frame(0), extras));
    ASSERT_TRUE(empty.ok) << empty.error;
    EXPECT_TRUE(writer.lastCodedTiles().empty());
    EXPECT_TRUE(empty.frames.at(0).scan.empty());
    const auto zeroMask = empty.frames.at(0).find(0xFE, "MXM");
    ASSERT_TRUE(zeroMask);
    EXPECT_EQ(std::vector<std::uint8_t>(zeroMask->begin() + 12, zeroMask->end()),
              std::vector<std::uint8_t>(5, 0));
}

// In 4:2:2 the decoder refuses a bitmask, so a partial stream codes every
// MCU of every frame without one; an explicit tile list writes the bitmask
// (a stream the decoder must refuse) but still a full scan. The MCU row count
// is ceil(height / 8): libjpeg warns about a scan one MCU row short or long,
// and its block count must match.
TEST(WriterSampling422, EveryFrameIsFull) {
    for (const int height : {70, 120, 64}) { // 9, 15 and 8 MCU rows
        WriterConfig config;
        config.width = 48;
        config.height = height;
        config.mode = SamplingMode::Y21U11V11;
        config.partial = true;
        StreamWriter writer(config);
        const SceneGenerator scene(48, height, 3);
        for (int f = 0; f < 3; ++f) {
            const auto bytes = writer.encodeFrame(scene.frame(f));
            const auto scanned = scanStream(bytes);
            ASSERT_TRUE(scanned.ok) << scanned.error;
            EXPECT_FALSE(scanned.frames.at(0).find(0xFE, "MXM"));
            EXPECT_EQ(static_cast<int>(writer.lastCodedTiles().size()),
                      writer.tilesX() * writer.tilesY());
            const JpegCoefficients coefficients = readCoefficients(bytes);
            ASSERT_TRUE(coefficients.ok) << coefficients.error;
            EXPECT_EQ(coefficients.warnings, 0) << "height " << height;
            EXPECT_EQ(coefficients.planes[0].blocksHigh, (height + 7) / 8);
        }
        FrameExtras extras;
        extras.tiles = std::vector<int>{1};
        const auto flagged = writer.encodeFrame(scene.frame(9), extras);
        const auto scanned = scanStream(flagged);
        ASSERT_TRUE(scanned.ok);
        EXPECT_TRUE(scanned.frames.at(0).find(0xFE, "MXM"));
        EXPECT_EQ(static_cast<int>(writer.lastCodedTiles().size()),
                  writer.tilesX() * writer.tilesY());
        const DecodedJpeg decoded = decodeJpeg(flagged);
        ASSERT_TRUE(decoded.ok) << decoded.error;
        EXPECT_EQ(decoded.warnings, 0);
    }
}

// Before any frame the canvas is black, like a decoder's new frame buffer;
// a forced or periodic full frame in a partial stream carries no bitmask.
TEST(WriterCanvas, StartsBlackAndFullFramesComeOnRequest) {
    WriterConfig config;
    config.width = 40;
    config.height = 24;
    config.quality = 30;
    config.fullFrameInterval = 3;
    StreamWriter writer(config);
    const DecodedJpeg black = decodeJpeg(writer.canvasJpeg());
    ASSERT_TRUE(black.ok) << black.error;
    EXPECT_EQ(black.warnings, 0);
    EXPECT_LE(*std::max_element(black.picture.pixels.begin(), black.picture.pixels.end()), 2);

    const SceneGenerator scene(40, 24, 5);
    std::vector<bool> withMask;
    for (int f = 0; f < 7; ++f) {
        FrameExtras extras;
        extras.forceFull = f == 4;
        writer.encodeFrame(scene.frame(f), extras);
        withMask.push_back(writer.lastFrameHadBitmask());
    }
    EXPECT_EQ(withMask, (std::vector<bool>{false, true, true, false, false, true, false}));
}

} // namespace

namespace {

// The oracle itself: a scan cut short or carrying a stray byte draws a
// warning, so a zero count in the tests above means something.
TEST(WriterOracle, CountsWarningsOnDamagedScans) {
    mxpegwriter::WriterConfig config;
    config.width = 64;
    config.height = 48;
    mxpegwriter::StreamWriter writer(config);
    const auto frame = writer.encodeFrame(mxpegwriter::SceneGenerator(64, 48, 4).frame(0));
    ASSERT_EQ(writertest::decodeJpeg(frame).warnings, 0);

    std::vector<std::uint8_t> shortened(frame.begin(), frame.end() - 40);
    shortened.push_back(0xFF);
    shortened.push_back(0xD9);
    const auto cut = writertest::decodeJpeg(shortened);
    EXPECT_TRUE(cut.ok);
    EXPECT_GT(cut.warnings, 0);

    std::vector<std::uint8_t> longer(frame.begin(), frame.end() - 2);
    // libjpeg reads a few bytes ahead of its Huffman decoder, so only more
    // surplus than that (here 100 bytes, less than one MCU row of most
    // pictures) is seen as extraneous data.
    longer.insert(longer.end(), 100, 0x12);
    longer.insert(longer.end(), {0xFF, 0xD9});
    EXPECT_GT(writertest::decodeJpeg(longer).warnings, 0);
}

} // namespace
