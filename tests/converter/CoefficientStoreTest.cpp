// The coefficient store: the full frame it writes decodes, in our decoder,
// to exactly the picture the stream's frames left (partial frames, odd
// sizes, both samplings, tables in the first frame only); its JPEG decodes
// in libjpeg-turbo to that picture within the IDCTs' rounding; it falls
// back to the Annex K tables when the stream's own miss a symbol; a
// quantization change is requantized and counted; a damaged frame makes it
// incomplete until frames code every tile again. Full frames are kept
// unread until something needs the coefficients, with the results of
// reading every frame at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <mxpeg/IMxPEGTileReceiver.h>
#include <mxpeg/IUndecodedMxPEGFrameReceiver.h>
#include <mxpeg/JPEGBlockEncoder.h>
#include <mxpeg/MxPEGCoefficientStore.h>
#include <mxpeg/MxPEGParserCore.h>
#include <mxpeg/MxPEGScanDecoderSoftwareOnly.h>
#include <mxpeg/TileColour.h>
#include <mxpegwriter/SceneGenerator.h>
#include <mxpegwriter/StreamWriter.h>

#include "ConverterTestSupport.h"
#include "support/JpegOracle.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using convertertest::PictureReceiver;

// Our decoder, and beside it (when given) a store fed the same frames.
class Decoding : public mxmObject, public virtual mx::IUndecodedMxPEGFrameReceiver {
public:
    explicit Decoding(mx::MxPEGCoefficientStore* store = nullptr)
        : picture(new PictureReceiver()), m_store(store) {
        m_decoder.setTileReceiver(picture);
    }
    // One stream portion of whole frames, parsed on its own (tables stay).
    void feed(const Bytes& bytes) {
        mx::MxPEGParserCore parser;
        parser.setReceiver(this);
        parser.feed(bytes.data(), static_cast<int>(bytes.size()));
        parser.finishStream();
    }
    void setQuantizationTable(int id, const unsigned char* entries) override {
        m_decoder.setQuantizationTable(id, entries);
        if (m_store != nullptr) {
            m_store->setQuantizationTable(id, entries);
        }
    }
    void setHuffmanTable(const mxmHuffmanTableId& id, const unsigned char* table) override {
        m_decoder.setHuffmanTable(id, table);
        if (m_store != nullptr) {
            m_store->setHuffmanTable(id, table);
        }
    }
    void processFrame(const mxmUndecodedMxPEGFrameDescriptor& frame) override {
        m_decoder.processFrame(frame);
        if (m_store != nullptr) {
            stored.push_back(m_store->store(frame));
        }
        bitmasks.push_back(frame.tileBitmask() != nullptr);
    }
    void processAudioBlock(const mxmAudioBlockInfo&, const unsigned char*) override {}
    bool errorState() override { return false; }
    void setErrorState() override {}

    PictureReceiver* picture; // owned by the decoder
    std::vector<bool> stored;
    std::vector<bool> bitmasks;

private:
    mx::MxPEGScanDecoderSoftwareOnly m_decoder;
    mx::MxPEGCoefficientStore* m_store;
};

struct Difference {
    int max = 0;
    double psnr = 99.0;
};

// Over the picture's own pixels (not the parts of edge tiles beyond it).
Difference compare(const PictureReceiver& a, const PictureReceiver& b) {
    Difference d;
    double squares = 0;
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < 3 * a.width; ++x) {
            const std::size_t at = static_cast<std::size_t>(y) * a.stride + x;
            const int diff = std::abs(a.pixels[at] - b.pixels[at]);
            d.max = std::max(d.max, diff);
            squares += diff * diff;
        }
    }
    const double mse = squares / (3.0 * a.width * a.height);
    d.psnr = mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
    return d;
}

// What libjpeg-turbo makes of `jpeg` (box upsampling, no colour) turned to
// RGB with the decoder's formula, against the decoder's picture.
int jpegDifference(const Bytes& jpeg, const PictureReceiver& picture) {
    const haldentest::DecodedJpeg ours =
        haldentest::decodeJpeg(jpeg, haldentest::JpegOutput::YCbCr);
    EXPECT_TRUE(ours.ok) << ours.error;
    EXPECT_EQ(ours.warnings, 0) << (ours.warningTexts.empty() ? "" : ours.warningTexts.front());
    if (!ours.ok || ours.width != picture.width || ours.height != picture.height) {
        ADD_FAILURE() << "the JPEG is " << ours.width << "x" << ours.height;
        return 255;
    }
    int max = 0;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            const std::uint8_t* ycc =
                ours.pixels.data() + (static_cast<std::size_t>(y) * picture.width + x) * 3;
            unsigned char rgb[3];
            mx::convertYCbCrToRgb(ycc[0], ycc[1], ycc[2], rgb);
            const std::uint8_t* expected = picture.pixels.data() +
                                           static_cast<std::size_t>(y) * picture.stride +
                                           static_cast<std::size_t>(x) * 3;
            for (int k = 0; k < 3; ++k) {
                max = std::max(max, std::abs(rgb[k] - expected[k]));
            }
        }
    }
    return max;
}

struct StreamCase {
    const char* name;
    int width, height;
    mxpegwriter::SamplingMode mode;
    bool tablesInEveryFrame;
};

class MadeFrame : public ::testing::TestWithParam<StreamCase> {};

// After every frame of the writer's stream (the first full, the others
// partial in 4:2:0), the store's full frame decodes alone to the running
// decoder's picture bit for bit, and its JPEG within 4 levels (the IDCTs'
// rounding, as tojpeg's 4:2:0 files).
TEST_P(MadeFrame, DecodesToThePictureOfTheFrameBefore) {
    const StreamCase& p = GetParam();
    mxpegwriter::WriterConfig config;
    config.width = p.width;
    config.height = p.height;
    config.mode = p.mode;
    config.tablesInEveryFrame = p.tablesInEveryFrame;
    mxpegwriter::StreamWriter writer(config);
    const mxpegwriter::SceneGenerator scene(p.width, p.height, 3);
    mx::MxPEGCoefficientStore store;
    Decoding running(&store);
    int partial = 0;
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        running.feed(writer.encodeFrame(scene.frame(i)));
        ASSERT_EQ(running.picture->frames, i + 1);
        ASSERT_TRUE(running.stored.back());
        partial += running.bitmasks.back() ? 1 : 0;
        ASSERT_TRUE(store.complete());
        Bytes made;
        mx::MxPEGCoefficientStore::Written written;
        ASSERT_TRUE(store.writeFullFrame(made, &written));
        EXPECT_TRUE(written.streamHuffmanTables) << "the writer's tables code every symbol";
        EXPECT_EQ(written.requantizedTiles, 0u);
        Decoding alone;
        alone.feed(made);
        ASSERT_EQ(alone.picture->frames, 1);
        EXPECT_FALSE(alone.bitmasks.front()) << "a made frame is full";
        EXPECT_EQ(alone.picture->pixels, running.picture->pixels);

        Bytes jpeg;
        ASSERT_TRUE(store.writeJpeg(jpeg));
        EXPECT_LE(jpegDifference(jpeg, *running.picture), 4);
    }
    if (p.mode == mxpegwriter::SamplingMode::Y22U11V11) {
        EXPECT_GE(partial, 4) << "the case meets partial frames";
    }
}

using Mode = mxpegwriter::SamplingMode;
INSTANTIATE_TEST_SUITE_P(
    Streams, MadeFrame,
    ::testing::Values(StreamCase{"partial_320x240", 320, 240, Mode::Y22U11V11, true},
                      StreamCase{"partial_100x70", 100, 70, Mode::Y22U11V11, true},
                      StreamCase{"partial_33x17", 33, 17, Mode::Y22U11V11, true},
                      StreamCase{"tables_once_160x96", 160, 96, Mode::Y22U11V11, false},
                      StreamCase{"y21_64x48", 64, 48, Mode::Y21U11V11, true},
                      StreamCase{"y21_100x72", 100, 72, Mode::Y21U11V11, false}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// --- Frames of chosen coefficients, coded with chosen tables ---------------------

using Block = std::vector<std::int16_t>; // 64 values, natural order

void segment(Bytes& out, std::uint8_t code, const Bytes& payload) {
    out.insert(out.end(), {0xFF, code, static_cast<std::uint8_t>((payload.size() + 2) >> 8),
                           static_cast<std::uint8_t>((payload.size() + 2) & 0xFF)});
    out.insert(out.end(), payload.begin(), payload.end());
}

// A 4:2:0 frame of `tilesX` x 1 tiles whose coded tiles (all, or those of
// `coded`) hold `blocks` (6 per coded tile), every component coded with
// the DHT tables `dc` and `ac`, quantizers all 1.
Bytes frameOf(int tilesX, const std::vector<Block>& blocks, const std::vector<int>& coded,
              const std::vector<std::uint8_t>& dc, const std::vector<std::uint8_t>& ac) {
    Bytes out = {0xFF, 0xD8};
    if (!coded.empty()) {
        Bytes mxm = {'M', 'X', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        for (const int t : coded) {
            mxm[12] |= static_cast<std::uint8_t>(0x80u >> t);
        }
        segment(out, 0xFE, mxm);
    }
    Bytes dqt;
    for (std::uint8_t id = 0; id < 2; ++id) {
        dqt.push_back(id);
        dqt.insert(dqt.end(), 64, 1);
    }
    segment(out, 0xDB, dqt);
    Bytes dht = {0x00};
    dht.insert(dht.end(), dc.begin(), dc.end());
    dht.push_back(0x10);
    dht.insert(dht.end(), ac.begin(), ac.end());
    segment(out, 0xC4, dht);
    segment(out, 0xC0,
            {8, 0, 16, static_cast<std::uint8_t>(tilesX * 16 >> 8),
             static_cast<std::uint8_t>(tilesX * 16 & 0xFF), 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
    segment(out, 0xDA, {3, 1, 0x00, 2, 0x00, 3, 0x00, 0, 63, 0});
    mx::JPEGReferenceBlockEncoder encoder(dc.data(), ac.data());
    std::int16_t predictors[3] = {};
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const std::size_t position = b % 6;
        EXPECT_TRUE(
            encoder.encodeBlock(blocks[b].data(), predictors[position < 4 ? 0 : position - 3]));
    }
    encoder.flush();
    out.insert(out.end(), encoder.bytes().begin(), encoder.bytes().end());
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

std::vector<Block> tileWithLumaDc(int dc) {
    std::vector<Block> blocks(6, Block(64, 0));
    for (int i = 0; i < 4; ++i) {
        blocks[static_cast<std::size_t>(i)][0] = static_cast<std::int16_t>(dc);
        blocks[static_cast<std::size_t>(i)][1] = 1;
    }
    return blocks;
}

std::vector<Block> join(const std::vector<Block>& a, const std::vector<Block>& b) {
    std::vector<Block> all = a;
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

// A camera whose DC table codes differences up to 7 only (sizes 0..3):
// tiles of DC 7 and -7, each coded in a frame of its own against a
// predictor of 0, stand side by side in the made frame, a difference of 14
// that the camera's table has no code for. The frame takes the Annex K
// tables and still decodes to the decoder's picture.
TEST(MadeFrameTables, AnnexKWhenTheStreamsTablesMissASymbol) {
    const std::vector<std::uint8_t> smallDc = {0, 4, 0, 0, 0, 0, 0, 0, 0, 0,
                                               0, 0, 0, 0, 0, 0, 0, 1, 2, 3};
    const std::vector<std::uint8_t> ac(mx::kAnnexKLuminanceAC, mx::kAnnexKLuminanceAC + 178);
    mx::MxPEGCoefficientStore store;
    Decoding running(&store);
    running.feed(frameOf(2, join(tileWithLumaDc(0), tileWithLumaDc(0)), {}, smallDc, ac));
    Bytes made;
    mx::MxPEGCoefficientStore::Written written;
    ASSERT_TRUE(store.writeFullFrame(made, &written));
    EXPECT_TRUE(written.streamHuffmanTables);

    running.feed(frameOf(2, tileWithLumaDc(7), {0}, smallDc, ac));
    running.feed(frameOf(2, tileWithLumaDc(-7), {1}, smallDc, ac));
    ASSERT_EQ(running.picture->frames, 3);
    made.clear();
    ASSERT_TRUE(store.writeFullFrame(made, &written));
    EXPECT_FALSE(written.streamHuffmanTables);
    Decoding alone;
    alone.feed(made);
    ASSERT_EQ(alone.picture->frames, 1);
    EXPECT_EQ(alone.picture->pixels, running.picture->pixels);
    Bytes jpeg;
    ASSERT_TRUE(store.writeJpeg(jpeg));
    EXPECT_LE(jpegDifference(jpeg, *running.picture), 4);
}

// The camera changes quality (a second writer at quality 40 takes over,
// coding only some tiles): the tiles of the first are requantized to the new
// tables, counted, and the made frame's picture is no more than 1 dB (PSNR)
// further from the decoder's than coding it afresh at quality 40 is; once a full frame has coded
// every tile it is exact again.
TEST(MadeFrameTables, AQuantizationChangeIsRequantizedAndCounted) {
    const int width = 160, height = 96;
    const mxpegwriter::SceneGenerator scene(width, height, 5);
    mxpegwriter::WriterConfig config;
    config.width = width;
    config.height = height;
    mxpegwriter::StreamWriter before(config);
    config.quality = 40;
    mxpegwriter::StreamWriter after(config);
    mx::MxPEGCoefficientStore store;
    Decoding running(&store);
    for (int i = 0; i < 3; ++i) {
        running.feed(before.encodeFrame(scene.frame(i)));
    }
    const std::vector<int> left = {0, 1, 2, 10, 11, 12}; // of 10 x 6 tiles
    mxpegwriter::FrameExtras extras;
    extras.tiles = left;
    running.feed(after.encodeFrame(scene.frame(3), extras));
    ASSERT_EQ(running.picture->frames, 4);
    ASSERT_TRUE(store.complete());
    EXPECT_EQ(store.requantizedTiles(), 60u - left.size());
    Bytes made;
    mx::MxPEGCoefficientStore::Written written;
    ASSERT_TRUE(store.writeFullFrame(made, &written));
    EXPECT_EQ(written.requantizedTiles, 60u - left.size());
    Decoding alone;
    alone.feed(made);
    ASSERT_EQ(alone.picture->frames, 1);
    // The bound: what coding the same picture afresh at the new quality
    // changes (the picture of frame 2 at quality 40 against that at 80).
    const Difference d = compare(*alone.picture, *running.picture);
    mxpegwriter::StreamWriter fresh80(before.config());
    mxpegwriter::StreamWriter fresh40(after.config());
    Decoding at80;
    Decoding at40;
    at80.feed(fresh80.encodeFrame(scene.frame(2)));
    at40.feed(fresh40.encodeFrame(scene.frame(2)));
    const Difference fresh = compare(*at40.picture, *at80.picture);
    std::printf("requantized from quality 80 to 40: max %d, PSNR %.1f dB; coded afresh at 40: "
                "max %d, PSNR %.1f dB\n",
                d.max, d.psnr, fresh.max, fresh.psnr);
    EXPECT_NE(d.max, 0) << "the tiles were requantized";
    EXPECT_GE(d.psnr, fresh.psnr - 1.0);

    extras.tiles.reset();
    extras.forceFull = true;
    running.feed(after.encodeFrame(scene.frame(4), extras));
    EXPECT_EQ(store.requantizedTiles(), 0u);
    made.clear();
    ASSERT_TRUE(store.writeFullFrame(made, &written));
    Decoding again;
    again.feed(made);
    EXPECT_EQ(again.picture->pixels, running.picture->pixels);
}

// A frame whose scan is cut leaves the store incomplete (nothing is
// written) until frames have coded every tile again; a new size starts
// an empty store; a forged grid beyond the bound is refused.
TEST(MadeFrameTables, DamagedFramesAndNewGrids) {
    mxpegwriter::WriterConfig config;
    config.width = 64;
    config.height = 32;
    config.fullFrameInterval = 3;
    mxpegwriter::StreamWriter writer(config);
    const mxpegwriter::SceneGenerator scene(64, 32, 9);
    mx::MxPEGCoefficientStore store;
    Decoding running(&store);
    running.feed(writer.encodeFrame(scene.frame(0)));
    ASSERT_TRUE(store.complete());
    mxpegwriter::FrameExtras full;
    full.forceFull = true;
    Bytes cut = writer.encodeFrame(scene.frame(1), full);
    cut.resize(cut.size() * 2 / 3);
    cut.insert(cut.end(), {0xFF, 0xD9});
    running.feed(cut);
    // A full frame is kept unread: its damage shows once it is read.
    EXPECT_TRUE(store.holdsUnreadFrame());
    EXPECT_FALSE(store.complete());
    Bytes made;
    EXPECT_FALSE(store.writeFullFrame(made));
    EXPECT_FALSE(store.writeJpeg(made));
    EXPECT_TRUE(made.empty());
    running.feed(writer.encodeFrame(scene.frame(2))); // partial
    EXPECT_FALSE(store.complete());
    running.feed(writer.encodeFrame(scene.frame(3))); // full (every third)
    EXPECT_TRUE(store.complete());

    mxpegwriter::WriterConfig other = config;
    other.width = 48;
    mxpegwriter::StreamWriter resized(other);
    const Bytes small = resized.encodeFrame(mxpegwriter::SceneGenerator(48, 32, 9).frame(0));
    running.feed(small);
    EXPECT_EQ(store.width(), 48);
    EXPECT_TRUE(store.complete());

    mxmUndecodedMxPEGFrameDescriptor huge;
    huge.setResolution(65535, 65535);
    EXPECT_FALSE(store.store(huge));
    EXPECT_FALSE(store.complete());
}

// --- Full frames kept unread -------------------------------------------------------

// One frame of a lazy case, and whether a made frame is asked for after it.
struct Step {
    Bytes frame;
    bool ask = false;
};

struct LazyCase {
    const char* name;
    std::vector<Step> (*steps)();
    std::uint64_t decoded; // frames the lazy store reads in all
};

mxpegwriter::WriterConfig smallStream(int fullFrameInterval = 0) {
    mxpegwriter::WriterConfig config;
    config.width = 160;
    config.height = 96;
    config.fullFrameInterval = fullFrameInterval;
    return config;
}

Bytes fullFrame(mxpegwriter::StreamWriter& writer, int i) {
    mxpegwriter::FrameExtras full;
    full.forceFull = true;
    return writer.encodeFrame(mxpegwriter::SceneGenerator(160, 96, 4).frame(i), full);
}

Bytes partialFrame(mxpegwriter::StreamWriter& writer, int i, std::vector<int> tiles) {
    mxpegwriter::FrameExtras extras;
    extras.tiles = std::move(tiles);
    return writer.encodeFrame(mxpegwriter::SceneGenerator(160, 96, 4).frame(i), extras);
}

std::vector<Step> fullFramesOnly() {
    mxpegwriter::StreamWriter writer(smallStream(1));
    std::vector<Step> steps;
    for (int i = 0; i < 5; ++i) {
        steps.push_back({writer.encodeFrame(mxpegwriter::SceneGenerator(160, 96, 4).frame(i))});
    }
    return steps;
}

std::vector<Step> fullThenPartial() {
    mxpegwriter::StreamWriter writer(smallStream());
    return {{fullFrame(writer, 0)},
            {fullFrame(writer, 1)},
            {partialFrame(writer, 2, {0, 1, 20}), true},
            {partialFrame(writer, 3, {5, 59}), true}};
}

// The camera's quality changes between the full frame and the partial one:
// the full frame's tiles are requantized to the new tables, which only
// works on coefficients read before the change.
std::vector<Step> fullQualityChangePartial() {
    mxpegwriter::StreamWriter before(smallStream());
    mxpegwriter::WriterConfig lower = smallStream();
    lower.quality = 40;
    mxpegwriter::StreamWriter after(lower);
    return {{fullFrame(before, 0)}, {partialFrame(after, 1, {3, 4, 30}), true}};
}

// The Huffman tables change between the full frame and the partial one:
// read with the new ones, the full frame's scan would decode to other
// values or fail.
std::vector<Step> fullHuffmanChangePartial() {
    const std::vector<std::uint8_t> dc(mx::kAnnexKLuminanceDC, mx::kAnnexKLuminanceDC + 28);
    const std::vector<std::uint8_t> smallDc = {0, 4, 0, 0, 0, 0, 0, 0, 0, 0,
                                               0, 0, 0, 0, 0, 0, 0, 1, 2, 3};
    const std::vector<std::uint8_t> ac(mx::kAnnexKLuminanceAC, mx::kAnnexKLuminanceAC + 178);
    return {{frameOf(2, join(tileWithLumaDc(40), tileWithLumaDc(-300)), {}, dc, ac)},
            {frameOf(2, tileWithLumaDc(5), {1}, smallDc, ac), true}};
}

std::vector<Step> damagedFullThenPartial() {
    mxpegwriter::StreamWriter writer(smallStream());
    Bytes cut = fullFrame(writer, 1);
    cut.resize(cut.size() / 2);
    cut.insert(cut.end(), {0xFF, 0xD9});
    std::vector<int> all(60);
    for (int t = 0; t < 60; ++t) {
        all[static_cast<std::size_t>(t)] = t;
    }
    return {{fullFrame(writer, 0)},
            {cut},
            {partialFrame(writer, 2, {0, 1, 2}), true},
            {partialFrame(writer, 3, all), true}};
}

std::vector<Step> madeRightAfterAFullFrame() {
    mxpegwriter::StreamWriter writer(smallStream());
    return {{fullFrame(writer, 0), true},
            {partialFrame(writer, 1, {7}), true},
            {fullFrame(writer, 2), true},
            {fullFrame(writer, 3)}};
}

class UnreadFullFrames : public ::testing::TestWithParam<LazyCase> {};

// Against a store made to read every frame as it comes (complete() after
// each): the same completeness, requantization counts and written frames,
// byte for byte; a made frame without requantized tiles decodes to the
// decoder's picture; and the lazy store reads only the frames it must.
TEST_P(UnreadFullFrames, GiveWhatReadingEveryFrameGives) {
    const LazyCase& p = GetParam();
    mx::MxPEGCoefficientStore lazy;
    mx::MxPEGCoefficientStore eager;
    Decoding running(&lazy);
    Decoding reference(&eager);
    const std::vector<Step> steps = p.steps();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        running.feed(steps[i].frame);
        reference.feed(steps[i].frame);
        ASSERT_EQ(running.stored.size(), i + 1) << "every frame reaches the store";
        const bool eagerComplete = eager.complete();
        EXPECT_EQ(lazy.requantizedTiles(), eager.requantizedTiles());
        if (!steps[i].ask) {
            continue;
        }
        EXPECT_EQ(lazy.complete(), eagerComplete);
        Bytes made;
        Bytes expected;
        mx::MxPEGCoefficientStore::Written written;
        mx::MxPEGCoefficientStore::Written expectedWritten;
        const bool ok = lazy.writeFullFrame(made, &written);
        ASSERT_EQ(ok, eager.writeFullFrame(expected, &expectedWritten));
        EXPECT_EQ(made, expected);
        EXPECT_EQ(written.streamHuffmanTables, expectedWritten.streamHuffmanTables);
        EXPECT_EQ(written.requantizedTiles, expectedWritten.requantizedTiles);
        Bytes jpeg;
        Bytes expectedJpeg;
        EXPECT_EQ(lazy.writeJpeg(jpeg), ok);
        eager.writeJpeg(expectedJpeg);
        EXPECT_EQ(jpeg, expectedJpeg);
        if (ok && written.requantizedTiles == 0) {
            Decoding alone;
            alone.feed(made);
            ASSERT_EQ(alone.picture->frames, 1);
            EXPECT_EQ(alone.picture->pixels, running.picture->pixels);
        }
    }
    EXPECT_EQ(lazy.framesDecoded(), p.decoded);
    EXPECT_EQ(eager.framesDecoded(), steps.size());
    // Whatever is still kept unread reads as the eager store's picture.
    EXPECT_EQ(lazy.complete(), eager.complete());
    Bytes made;
    Bytes expected;
    EXPECT_EQ(lazy.writeFullFrame(made), eager.writeFullFrame(expected));
    EXPECT_EQ(made, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadFullFrames,
    ::testing::Values(LazyCase{"full_frames_only", fullFramesOnly, 0},
                      LazyCase{"full_then_partial", fullThenPartial, 3},
                      LazyCase{"full_quality_change_partial", fullQualityChangePartial, 2},
                      LazyCase{"full_huffman_change_partial", fullHuffmanChangePartial, 2},
                      LazyCase{"damaged_full_then_partial", damagedFullThenPartial, 3},
                      LazyCase{"made_right_after_a_full_frame", madeRightAfterAFullFrame, 3}),
    [](const ::testing::TestParamInfo<LazyCase>& info) { return std::string(info.param.name); });

} // namespace
