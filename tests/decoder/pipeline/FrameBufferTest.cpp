// The frame buffer of the buffered back end, the raw frame dumper's segments
// (RGB rows and YV12 planes) and the diagnostics receiver's counters.
#include <mxpeg/BufferedMxPEGDecoderBackEnd.h>
#include <mxpeg/DiagnosticsMxPEGTileReceiver.h>
#include <mxpeg/MxPEGRawFrameDumper.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "PipelineTestSupport.h"

namespace {

using pipeline_test::RecordingSegmentReceiver;

// Writes one tile as a sender does: 16 rows of 48 bytes, advancing by
// 48 + 4 * rowStep after each row. pixel(x, y) gives the tile's pixel.
template <class Pixel>
void sendTile(mx::IMxPEGTileReceiver& receiver, int column, int row, Pixel pixel) {
    unsigned char* out = nullptr;
    int rowStep = 0;
    receiver.provideTileBuffer(column, row, out, rowStep);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            const std::array<unsigned char, 3> rgb = pixel(x, y);
            std::memcpy(out + 3 * x, rgb.data(), 3);
        }
        out += 48 + 4 * rowStep;
    }
    receiver.tileDone();
}

// A dumper with a recording receiver, owned by the dumper.
struct DumperFixture {
    std::unique_ptr<mx::MxPEGRawFrameDumper> dumper = std::make_unique<mx::MxPEGRawFrameDumper>();
    RecordingSegmentReceiver* receiver = new RecordingSegmentReceiver();
    DumperFixture() { dumper->setSegmentedStreamReceiver(receiver); }

    // Every tile filled with a pattern that encodes the picture position, as
    // a whole frame: pixel (px, py) of the picture is (px, py, px ^ py)
    // modulo 256.
    void fillFrame() {
        dumper->beginFrame(mxmFrameInfo(0, 0, 1000));
        for (int r = 0; r < dumper->tilesY(); ++r)
            for (int c = 0; c < dumper->tilesX(); ++c)
                sendTile(*dumper, c, r, [c, r](int x, int y) {
                    const int px = 16 * c + x, py = 16 * r + y;
                    return std::array<unsigned char, 3>{static_cast<unsigned char>(px),
                                                        static_cast<unsigned char>(py),
                                                        static_cast<unsigned char>(px ^ py)};
                });
        dumper->endFrame();
    }
};

TEST(BufferedBackEnd, GeometryOfTheFrameBuffer) {
    struct Case {
        int width, height, tilesX, tilesY;
        std::uint32_t bottomMargin;
        int topMemoryRow; // memory row of the picture's top row
    };
    const Case cases[] = {
        {640, 480, 40, 30, 0, 479},
        {1920, 1080, 120, 68, 11520, 1087}, // 8 margin rows of 5760 bytes
        {320, 270, 20, 17, 480, 271},       // 2 margin rows of 960 bytes
        {100, 16, 7, 1, 0, 15},             // stride 336, columns 100..111 margin
        {1, 1, 1, 1, 15 * 12, 15},
    };
    for (const Case& c : cases) {
        mx::MxPEGRawFrameDumper backEnd;
        backEnd.resolutionChanged(c.width, c.height);
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        EXPECT_EQ(backEnd.tilesX(), c.tilesX);
        EXPECT_EQ(backEnd.tilesY(), c.tilesY);
        EXPECT_EQ(backEnd.rowStride(), 48 * c.tilesX);
        EXPECT_EQ(backEnd.frameBufferSize(), static_cast<std::size_t>(c.tilesX * c.tilesY * 768));
        EXPECT_EQ(backEnd.bottomMargin(), c.bottomMargin);
        const unsigned char* buffer = backEnd.frameBuffer();
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(backEnd.pictureRow(0) - buffer,
                  static_cast<std::ptrdiff_t>(c.topMemoryRow) * backEnd.rowStride());
        EXPECT_EQ(backEnd.pictureRow(0) - buffer,
                  4 * static_cast<std::ptrdiff_t>(c.bottomMargin) +
                      static_cast<std::ptrdiff_t>(c.height - 1) * backEnd.rowStride());

        unsigned char* tile = nullptr;
        int rowStep = 0;
        backEnd.provideTileBuffer(0, 0, tile, rowStep);
        EXPECT_EQ(tile - buffer,
                  static_cast<std::ptrdiff_t>(c.tilesY * 16 - 1) * backEnd.rowStride());
        EXPECT_EQ(rowStep, -12 * (c.tilesX + 1));
        EXPECT_EQ(48 + 4 * rowStep, -backEnd.rowStride());
        // The last tile's bottom row is memory row 0, its right end the row's end.
        backEnd.provideTileBuffer(c.tilesX - 1, c.tilesY - 1, tile, rowStep);
        EXPECT_EQ(tile + 15 * (48 + 4 * rowStep) - buffer, backEnd.rowStride() - 48);
    }
}

TEST(BufferedBackEnd, NewBuffersAreBlackAndTilesAreKept) {
    DumperFixture f;
    f.dumper->resolutionChanged(40, 20);
    const unsigned char* buffer = f.dumper->frameBuffer();
    for (std::size_t i = 0; i < f.dumper->frameBufferSize(); ++i)
        ASSERT_EQ(buffer[i], 0) << i;

    // A frame coding only tile (1, 0) leaves the others black; a later frame
    // coding nothing keeps tile (1, 0).
    f.dumper->beginFrame(mxmFrameInfo(0, 0, 1000));
    sendTile(*f.dumper, 1, 0, [](int, int) { return std::array<unsigned char, 3>{9, 8, 7}; });
    f.dumper->endFrame();
    f.dumper->beginFrame(mxmFrameInfo(0, 0, 1000));
    f.dumper->endFrame();
    ASSERT_EQ(f.receiver->segments.size(), 2u);
    const auto& picture = f.receiver->segments[1].bytes;
    ASSERT_EQ(picture.size(), 40u * 20u * 3u);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 40; ++x) {
            const unsigned char* p = &picture[static_cast<std::size_t>((y * 40 + x) * 3)];
            const bool inTile = x >= 16 && x < 32 && y < 16;
            EXPECT_EQ(p[0], inTile ? 9 : 0) << x << "," << y;
            EXPECT_EQ(p[2], inTile ? 7 : 0) << x << "," << y;
        }

    // A change of resolution starts from black again.
    f.dumper->resolutionChanged(48, 20);
    for (std::size_t i = 0; i < f.dumper->frameBufferSize(); ++i)
        ASSERT_EQ(f.dumper->frameBuffer()[i], 0) << i;
}

TEST(BufferedBackEnd, TilesWithoutPlaceGoToTheScratch) {
    mx::MxPEGRawFrameDumper backEnd;
    unsigned char* tile = nullptr;
    int rowStep = 7;
    backEnd.provideTileBuffer(0, 0, tile, rowStep); // no resolution yet
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(rowStep, 0);
    const unsigned char* scratch = tile;
    std::memset(tile, 0xFF, 768); // the whole tile area is writable

    backEnd.resolutionChanged(32, 32);
    for (auto [c, r] : {std::pair{2, 0}, std::pair{0, 2}, std::pair{-1, 0}, std::pair{0, -1}}) {
        backEnd.provideTileBuffer(c, r, tile, rowStep);
        EXPECT_EQ(tile, scratch) << c << "," << r;
        EXPECT_EQ(rowStep, 0);
    }

    // Sizes beyond the limit or below 1 are never allocated.
    for (auto [w, h] :
         {std::pair{mx::kMxPEGMaxFrameWidth + 1, 16}, std::pair{16, mx::kMxPEGMaxFrameHeight + 1},
          std::pair{0, 16}, std::pair{16, -5}}) {
        backEnd.resolutionChanged(w, h);
        EXPECT_EQ(backEnd.frameBuffer(), nullptr) << w << "x" << h;
        backEnd.provideTileBuffer(0, 0, tile, rowStep);
        EXPECT_EQ(tile, scratch);
    }
    backEnd.resolutionChanged(mx::kMxPEGMaxFrameWidth, 16);
    EXPECT_NE(backEnd.frameBuffer(), nullptr);
}

TEST(RawFrameDumper, RgbSegmentsAreTopDownRowsCutAtTheWidth) {
    // Widths and heights that are and are not multiples of 16.
    for (auto [w, h] : {std::pair{40, 20}, std::pair{32, 32}, std::pair{17, 33}}) {
        DumperFixture f;
        f.dumper->resolutionChanged(w, h);
        f.fillFrame();
        ASSERT_EQ(f.receiver->segments.size(), 1u);
        const auto& s = f.receiver->segments[0];
        EXPECT_EQ(s.width, w);
        EXPECT_EQ(s.height, h);
        EXPECT_EQ(s.bytesPerRow, 3 * w);
        ASSERT_EQ(s.callSizes, std::vector<int>(static_cast<std::size_t>(h), 3 * w));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const unsigned char* p = &s.bytes[static_cast<std::size_t>((y * w + x) * 3)];
                ASSERT_EQ(p[0], x % 256) << w << "x" << h << " at " << x << "," << y;
                ASSERT_EQ(p[1], y % 256);
                ASSERT_EQ(p[2], (x ^ y) % 256);
            }
        EXPECT_EQ(f.dumper->framesCompleted(), 1);
    }
}

TEST(RawFrameDumper, Vga640x480GivesOneRowPerCall) {
    DumperFixture f;
    f.dumper->resolutionChanged(640, 480);
    f.fillFrame();
    const auto& s = f.receiver->segments.at(0);
    EXPECT_EQ(s.callSizes, std::vector<int>(480, 1920));
    EXPECT_EQ(s.bytesPerRow, 1920);
    // The first call carries the top row: pixel (5, 0) is (5, 0, 5).
    EXPECT_EQ(s.bytes[15], 5);
    EXPECT_EQ(s.bytes[16], 0);
}

TEST(RawFrameDumper, YuvPlanesOfAFourByTwoPicture) {
    DumperFixture f;
    f.dumper->setYuvOutput(true);
    f.dumper->resolutionChanged(4, 2);
    // Left 2 x 2 block white; right block: red at (2, 0), black elsewhere.
    f.dumper->beginFrame(mxmFrameInfo(0, 0, 1000));
    sendTile(*f.dumper, 0, 0, [](int x, int y) -> std::array<unsigned char, 3> {
        if (x < 2)
            return {255, 255, 255};
        if (x == 2 && y == 0)
            return {255, 0, 0};
        return {0, 0, 0};
    });
    f.dumper->endFrame();
    const auto& s = f.receiver->segments.at(0);
    // Y: white 255 (the factors sum to 1024), red (306 * 255) >> 10 = 76.
    // Cr: white 128 -> 4 x 32; red 255 -> 63, black 128 -> 32: 63 + 3 x 32.
    // Cb: red ((-173 * 255) >> 10) + 128 = -44 + 128 = 84 -> 21 + 3 x 32.
    const std::vector<unsigned char> expected = {255, 255, 76, 0, 255, 255, 0, 0, // Y
                                                 128, 159,                        // Cr
                                                 128, 117};                       // Cb
    EXPECT_EQ(s.bytes, expected);
    EXPECT_EQ(s.callSizes, std::vector<int>{12});
    EXPECT_EQ(s.width, 4);
    EXPECT_EQ(s.height, 2);
    EXPECT_EQ(s.bytesPerRow, 12);
    EXPECT_FALSE(f.dumper->errorState());
}

TEST(RawFrameDumper, OddSizesHaveNoYuvBuffer) {
    DumperFixture f;
    f.dumper->resolutionChanged(641, 480);
    EXPECT_TRUE(f.dumper->errorState());
    EXPECT_EQ(f.receiver->errorCalls, 1);
    // RGB still works, with rows of 1923 bytes.
    f.fillFrame();
    ASSERT_EQ(f.receiver->segments.size(), 1u);
    EXPECT_EQ(f.receiver->segments[0].bytesPerRow, 1923);
    EXPECT_EQ(f.receiver->segments[0].callSizes.front(), 1923);
    // YUV cannot: no segment.
    f.dumper->setYuvOutput(true);
    f.dumper->dumpFrame();
    EXPECT_EQ(f.receiver->segments.size(), 1u);
}

TEST(RawFrameDumper, DumpingNeedsReceiverAndBuffer) {
    {
        mx::MxPEGRawFrameDumper dumper; // no receiver
        dumper.resolutionChanged(16, 16);
        dumper.dumpFrame();
        EXPECT_TRUE(dumper.errorState());
    }
    {
        DumperFixture f; // no frame buffer yet
        f.dumper->dumpFrame();
        EXPECT_TRUE(f.dumper->errorState());
        EXPECT_TRUE(f.receiver->segments.empty());
        EXPECT_EQ(f.receiver->errorCalls, 1);
    }
}

TEST(RawFrameDumper, ManualDumpingStillCountsFrames) {
    DumperFixture f;
    f.dumper->setManualDumping(true);
    f.dumper->resolutionChanged(16, 16);
    f.fillFrame();
    f.fillFrame();
    EXPECT_TRUE(f.receiver->segments.empty());
    EXPECT_EQ(f.dumper->framesCompleted(), 2);
    f.dumper->dumpFrame();
    EXPECT_EQ(f.receiver->segments.size(), 1u);
}

TEST(RawFrameDumper, OwnsItsReceiverAndDeclinesAudio) {
    bool firstDestroyed = false, secondDestroyed = false;
    auto dumper = std::make_unique<mx::MxPEGRawFrameDumper>();
    dumper->setSegmentedStreamReceiver(new RecordingSegmentReceiver(&firstDestroyed));
    dumper->setSegmentedStreamReceiver(new RecordingSegmentReceiver(&secondDestroyed));
    EXPECT_TRUE(firstDestroyed);
    EXPECT_FALSE(secondDestroyed);
    const unsigned char audio[4] = {1, 2, 3, 4};
    EXPECT_EQ(dumper->provideAudioBuffer(mxmAudioBlockInfo(1, 2, 4), audio), nullptr);
    dumper.reset();
    EXPECT_TRUE(secondDestroyed);
}

TEST(DiagnosticsTileReceiver, CountsFramesTilesAndAudio) {
    mx::DiagnosticsMxPEGTileReceiver d;
    d.resolutionChanged(640, 480);
    d.beginFrame(mxmFrameInfo(77, 5, 0xFFFFFFFFu));
    EXPECT_EQ(d.frameInfo().stamp(), 77u);
    unsigned char* first = nullptr;
    unsigned char* tile = nullptr;
    int rowStep = 3;
    for (int i = 0; i < 1200; ++i) {
        d.provideTileBuffer(i % 40, i / 40, tile, rowStep);
        if (i == 0)
            first = tile;
        ASSERT_EQ(tile, first); // one scratch area for every tile
        ASSERT_EQ(rowStep, 0);
        tile[767] = static_cast<unsigned char>(i);
        d.tileDone();
    }
    EXPECT_EQ(d.tileScratch()[767], static_cast<unsigned char>(1199));
    EXPECT_EQ(d.tilesInFrame(), 1200);
    d.endFrame();
    EXPECT_EQ(d.framesCompleted(), 1);
    EXPECT_EQ(d.tilesInFrame(), 0);

    // A failed frame: error set, no endFrame, the counter unchanged.
    d.beginFrame(mxmFrameInfo(0, 0, 1000));
    d.provideTileBuffer(0, 0, tile, rowStep);
    d.tileDone();
    d.setErrorState();
    EXPECT_TRUE(d.errorState());
    EXPECT_EQ(d.framesCompleted(), 1);

    const unsigned char audio[3] = {1, 2, 3};
    EXPECT_EQ(d.provideAudioBuffer(mxmAudioBlockInfo(0, 0, 3), audio), nullptr);
    EXPECT_EQ(d.provideAudioBuffer(mxmAudioBlockInfo(0, 0, 3), audio), nullptr);
    EXPECT_EQ(d.audioBlocks(), 2);
    EXPECT_TRUE(d.errorState());
}

} // namespace
