// The MxPEG-to-JPEG converter end to end: writer-made streams in, images
// out, read back by libjpeg-turbo (an independent decoder) coefficient by
// coefficient and sample by sample.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

#include <mxpegwriter/JpegTables.h>
#include <mxpegwriter/SceneGenerator.h>
#include <mxpegwriter/StreamWriter.h>

#include <mxpeg/IMxPEGTileReceiver.h>
#include <mxpeg/MxPEGScanDecoderSoftwareOnly.h>
#include <mxpeg/TileColour.h>

#include "ConverterTestSupport.h"

namespace convertertest {
namespace {

using mx::MxPEGScanToJPEGConverterSoftwareOnly;

// --- Exact bytes ------------------------------------------------------------

TEST(Converter, FirstFrameOf640x480HasTheListedHeaderBytes) {
    mxpegwriter::WriterConfig config;
    config.width = 640;
    config.height = 480;
    mxpegwriter::StreamWriter writer(config);
    const Bytes stream = writer.encodeFrame(mxpegwriter::SceneGenerator(640, 480, 1).frame(0));
    Converter c;
    c.feed(stream);
    ASSERT_EQ(c.receiver->segments.size(), 1u);
    const auto& segment = c.receiver->segments[0];
    EXPECT_EQ(segment.a, 0);
    EXPECT_EQ(segment.b, 0);
    EXPECT_EQ(segment.c, 0);
    // SOI, APP0, 2 DQT, SOF0, 4 x (DHT head, DHT table), SOS, data, EOI.
    ASSERT_EQ(segment.items.size(), 16u);
    const auto& item = segment.items;
    EXPECT_EQ(item[0], (Bytes{0xFF, 0xD8}));
    EXPECT_EQ(item[1], (Bytes{0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01,
                              0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00}));
    for (int q = 0; q < 2; ++q) {
        Bytes dqt = {0xFF, 0xDB, 0x00, 0x43, static_cast<std::uint8_t>(q)};
        for (int k = 0; k < 64; ++k) {
            dqt.push_back(static_cast<std::uint8_t>(
                writer.quantTable(q)[mxpegwriter::kZigZag[static_cast<std::size_t>(k)]]));
        }
        EXPECT_EQ(item[2 + static_cast<std::size_t>(q)], dqt) << "table " << q;
    }
    EXPECT_EQ(item[4], (Bytes{0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0xE0, 0x02, 0x80, 0x03, 0x01,
                              0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01}));
    const struct {
        Bytes head;
        const std::uint8_t* table;
        std::size_t length;
    } dht[4] = {{{0xFF, 0xC4, 0x00, 0x1F, 0x00}, mx::kAnnexKLuminanceDC, 28},
                {{0xFF, 0xC4, 0x00, 0xB5, 0x10}, mx::kAnnexKLuminanceAC, 178},
                {{0xFF, 0xC4, 0x00, 0x1F, 0x01}, mx::kAnnexKChrominanceDC, 28},
                {{0xFF, 0xC4, 0x00, 0xB5, 0x11}, mx::kAnnexKChrominanceAC, 178}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(item[5 + 2 * i], dht[i].head) << "DHT " << i;
        EXPECT_EQ(item[6 + 2 * i], Bytes(dht[i].table, dht[i].table + dht[i].length))
            << "DHT " << i;
    }
    EXPECT_EQ(item[13], (Bytes{0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11,
                               0x00, 0x3F, 0x00}));
    EXPECT_EQ(item[15], (Bytes{0xFF, 0xD9}));

    const Decoded decoded = decodeJpeg(segment.joined(), false);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_TRUE(decoded.warnings.empty());
    EXPECT_EQ(decoded.blocksWide[0], 80); // 40 MCUs of two luma blocks
    EXPECT_EQ(decoded.blocksHigh[0], 60); // 30 MCU rows
}

// One tile of coefficients chosen to carry the block rules: the entropy-coded
// data is exactly the bits of its six blocks, padded with 1 bits.
TEST(Converter, EntropyDataOfASingleTileIsExact) {
    Converter c;
    sendTables(*c.converter, {flatTable(1), flatTable(1)});
    std::vector<Block> blocks(6, zeroBlock());
    blocks[1][mx::kJPEGZigZagToNatural[63]] = 1; // Y1: only position 63
    const Bytes scan = scanOf(blocks, 6);
    const auto frame = frameOf(16, 16, 0, scan);
    c.converter->processFrame(frame);
    ASSERT_EQ(c.receiver->segments.size(), 1u);
    const Bytes data = c.receiver->segments[0].items[14];
    // Y0: DC 00, EOB 1010. Y1: DC 00, three ZRL 11111111001, run 14 size 1
    // 1111111111101011 + 1, no EOB. Y2, Y3: 00 1010. Cb, Cr: DC 00, EOB 00.
    const std::string bits = std::string("001010") + "00" + "11111111001" + "11111111001" +
                             "11111111001" + "1111111111101011" + "1" + "001010" + "001010" +
                             "0000" + "0000" + "11";
    ASSERT_EQ(bits.size() % 8, 0u);
    Bytes expected;
    for (std::size_t i = 0; i < bits.size(); i += 8) {
        expected.push_back(static_cast<std::uint8_t>(std::stoi(bits.substr(i, 8), nullptr, 2)));
        if (expected.back() == 0xFF) {
            expected.push_back(0x00);
        }
    }
    EXPECT_EQ(data, expected);
}

// --- Reusing the scan of full frames -------------------------------------------

// A full Y22U11V11 frame with the Annex K tables lends its scan bytes to the
// image, and an image after a partial frame takes over the bits of the
// tiles that did not change (nor did the tile before them, whose DC values
// they are predicted from). Coded block by block instead, every image is
// byte for byte the same: over full and partial frames, a frame that fails
// half-way (its replaced tiles must be coded again) and one coding chosen
// tiles.
TEST(Converter, ReusedBitsEqualTheCodedImage) {
    for (const bool partial : {false, true}) {
        SCOPED_TRACE(partial ? "partial" : "full");
        mxpegwriter::WriterConfig config;
        config.width = 100;
        config.height = 70;
        config.partial = partial;
        mxpegwriter::StreamWriter writer(config);
        mxpegwriter::SceneGenerator scene(100, 70, 9);
        Converter reusing, coding;
        coding.converter->setReuse(false);
        std::size_t keptTiles = 0;
        for (int i = 0; i < 7; ++i) {
            mxpegwriter::FrameExtras extras;
            if (i == 5) {
                extras.tiles = std::vector<int>{0, 7, 8, 20};
            }
            Bytes frame = writer.encodeFrame(scene.frame(i), extras);
            if (i == 3) {
                // Cut the scan short: the frame fails after replacing some
                // tiles, and sends nothing.
                frame.resize(frame.size() - frame.size() / 3);
                while (frame.back() == 0xFF) {
                    frame.pop_back();
                }
                frame.push_back(0xFF);
                frame.push_back(0xD9);
            }
            reusing.feed(frame);
            coding.feed(frame);
            if (i == 3) {
                EXPECT_TRUE(reusing.converter->errorState());
                continue;
            }
            EXPECT_EQ(reusing.converter->lastImageReusedScan(), !writer.lastFrameHadBitmask());
            EXPECT_FALSE(coding.converter->lastImageReusedScan());
            EXPECT_EQ(coding.converter->lastImageKeptTiles(), 0u);
            keptTiles += reusing.converter->lastImageKeptTiles();
        }
        ASSERT_EQ(reusing.images().size(), 6u);
        EXPECT_TRUE(reusing.images() == coding.images());
        if (partial) {
            EXPECT_GT(keptTiles, 0u);
        }
    }
}

// A scan padded with 0 bits and followed by stray bytes: the image takes
// exactly the blocks' bits, pads them with 1 bits, and stuffs the last byte
// when the padding makes it 0xFF.
TEST(Converter, ReusedScanIsCutAtItsLastBitAndPaddedWithOnes) {
    bool sawStuffedLastByte = false;
    for (int dc = 0; dc < 64 && !sawStuffedLastByte; ++dc) {
        for (int last = 1; last <= 7 && !sawStuffedLastByte; last += 2) {
            std::vector<Block> blocks(6, zeroBlock());
            blocks[0][0] = static_cast<std::int16_t>(dc);
            blocks[5][mx::kJPEGZigZagToNatural[63]] = static_cast<std::int16_t>(last);
            std::uint64_t bits = 0;
            const Bytes onePadded = scanOf(blocks, 6, &bits);
            const unsigned rest = static_cast<unsigned>(bits % 8);
            // The last data byte: before "FF 00 FF D9" or "FF D9".
            const bool lastIsFF = onePadded.size() >= 4 &&
                                  onePadded[onePadded.size() - 4] == 0xFF &&
                                  onePadded[onePadded.size() - 3] == 0x00;
            if (rest == 0 || !lastIsFF) {
                continue;
            }
            sawStuffedLastByte = true;
            // The same bits padded with zeros, without the stuffed byte
            // that padding with ones made necessary, and two stray bytes.
            Bytes zeroPadded(onePadded.begin(), onePadded.end() - 4);
            zeroPadded.push_back(static_cast<std::uint8_t>(0xFF & ~((1u << (8 - rest)) - 1)));
            zeroPadded.insert(zeroPadded.end(), {0x00, 0x5A, 0xFF, 0xD9});

            Converter reusing, coding;
            coding.converter->setReuse(false);
            for (Converter* c : {&reusing, &coding}) {
                sendTables(*c->converter, {flatTable(1), flatTable(1)});
                c->converter->processFrame(frameOf(16, 16, 0, zeroPadded));
                ASSERT_EQ(c->receiver->segments.size(), 1u);
            }
            EXPECT_TRUE(reusing.converter->lastImageReusedScan());
            const Bytes data = reusing.receiver->segments[0].items[14];
            EXPECT_EQ(data, coding.receiver->segments[0].items[14]);
            EXPECT_EQ(data, Bytes(onePadded.begin(), onePadded.end() - 2));
            EXPECT_EQ(data.back(), 0x00);
            EXPECT_EQ(data[data.size() - 2], 0xFF);
        }
    }
    EXPECT_TRUE(sawStuffedLastByte) << "no block set ended in an all-ones byte";
}

// --- Against the writer's canvas: full and partial streams ------------------

struct StreamCase {
    const char* name;
    int width, height;
    bool partial;
    int quality;
};

class ConverterOnWriterStreams : public ::testing::TestWithParam<StreamCase> {};

// Every image of the stream decodes without a warning, and its coefficients
// are those of the writer's canvas after the same frame: every tile holds its
// latest coded version, uncoded tiles of partial frames included.
TEST_P(ConverterOnWriterStreams, EveryImageDecodesCleanlyToTheCanvas) {
    const StreamCase& p = GetParam();
    mxpegwriter::WriterConfig config;
    config.width = p.width;
    config.height = p.height;
    config.partial = p.partial;
    config.quality = p.quality;
    mxpegwriter::StreamWriter writer(config);
    mxpegwriter::SceneGenerator scene(p.width, p.height, 11);
    Converter c;
    int partialFrames = 0;
    for (int i = 0; i < 6; ++i) {
        const Bytes frame = writer.encodeFrame(scene.frame(i));
        partialFrames += writer.lastFrameHadBitmask() ? 1 : 0;
        // Feed frame by frame: the parser hands a frame on at the end of
        // input, so each feed converts exactly one frame.
        c.feed(frame);
        ASSERT_EQ(c.receiver->segments.size(), static_cast<std::size_t>(i + 1));
        const Decoded ours = decodeJpeg(c.receiver->segments.back().joined(), false);
        ASSERT_TRUE(ours.ok) << "frame " << i << ": " << ours.error;
        EXPECT_TRUE(ours.warnings.empty()) << "frame " << i << ": " << ours.warnings.front();
        const Decoded canvas = decodeJpeg(writer.canvasJpeg(), false);
        ASSERT_TRUE(canvas.ok) << canvas.error;
        EXPECT_EQ(ours.width, p.width);
        EXPECT_EQ(ours.height, p.height);
        for (int comp = 0; comp < 3; ++comp) {
            ASSERT_EQ(ours.blocksWide[comp], canvas.blocksWide[comp]);
            ASSERT_EQ(ours.blocksHigh[comp], canvas.blocksHigh[comp]);
            EXPECT_EQ(ours.quant[comp], canvas.quant[comp]) << "component " << comp;
            ASSERT_TRUE(ours.coefficients[comp] == canvas.coefficients[comp])
                << "frame " << i << " component " << comp;
        }
    }
    if (p.partial) {
        EXPECT_GT(partialFrames, 0) << "the scene should make partial frames";
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ConverterOnWriterStreams,
                         ::testing::Values(StreamCase{"full_64x48", 64, 48, false, 80},
                                           StreamCase{"partial_64x48", 64, 48, true, 80},
                                           StreamCase{"full_100x70", 100, 70, false, 80},
                                           StreamCase{"partial_100x70", 100, 70, true, 80},
                                           StreamCase{"partial_640x480", 640, 480, true, 80},
                                           StreamCase{"full_33x17_quality_100", 33, 17, false, 100},
                                           StreamCase{"partial_1280x960", 1280, 960, true, 75}),
                         [](const ::testing::TestParamInfo<StreamCase>& info) {
                             return std::string(info.param.name);
                         });

// A frame that codes one tile changes that tile only.
TEST(Converter, FrameCodingOneTileKeepsEveryOtherTile) {
    mxpegwriter::WriterConfig config;
    config.width = 64;
    config.height = 48;
    mxpegwriter::StreamWriter writer(config);
    mxpegwriter::SceneGenerator scene(64, 48, 3);
    Converter c;
    c.feed(writer.encodeFrame(scene.frame(0)));
    mxpegwriter::FrameExtras extras;
    extras.tiles = std::vector<int>{5}; // column 1, row 1 of 4 x 3
    // The inverted picture, so that tile 5 really changes.
    mxpegwriter::RgbImage inverted = scene.frame(0);
    for (std::uint8_t& v : inverted.pixels) {
        v = static_cast<std::uint8_t>(255 - v);
    }
    c.feed(writer.encodeFrame(inverted, extras));
    ASSERT_EQ(c.receiver->segments.size(), 2u);
    const Decoded before = decodeJpeg(c.receiver->segments[0].joined(), false);
    const Decoded after = decodeJpeg(c.receiver->segments[1].joined(), false);
    ASSERT_TRUE(before.ok && after.ok);
    int changedTiles = 0;
    for (int ty = 0; ty < 3; ++ty) {
        for (int tx = 0; tx < 4; ++tx) {
            bool same = true;
            for (int b = 0; b < 4; ++b) {
                same &= std::equal(before.block(0, 2 * tx + b % 2, 2 * ty + b / 2),
                                   before.block(0, 2 * tx + b % 2, 2 * ty + b / 2) + 64,
                                   after.block(0, 2 * tx + b % 2, 2 * ty + b / 2));
            }
            for (int comp = 1; comp < 3; ++comp) {
                same &= std::equal(before.block(comp, tx, ty), before.block(comp, tx, ty) + 64,
                                   after.block(comp, tx, ty));
            }
            if (!same) {
                ++changedTiles;
                EXPECT_EQ(ty * 4 + tx, 5);
            }
        }
    }
    EXPECT_EQ(changedTiles, 1);
}

// --- Mode Y21U11V11 -----------------------------------------------------------

// Luma blocks keep their coefficients: MCU row 2r gives Y0, Y1 and row 2r + 1
// gives Y2, Y3 of tile row r. Chroma is averaged over row pairs, so the
// samples can only be compared within what the averaging changes: measured
// against the writer's 2x1 canvas, decoded the same way.
struct HalfHeightCase {
    const char* name;
    int width, height;
    int quality;
    // Bounds on the difference to the row-averaged canvas: at quality 100
    // (all quantizers 1) only the transforms' rounding remains.
    double meanBound;
    int maxBound;
};

class ConverterHalfHeight : public ::testing::TestWithParam<HalfHeightCase> {};

TEST_P(ConverterHalfHeight, LumaIsKeptAndChromaIsAveragedRowPairs) {
    const HalfHeightCase& p = GetParam();
    mxpegwriter::WriterConfig config;
    config.width = p.width;
    config.height = p.height;
    config.mode = mxpegwriter::SamplingMode::Y21U11V11;
    config.quality = p.quality;
    mxpegwriter::StreamWriter writer(config);
    mxpegwriter::SceneGenerator scene(p.width, p.height, 5);
    Converter c;
    for (int i = 0; i < 3; ++i) {
        c.feed(writer.encodeFrame(scene.frame(i)));
        ASSERT_EQ(c.receiver->segments.size(), static_cast<std::size_t>(i + 1))
            << "frame " << i << " was not converted";
        const Decoded ours = decodeJpeg(c.receiver->segments.back().joined());
        ASSERT_TRUE(ours.ok) << ours.error;
        EXPECT_TRUE(ours.warnings.empty());
        EXPECT_EQ(ours.h[0], 2);
        EXPECT_EQ(ours.v[0], 2);
        EXPECT_EQ(ours.width, p.width);
        EXPECT_EQ(ours.height, p.height);
        const Decoded canvas = decodeJpeg(writer.canvasJpeg());
        ASSERT_TRUE(canvas.ok) << canvas.error;
        ASSERT_EQ(canvas.v[0], 1);
        const int lumaRows = (p.height + 7) / 8;
        const int lumaColumns = 2 * ((p.width + 15) / 16);
        for (int by = 0; by < lumaRows; ++by) {
            for (int bx = 0; bx < lumaColumns; ++bx) {
                ASSERT_TRUE(std::equal(ours.block(0, bx, by), ours.block(0, bx, by) + 64,
                                       canvas.block(0, bx, by)))
                    << "luma block " << bx << "," << by;
            }
        }
        // Samples: luma equal (same coefficients, same IDCT). Chroma is
        // compared twice: with the canvas itself (what the averaging costs
        // against the 2x1 picture a scan decoder shows) and with the
        // canvas's row pairs averaged (what the converter should produce;
        // the rest is the round trip through the transforms and the
        // requantization).
        int maxVsCanvas = 0, maxVsAveraged = 0;
        double sumVsCanvas = 0, sumVsAveraged = 0;
        for (int y = 0; y < p.height; ++y) {
            const int pairTop = y & ~1;
            const int pairBottom = std::min(pairTop + 1, p.height - 1);
            for (int x = 0; x < p.width; ++x) {
                const std::size_t s = (static_cast<std::size_t>(y) * p.width + x) * 3;
                ASSERT_EQ(ours.ycc[s], canvas.ycc[s]) << x << "," << y;
                for (std::size_t k = 1; k < 3; ++k) {
                    const int top =
                        canvas.ycc[(static_cast<std::size_t>(pairTop) * p.width + x) * 3 + k];
                    const int bottom =
                        canvas.ycc[(static_cast<std::size_t>(pairBottom) * p.width + x) * 3 + k];
                    const int vsCanvas = std::abs(ours.ycc[s + k] - canvas.ycc[s + k]);
                    // The converter halves each row before adding them.
                    const int vsAveraged = std::abs(ours.ycc[s + k] - ((top >> 1) + (bottom >> 1)));
                    maxVsCanvas = std::max(maxVsCanvas, vsCanvas);
                    maxVsAveraged = std::max(maxVsAveraged, vsAveraged);
                    sumVsCanvas += vsCanvas;
                    sumVsAveraged += vsAveraged;
                }
            }
        }
        const double samples = 2.0 * p.width * p.height;
        std::printf("%s frame %d: chroma vs 2x1 canvas max %d mean %.3f; vs row-averaged canvas "
                    "max %d mean %.3f\n",
                    p.name, i, maxVsCanvas, sumVsCanvas / samples, maxVsAveraged,
                    sumVsAveraged / samples);
        EXPECT_LE(sumVsAveraged / samples, p.meanBound);
        EXPECT_LE(maxVsAveraged, p.maxBound);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ConverterHalfHeight,
                         ::testing::Values(HalfHeightCase{"s32x16_q100", 32, 16, 100, 0.5, 4},
                                           HalfHeightCase{"s64x48_q100", 64, 48, 100, 0.5, 4},
                                           // ceil(height / 8) odd: 15 and 9 MCU rows
                                           HalfHeightCase{"s160x120_q100", 160, 120, 100, 0.5, 4},
                                           HalfHeightCase{"s100x70_q100", 100, 70, 100, 0.5, 4},
                                           HalfHeightCase{"s640x480_q80", 640, 480, 80, 3.0, 96},
                                           HalfHeightCase{"s100x70_q80", 100, 70, 80, 3.0, 96}),
                         [](const ::testing::TestParamInfo<HalfHeightCase>& info) {
                             return std::string(info.param.name);
                         });

// Chroma halves land where they belong: flat Cb of 40 above and -40 below
// (sample values, table 1) gives rows 0-7 near 168 and rows 8-15 near 88.
TEST(Converter, HalfHeightChromaHalvesKeepTheirPlace) {
    Converter c;
    sendTables(*c.converter, {flatTable(1), flatTable(1)});
    std::vector<Block> blocks(8, zeroBlock());
    blocks[2][0] = 320;  // upper MCU Cb: DC 8 x 40
    blocks[6][0] = -320; // lower MCU Cb
    const Bytes scan = scanOf(blocks, 4);
    c.converter->processFrame(frameOf(16, 16, 1, scan));
    ASSERT_EQ(c.receiver->segments.size(), 1u);
    const Decoded d = decodeJpeg(c.receiver->segments[0].joined());
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_TRUE(d.warnings.empty());
    for (int y = 0; y < 16; ++y) {
        const int cb = d.ycc[(static_cast<std::size_t>(y) * 16 + 5) * 3 + 1];
        EXPECT_NEAR(cb, y < 8 ? 168 : 88, 1) << "row " << y;
        EXPECT_NEAR(d.ycc[(static_cast<std::size_t>(y) * 16 + 5) * 3 + 2], 128, 1);
    }
}

// A zero quantizer entry is not allowed by JPEG: the converter requantizes
// with 1 there and writes 1 into the image's table.
TEST(Converter, ZeroChromaQuantizerEntriesCountAsOne) {
    Converter c;
    std::vector<std::uint8_t> chroma = flatTable(4);
    chroma[0] = 0;
    chroma[9] = 0;
    sendTables(*c.converter, {flatTable(2), chroma});
    std::vector<Block> blocks(8, zeroBlock());
    blocks[2][0] = 20;
    blocks[2][9] = 3;
    blocks[6][1] = -5;
    const Bytes scan = scanOf(blocks, 4);
    c.converter->processFrame(frameOf(16, 16, 1, scan));
    ASSERT_EQ(c.receiver->segments.size(), 1u);
    const Decoded d = decodeJpeg(c.receiver->segments[0].joined());
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_TRUE(d.warnings.empty());
    EXPECT_EQ(d.quant[1][0], 1);
    EXPECT_EQ(d.quant[1][9], 1);
    EXPECT_EQ(d.quant[1][1], 4);
    EXPECT_FALSE(c.converter->errorState());
}

// --- Quantization tables --------------------------------------------------------

// Cr with a table of its own gets a third DQT and refers to it; with equal
// values the image keeps two tables, whatever slot Cr named.
TEST(Converter, CrTableDifferentFromCbIsWrittenAsThirdTable) {
    struct Case {
        const char* name;
        std::uint8_t crValue;
        bool third;
    } cases[] = {{"different", 9, true}, {"equal values in another slot", 5, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Converter c;
        sendTables(*c.converter, {flatTable(3), flatTable(5), flatTable(k.crValue)});
        std::vector<Block> blocks(6, zeroBlock());
        blocks[5][0] = 7;
        const Bytes scan = scanOf(blocks, 6);
        c.converter->processFrame(frameOf(16, 16, 0, scan, 2));
        ASSERT_EQ(c.receiver->segments.size(), 1u);
        const auto& items = c.receiver->segments[0].items;
        ASSERT_EQ(items.size(), k.third ? 17u : 16u);
        const Bytes& sof = items[k.third ? 5 : 4];
        ASSERT_EQ(sof.size(), 19u);
        EXPECT_EQ(sof[18], k.third ? 2 : 1);
        const Decoded d = decodeJpeg(c.receiver->segments[0].joined(), false);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_TRUE(d.warnings.empty());
        EXPECT_EQ(d.quantNumber[2], k.third ? 2 : 1);
        EXPECT_EQ(d.quant[2], std::vector<std::uint16_t>(64, k.crValue));
        EXPECT_EQ(d.quant[1], std::vector<std::uint16_t>(64, 5));
        EXPECT_EQ(d.block(2, 0, 0)[0], 7);
    }
}

// --- Coefficient limits ---------------------------------------------------------

// DC values beyond +-1023 (only a faulty scan has them) are kept within it,
// so that the encoder's bound of 2046 between neighbours always holds.
TEST(Converter, ExtremeDCValuesStayCodable) {
    struct Case {
        const char* name;
        int dc[6];       // absolute values the scan codes (Y0..Y3, Cb, Cr)
        int expected[6]; // what the image carries
    } cases[] = {
        {"1023 next to -1023 is a difference of 2046",
         {1023, -1023, 1023, -1023, 1023, -1023},
         {1023, -1023, 1023, -1023, 1023, -1023}},
        {"beyond 1023 is clamped",
         {1500, 3000, 1000, -1000, -2000, 1600},
         {1023, 1023, 1000, -1000, -1023, 1023}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Converter c;
        sendTables(*c.converter, {flatTable(1), flatTable(1)});
        std::vector<Block> blocks(6, zeroBlock());
        for (int i = 0; i < 6; ++i) {
            blocks[static_cast<std::size_t>(i)][0] = static_cast<std::int16_t>(k.dc[i]);
        }
        const Bytes scan = scanOf(blocks, 6);
        c.converter->processFrame(frameOf(16, 16, 0, scan));
        ASSERT_EQ(c.receiver->segments.size(), 1u);
        const Decoded d = decodeJpeg(c.receiver->segments[0].joined(), false);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_TRUE(d.warnings.empty());
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(d.block(0, i % 2, i / 2)[0], k.expected[i]) << "Y" << i;
        }
        EXPECT_EQ(d.block(1, 0, 0)[0], k.expected[4]);
        EXPECT_EQ(d.block(2, 0, 0)[0], k.expected[5]);
    }
}

// A block that fails after its DC was stored leaves that DC in the buffer:
// it is clamped too, or a later frame keeping the tile could not be coded.
TEST(Converter, DCOfAFailedBlockIsClampedToo) {
    Converter c;
    sendTables(*c.converter, {flatTable(1), flatTable(1)});
    std::vector<Block> blocks(2, zeroBlock());
    blocks[0][0] = 2040; // difference 2040: 20 bits, then EOB: 3 bytes
    blocks[1][0] = 4080; // difference 2040 again, bits 24..43
    blocks[1][1] = 5;
    Bytes scan = scanOf(blocks, 6);
    // Keep 6 data bytes (48 bits, stuffed zeros kept with their 0xFF): Y1's
    // DC is whole, its first AC coefficient runs into the end-of-image
    // marker.
    std::size_t cut = 0;
    for (int dataBytes = 0; dataBytes < 6; ++dataBytes) {
        cut += scan[cut] == 0xFF ? 2 : 1;
    }
    scan.resize(cut);
    scan.push_back(0xFF);
    scan.push_back(0xD9);
    c.converter->processFrame(frameOf(32, 16, 0, scan));
    EXPECT_TRUE(c.converter->errorState());
    EXPECT_TRUE(c.receiver->segments.empty());

    const Bytes second = scanOf(std::vector<Block>(6, zeroBlock()), 6);
    const Bytes bitmask = {0x40}; // tile 1 only
    ASSERT_NO_THROW(c.converter->processFrame(frameOf(32, 16, 0, second, 1, &bitmask)));
    ASSERT_EQ(c.receiver->segments.size(), 1u);
    const Decoded d = decodeJpeg(c.receiver->segments[0].joined(), false);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.block(0, 0, 0)[0], 1023);
    EXPECT_EQ(d.block(0, 1, 0)[0], 1023);
}

// An AC value beyond the codable 1023 (here 1500, size 11, from a scan whose
// own Huffman table has such a symbol) is saturated to 1023.
TEST(Converter, ACValueOfSize11IsSaturated) {
    Converter c;
    sendTables(*c.converter, {flatTable(1), flatTable(1)});
    // A luminance AC table of its own: 00 -> EOB, 01 -> run 0 size 11.
    const std::uint8_t ac[18] = {0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x0B};
    c.converter->setHuffmanTable(mxmHuffmanTableId(1, 0), ac);
    // Y0: DC size 0 (00), AC 01 + 1500 in 11 bits (10111011100), EOB 00.
    // Y1..Y3: 00 00. Cb, Cr with the chrominance tables: DC 00, EOB 00.
    const std::string bits = std::string("00") + "01" + "10111011100" + "00" + "0000" + "0000" +
                             "0000" + "0000" + "0000" + "11111";
    Bytes scan;
    for (std::size_t i = 0; i < bits.size(); i += 8) {
        scan.push_back(static_cast<std::uint8_t>(std::stoi(bits.substr(i, 8), nullptr, 2)));
    }
    scan.push_back(0xFF);
    scan.push_back(0xD9);
    c.converter->processFrame(frameOf(16, 16, 0, scan));
    ASSERT_EQ(c.receiver->segments.size(), 1u) << "errorState " << c.converter->errorState();
    const Decoded d = decodeJpeg(c.receiver->segments[0].joined(), false);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_TRUE(d.warnings.empty());
    EXPECT_EQ(d.block(0, 0, 0)[1], 1023);
}

// --- Output area ----------------------------------------------------------------

// Dense coefficients everywhere in a 640 x 480 frame make about 1.5 MB of
// entropy-coded data, more than the first 1 MiB: the area grows and the
// image is whole. Twice the raw size (1536 bytes per tile) stays the bound:
// stuffing-heavy data above it ends in the terminal failure.
TEST(Converter, OutputAreaGrowsUpToItsBound) {
    auto denseTile = [](int value, bool alternate) {
        std::vector<Block> tile(6, zeroBlock());
        for (Block& b : tile) {
            for (int k = 1; k < 64; ++k) {
                b[mx::kJPEGZigZagToNatural[k]] =
                    static_cast<std::int16_t>(k % 2 || !alternate ? value : -value);
            }
        }
        return tile;
    };
    {
        Converter c;
        sendTables(*c.converter, {flatTable(1), flatTable(1)});
        std::vector<Block> blocks;
        for (int t = 0; t < 40 * 30; ++t) {
            const auto tile = denseTile(600, true);
            blocks.insert(blocks.end(), tile.begin(), tile.end());
        }
        const Bytes scan = scanOf(blocks, 6);
        c.converter->processFrame(frameOf(640, 480, 0, scan));
        ASSERT_EQ(c.receiver->segments.size(), 1u);
        EXPECT_GT(c.receiver->segments[0].items[14].size(), std::size_t{1} << 20);
        EXPECT_GT(c.converter->outputCapacity(), std::size_t{1} << 20);
        const Decoded d = decodeJpeg(c.receiver->segments[0].joined(), false);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_TRUE(d.warnings.empty());
        EXPECT_EQ(d.block(0, 79, 59)[1], 600);
    }
    {
        // 1023 everywhere: 26 bits per coefficient, 21 of them 1 bits in a
        // row, so that stuffing adds half again: about 1.9 KiB per tile.
        Converter c;
        sendTables(*c.converter, {flatTable(1), flatTable(1)});
        std::vector<Block> blocks;
        const int tiles = 80 * 60;
        for (int t = 0; t < tiles; ++t) {
            const auto tile = denseTile(1023, false);
            blocks.insert(blocks.end(), tile.begin(), tile.end());
        }
        const Bytes scan = scanOf(blocks, 6);
        const auto frame = frameOf(1280, 960, 0, scan);
        try {
            c.converter->processFrame(frame);
            FAIL() << "expected the terminal failure";
        } catch (const mxmTerminalException& e) {
            EXPECT_EQ(
                std::string(e.messages().join("").text()).rfind("Huffman buffer overflow!", 0), 0u);
        }
        EXPECT_TRUE(c.receiver->segments.empty());
        EXPECT_TRUE(c.receiver->pending.empty()) << "nothing of the image is sent";
    }
}

// --- Damaged streams ---------------------------------------------------------------

// Streams with random bytes changed: whatever frames survive the parser and
// the scan decoding, every image sent is a JPEG that libjpeg-turbo reads
// without a warning, the same with and without reuse, and nothing throws.
TEST(Converter, DamagedStreamsYieldOnlyCleanImages) {
    std::mt19937 random(99);
    int images = 0;
    for (int round = 0; round < 200; ++round) {
        mxpegwriter::WriterConfig config;
        config.width = 48 + 16 * (round % 3);
        config.height = 40 + 8 * (round % 4);
        config.partial = round % 2 == 0;
        config.mode = round % 5 == 0 ? mxpegwriter::SamplingMode::Y21U11V11
                                     : mxpegwriter::SamplingMode::Y22U11V11;
        mxpegwriter::StreamWriter writer(config);
        mxpegwriter::SceneGenerator scene(config.width, config.height,
                                          static_cast<std::uint64_t>(round));
        Bytes stream;
        for (int i = 0; i < 3; ++i) {
            const Bytes f = writer.encodeFrame(scene.frame(i));
            stream.insert(stream.end(), f.begin(), f.end());
        }
        const int changes = 1 + static_cast<int>(random() % 6);
        for (int n = 0; n < changes; ++n) {
            stream[random() % stream.size()] = static_cast<std::uint8_t>(random());
        }
        Converter c, coding;
        coding.converter->setReuse(false);
        ASSERT_NO_THROW(c.feed(stream)) << "round " << round;
        ASSERT_NO_THROW(coding.feed(stream)) << "round " << round;
        // With and without reuse the images carry the same coefficients.
        // (A damaged scan may code them unusually, say a run of sixteen
        // zeros before an end of block; its reused bytes then differ from
        // coding afresh, as any two codings of the same blocks may.)
        const std::vector<Bytes> reused = c.images();
        const std::vector<Bytes> coded = coding.images();
        ASSERT_EQ(reused.size(), coded.size()) << "round " << round;
        for (std::size_t i = 0; i < reused.size(); ++i) {
            const Decoded d = decodeJpeg(reused[i], false);
            ASSERT_TRUE(d.ok) << "round " << round << ": " << d.error;
            ASSERT_TRUE(d.warnings.empty()) << "round " << round << ": " << d.warnings.front();
            if (reused[i] != coded[i]) {
                const Decoded e = decodeJpeg(coded[i], false);
                ASSERT_TRUE(e.ok) << e.error;
                for (int comp = 0; comp < 3; ++comp) {
                    ASSERT_TRUE(d.coefficients[comp] == e.coefficients[comp]) << "round " << round;
                }
            }
            ++images;
        }
    }
    EXPECT_GT(images, 100);
}

// --- Component behaviour --------------------------------------------------------

TEST(Converter, FailuresDropTheFrameAndSetTheErrorState) {
    mxpegwriter::WriterConfig config;
    config.width = 64;
    config.height = 48;
    mxpegwriter::StreamWriter writer(config);
    const Bytes good = writer.encodeFrame(mxpegwriter::SceneGenerator(64, 48, 2).frame(0));

    {
        SCOPED_TRACE("no receiver");
        MxPEGScanToJPEGConverterSoftwareOnly converter;
        mx::MxPEGParserCore parser;
        parser.setReceiver(&converter);
        parser.feed(good.data(), static_cast<int>(good.size()));
        parser.finishStream();
        EXPECT_TRUE(converter.errorState());
    }
    {
        SCOPED_TRACE("truncated scan");
        Converter c;
        c.feed(good);
        ASSERT_EQ(c.receiver->segments.size(), 1u);
        // Scan data cut short: the end-of-image marker comes too early.
        Bytes cut(good.begin(), good.end() - 40);
        while (cut.back() == 0xFF) {
            cut.pop_back();
        }
        cut.push_back(0xFF);
        cut.push_back(0xD9);
        c.feed(cut);
        EXPECT_EQ(c.receiver->segments.size(), 1u);
        EXPECT_TRUE(c.receiver->pending.empty());
        EXPECT_TRUE(c.converter->errorState());
        EXPECT_TRUE(c.receiver->error);
        // Sticky, and later frames still convert.
        c.feed(good);
        EXPECT_EQ(c.receiver->segments.size(), 2u);
        EXPECT_TRUE(c.converter->errorState());
    }
    {
        SCOPED_TRACE("bitmask in Y21U11V11");
        Converter c;
        sendTables(*c.converter, {flatTable(1), flatTable(1)});
        const Bytes scan = scanOf(std::vector<Block>(8, zeroBlock()), 4);
        const Bytes bitmask = {0xFF};
        c.converter->processFrame(frameOf(16, 16, 1, scan, 1, &bitmask));
        EXPECT_TRUE(c.receiver->segments.empty());
        EXPECT_TRUE(c.converter->errorState());
    }
    {
        SCOPED_TRACE("bitmask shorter than the grid");
        Converter c;
        sendTables(*c.converter, {flatTable(1), flatTable(1)});
        const Bytes scan = scanOf(std::vector<Block>(6 * 9, zeroBlock()), 6);
        const Bytes bitmask = {0xFF}; // 9 tiles need 2 bytes
        c.converter->processFrame(frameOf(48, 48, 0, scan, 1, &bitmask));
        EXPECT_TRUE(c.receiver->segments.empty());
        EXPECT_TRUE(c.converter->errorState());
    }
    {
        SCOPED_TRACE("frame too large");
        Converter c;
        sendTables(*c.converter, {flatTable(1), flatTable(1)});
        const Bytes scan = scanOf(std::vector<Block>(6, zeroBlock()), 6);
        c.converter->processFrame(frameOf(65535, 65535, 0, scan));
        EXPECT_TRUE(c.receiver->segments.empty());
        EXPECT_TRUE(c.converter->errorState());
    }
}

TEST(Converter, NewCoefficientBufferIsMidGrey) {
    // A first frame whose bitmask codes only tile 0: all other tiles are
    // all-zero coefficients, mid-grey (128) after decoding.
    Converter c;
    sendTables(*c.converter, {flatTable(1), flatTable(1)});
    std::vector<Block> blocks(6, zeroBlock());
    blocks[0][0] = -100;
    const Bytes scan = scanOf(blocks, 6);
    const Bytes bitmask = {0x80, 0x00};
    c.converter->processFrame(frameOf(48, 48, 0, scan, 1, &bitmask));
    ASSERT_EQ(c.receiver->segments.size(), 1u);
    const Decoded d = decodeJpeg(c.receiver->segments[0].joined());
    ASSERT_TRUE(d.ok) << d.error;
    for (int y = 16; y < 48; ++y) {
        for (int x = 0; x < 48; ++x) {
            const std::size_t s = (static_cast<std::size_t>(y) * 48 + x) * 3;
            ASSERT_EQ(d.ycc[s], 128);
            ASSERT_EQ(d.ycc[s + 1], 128);
            ASSERT_EQ(d.ycc[s + 2], 128);
        }
    }
}

TEST(Converter, CapabilitiesReceiverOwnershipAndAudio) {
    MxPEGScanToJPEGConverterSoftwareOnly::Invoker invoker;
    const char* expected[] = {"MxPEGScanToJPEGConverterSoftwareOnly",
                              "IComponent",
                              "IMxPEGScanToJPEGConverter",
                              "IUndecodedMxPEGFrameReceiver",
                              "ISendsSegmentedStream",
                              "IErrorState"};
    std::unique_ptr<mx::IComponent> instance(invoker.newComponentInstance());
    ASSERT_NE(dynamic_cast<MxPEGScanToJPEGConverterSoftwareOnly*>(instance.get()), nullptr);
    for (mx::IComponent* component : {static_cast<mx::IComponent*>(&invoker), instance.get()}) {
        auto list = component->enumerateCapabilities();
        ASSERT_EQ(list->size(), 6);
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(std::string((*list)[i].text()), expected[i]);
        }
        auto id = component->getCapabilityValues("_id");
        ASSERT_EQ(id->size(), 1);
        EXPECT_EQ(std::string((*id)[0].text()), "MxPEGScanToJPEGConverterSoftwareOnly");
        EXPECT_EQ(component->getCapabilityValues("_ID")->size(), 0);
        EXPECT_EQ(component->getCapabilityValues("_obsoletes")->size(), 0);
    }

    int destroyed = 0;
    {
        MxPEGScanToJPEGConverterSoftwareOnly converter;
        auto* first = new RecordingReceiver(&destroyed);
        converter.setSegmentedStreamReceiver(first);
        auto* second = new RecordingReceiver(&destroyed);
        converter.setSegmentedStreamReceiver(second);
        EXPECT_EQ(destroyed, 1); // the first was destroyed when replaced
        const std::uint8_t audio[4] = {1, 2, 3, 4};
        converter.processAudioBlock(mxmAudioBlockInfo(1, 2, 4), audio);
        EXPECT_TRUE(second->pending.empty());
        EXPECT_TRUE(second->segments.empty());
        converter.setErrorState();
        EXPECT_TRUE(second->error);
        EXPECT_TRUE(converter.errorState());
    }
    EXPECT_EQ(destroyed, 2);
}

// --- Against the scan decoder's picture ------------------------------------------

namespace againstdecoder {

using convertertest::PictureReceiver;

struct DecoderCase {
    const char* name;
    int width, height;
    bool partial;
    mxpegwriter::SamplingMode mode;
    int maxBound; // per R, G, B value
    double meanBound;
};

class ConverterAgainstDecoder : public ::testing::TestWithParam<DecoderCase> {};

// libjpeg-turbo decodes our image to YCbCr (integer IDCT, box upsampling),
// the decoder's own colour formula makes RGB of it, and that must match the
// decoder's picture of the same frame: in Y22U11V11 within what the two
// integer IDCTs differ by, in Y21U11V11 within what the row averaging of
// chroma changes (measured and printed).
TEST_P(ConverterAgainstDecoder, ImagesMatchTheDecodersPictures) {
    const DecoderCase& p = GetParam();
    mxpegwriter::WriterConfig config;
    config.width = p.width;
    config.height = p.height;
    config.partial = p.partial;
    config.mode = p.mode;
    mxpegwriter::StreamWriter writer(config);
    mxpegwriter::SceneGenerator scene(p.width, p.height, 17);

    mx::MxPEGScanDecoderSoftwareOnly decoder;
    auto* picture = new PictureReceiver();
    decoder.setTileReceiver(picture);
    Converter c;
    for (int i = 0; i < 5; ++i) {
        const Bytes frame = writer.encodeFrame(scene.frame(i));
        c.feed(frame);
        mx::MxPEGParserCore parser;
        parser.setReceiver(&decoder);
        parser.feed(frame.data(), static_cast<int>(frame.size()));
        parser.finishStream();
        ASSERT_EQ(picture->frames, i + 1) << "the decoder failed frame " << i;
        ASSERT_EQ(c.receiver->segments.size(), static_cast<std::size_t>(i + 1));
        const Decoded ours = decodeJpeg(c.receiver->segments.back().joined());
        ASSERT_TRUE(ours.ok) << ours.error;
        ASSERT_TRUE(ours.warnings.empty()) << ours.warnings.front();
        int maxDiff = 0;
        double sum = 0;
        for (int y = 0; y < p.height; ++y) {
            for (int x = 0; x < p.width; ++x) {
                const std::uint8_t* ycc =
                    ours.ycc.data() + (static_cast<std::size_t>(y) * p.width + x) * 3;
                unsigned char rgb[3];
                mx::convertYCbCrToRgb(ycc[0], ycc[1], ycc[2], rgb);
                const std::uint8_t* expected = picture->pixels.data() +
                                               static_cast<std::size_t>(y) * picture->stride +
                                               static_cast<std::size_t>(x) * 3;
                for (int k = 0; k < 3; ++k) {
                    const int d = std::abs(rgb[k] - expected[k]);
                    maxDiff = std::max(maxDiff, d);
                    sum += d;
                }
            }
        }
        const double mean = sum / (3.0 * p.width * p.height);
        std::printf("%s frame %d: RGB vs scan decoder max %d mean %.3f\n", p.name, i, maxDiff,
                    mean);
        EXPECT_LE(maxDiff, p.maxBound) << "frame " << i;
        EXPECT_LE(mean, p.meanBound) << "frame " << i;
    }
}

using Mode = mxpegwriter::SamplingMode;
INSTANTIATE_TEST_SUITE_P(
    Sizes, ConverterAgainstDecoder,
    ::testing::Values(DecoderCase{"full_100x70", 100, 70, false, Mode::Y22U11V11, 4, 0.1},
                      DecoderCase{"partial_100x70", 100, 70, true, Mode::Y22U11V11, 4, 0.1},
                      DecoderCase{"partial_640x480", 640, 480, true, Mode::Y22U11V11, 4, 0.1},
                      DecoderCase{"full_33x17", 33, 17, false, Mode::Y22U11V11, 4, 0.1},
                      DecoderCase{"y21_64x48", 64, 48, false, Mode::Y21U11V11, 160, 6.0},
                      DecoderCase{"y21_160x120", 160, 120, false, Mode::Y21U11V11, 160, 6.0}),
    [](const ::testing::TestParamInfo<DecoderCase>& info) { return std::string(info.param.name); });

} // namespace againstdecoder

} // namespace
} // namespace convertertest
