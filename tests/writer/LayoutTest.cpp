// Byte layout of the writer's segments as a stream reader walks them, and the
// tables it codes with, checked against libjpeg-turbo's own.

#include "WriterTestSupport.h"
#include "mxpegwriter/SceneGenerator.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

namespace {

using mxpegwriter::AudioBlock;
using mxpegwriter::AudioPlacement;
using mxpegwriter::FrameExtras;
using mxpegwriter::SamplingMode;
using mxpegwriter::SceneGenerator;
using mxpegwriter::StreamWriter;
using mxpegwriter::WriterConfig;
using namespace writertest;

std::uint64_t littleEndian(const std::vector<std::uint8_t>& bytes, std::size_t offset, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = value << 8 | bytes.at(offset + static_cast<std::size_t>(i));
    }
    return value;
}

std::string text(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// One stream with every optional part: the HTTP head, text, MXF, other
// comments, DRI, audio inside and after frames; each must be where a reader
// looks for it, with the field offsets the reader uses.
TEST(WriterLayout, SegmentsAsAReaderFindsThem) {
    WriterConfig config;
    config.width = 64;
    config.height = 32; // 4 x 2 tiles
    config.restartIntervalSegment = true;
    StreamWriter writer(config);
    const SceneGenerator scene(64, 32, 11);

    std::vector<std::uint8_t> stream = writer.httpHead();
    FrameExtras first;
    first.otherTextLines = {"A=1"};
    first.ctxLines = {"abc", "def"};
    first.mxf = mxpegwriter::MxfValues{0x1122334455667788ULL, 0xA1B2C3D4U};
    first.otherComments = {"hello"};
    first.audio.push_back(AudioBlock{0x0102030405060708ULL, 0x0A0B0C0DU,
                                     std::vector<std::uint8_t>{1, 2, 0xFF, 0xD9, 5},
                                     AudioPlacement::InsideFrame});
    first.audio.push_back(
        AudioBlock{7, 8, std::vector<std::uint8_t>(100, 0x42), AudioPlacement::AfterFrame});
    auto bytes = writer.encodeFrame(scene.frame(0), first);
    stream.insert(stream.end(), bytes.begin(), bytes.end());
    FrameExtras second;
    second.textComment = true; // an empty text comment: no CTX lines
    second.crlf = false;
    second.tiles = std::vector<int>{1, 6};
    bytes = writer.encodeFrame(scene.frame(1), second);
    stream.insert(stream.end(), bytes.begin(), bytes.end());

    const ScannedStream scanned = scanStream(stream);
    ASSERT_TRUE(scanned.ok) << scanned.error;
    EXPECT_EQ(scanned.head, "HTTP/1.0 200 OK\r\nContent-Type: image/x-mxpeg\r\n\r\n");
    ASSERT_EQ(scanned.frames.size(), 2U);

    const ScannedFrame& f0 = scanned.frames[0];
    std::vector<std::uint8_t> markers;
    for (const auto& s : f0.header) {
        markers.push_back(s.marker);
    }
    EXPECT_EQ(markers, (std::vector<std::uint8_t>{0xD8, 0xE0, 0xFE, 0xFE, 0xFE, 0xED, 0xDB, 0xC0,
                                                  0xC4, 0xDD, 0xDA}));
    EXPECT_EQ(text(*f0.find(0xFE, "#:M1IMG")), "#:M1IMG\r\nA=1\r\nCTX=abc\r\nCTX=def\r\n");
    const auto mxf = *f0.find(0xFE, "MXF");
    ASSERT_EQ(mxf.size(), 24U);
    EXPECT_EQ(littleEndian(mxf, 8, 8), 0x1122334455667788ULL);
    EXPECT_EQ(littleEndian(mxf, 20, 4), 0xA1B2C3D4U);
    EXPECT_TRUE(f0.find(0xFE, "hello"));
    EXPECT_FALSE(f0.find(0xFE, "MXM"));
    EXPECT_EQ(*f0.find(0xDD), (std::vector<std::uint8_t>{0, 0}));

    const auto inside = *f0.find(0xED);
    EXPECT_EQ(littleEndian(inside, 0, 4), 0x0A0B0C0DU);
    EXPECT_EQ(littleEndian(inside, 4, 8), 0x0102030405060708ULL);
    EXPECT_EQ(std::vector<std::uint8_t>(inside.begin() + 12, inside.end()),
              (std::vector<std::uint8_t>{1, 2, 0xFF, 0xD9, 5}));
    ASSERT_EQ(f0.trailer.size(), 1U);
    EXPECT_EQ(f0.trailer[0].marker, 0xED);
    EXPECT_EQ(f0.trailer[0].payload.size(), 112U);
    EXPECT_EQ(littleEndian(f0.trailer[0].payload, 0, 4), 8U);
    EXPECT_EQ(littleEndian(f0.trailer[0].payload, 4, 8), 7U);

    // SOF0: precision 8, height, width (most significant byte first), three
    // components with 2x2 / 1x1 / 1x1 sampling and tables 0, 1, 1.
    EXPECT_EQ(*f0.find(0xC0),
              (std::vector<std::uint8_t>{8, 0, 32, 0, 64, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}));
    EXPECT_EQ(*f0.find(0xDA), (std::vector<std::uint8_t>{3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0}));
    EXPECT_EQ(f0.find(0xDB)->size(), 130U); // two 65-byte tables
    EXPECT_EQ(f0.find(0xC4)->size(), 416U); // 4 x 17 + 12 + 12 + 162 + 162

    const ScannedFrame& f1 = scanned.frames[1];
    EXPECT_EQ(text(*f1.find(0xFE, "#:M1IMG")), "#:M1IMG\n");
    EXPECT_FALSE(f1.find(0xFE, "MXF"));
    const auto mxm = *f1.find(0xFE, "MXM");
    EXPECT_EQ(mxm, (std::vector<std::uint8_t>{'M', 'X', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42}));
    EXPECT_TRUE(f1.trailer.empty());
}

// Optional header parts switch off: no APP0 without JFIF, and tables only in
// the first frame when they are not wanted in every one.
TEST(WriterLayout, TablesOnlyInTheFirstFrameOnRequest) {
    WriterConfig config;
    config.width = 32;
    config.height = 16;
    config.jfifHeader = false;
    config.tablesInEveryFrame = false;
    config.mode = SamplingMode::Y21U11V11;
    StreamWriter writer(config);
    const SceneGenerator scene(32, 16, 1);
    for (int f = 0; f < 3; ++f) {
        const auto scanned = scanStream(writer.encodeFrame(scene.frame(f)));
        ASSERT_TRUE(scanned.ok) << scanned.error;
        const ScannedFrame& frame = scanned.frames.at(0);
        EXPECT_EQ(frame.count(0xE0), 0);
        EXPECT_EQ(frame.count(0xDB), f == 0 ? 1 : 0);
        EXPECT_EQ(frame.count(0xC4), f == 0 ? 1 : 0);
        EXPECT_EQ(frame.find(0xC0)->at(7), 0x21); // 4:2:2 luma sampling
    }
}

// The quantisation tables at a quality are the ones libjpeg makes with
// jpeg_set_quality(q, TRUE); the Huffman tables are libjpeg's standard
// (Annex K) tables, byte for byte.
TEST(WriterTables, MatchLibjpegAtEveryQuality) {
    const mxpegwriter::RgbImage tiny(16, 16);
    for (const int quality : {1, 5, 10, 25, 49, 50, 51, 75, 80, 90, 99, 100}) {
        const ScannedStream ours = scanStream(StreamWriter({16, 16, quality}).canvasJpeg());
        const ScannedStream theirs = scanStream(libjpegCompress(tiny, quality));
        ASSERT_TRUE(ours.ok && theirs.ok);
        // libjpeg writes one table per DQT and DHT segment; gather them.
        std::vector<std::uint8_t> libjpegQuant;
        std::map<int, std::vector<std::uint8_t>> libjpegTables;
        for (const auto& s : theirs.frames.at(0).header) {
            if (s.marker == 0xDB) {
                libjpegQuant.insert(libjpegQuant.end(), s.payload.begin(), s.payload.end());
            }
            if (s.marker == 0xC4) {
                libjpegTables[s.payload.at(0)] = s.payload;
            }
        }
        EXPECT_EQ(*ours.frames.at(0).find(0xDB), libjpegQuant) << "quality " << quality;
        std::vector<std::uint8_t> concatenated;
        for (const int id : {0x00, 0x10, 0x01, 0x11}) {
            concatenated.insert(concatenated.end(), libjpegTables[id].begin(),
                                libjpegTables[id].end());
        }
        EXPECT_EQ(*ours.frames.at(0).find(0xC4), concatenated);
    }
}

// Misuse is refused before anything is written.
TEST(WriterApi, RefusesBadArguments) {
    EXPECT_THROW(StreamWriter({0, 16}), std::invalid_argument);
    EXPECT_THROW(StreamWriter({16, 65536}), std::invalid_argument);
    EXPECT_THROW(StreamWriter({16, 16, 0}), std::invalid_argument);
    EXPECT_THROW(StreamWriter({16, 16, 101}), std::invalid_argument);
    StreamWriter writer({32, 32});
    EXPECT_THROW(writer.encodeFrame(mxpegwriter::RgbImage(32, 31)), std::invalid_argument);
    FrameExtras outside;
    outside.tiles = std::vector<int>{4};
    EXPECT_THROW(writer.encodeFrame(mxpegwriter::RgbImage(32, 32), outside), std::invalid_argument);
    FrameExtras loud;
    loud.audio.push_back({0, 0, std::vector<std::uint8_t>(mxpegwriter::kMaxAudioBytes + 1)});
    EXPECT_THROW(writer.encodeFrame(mxpegwriter::RgbImage(32, 32), loud), std::invalid_argument);
    loud.audio[0].data.pop_back();
    EXPECT_NO_THROW(writer.encodeFrame(mxpegwriter::RgbImage(32, 32), loud));
}

// Scenes are a pure function of seed and frame index, keep their background
// still and are textured like a photograph (almost no flat 8x8 block).
TEST(WriterScene, DeterministicStillBackgroundTextured) {
    const SceneGenerator a(200, 120, 42);
    const SceneGenerator b(200, 120, 42);
    const SceneGenerator other(200, 120, 43);
    EXPECT_EQ(a.frame(17), b.frame(17));
    EXPECT_NE(a.frame(0), other.frame(0));
    EXPECT_NE(a.frame(0), a.frame(1));

    // Pixels that equal the background in frame 0 and frame 30 are most of
    // the picture: only the objects move.
    const auto f0 = a.frame(0);
    const auto f30 = a.frame(30);
    std::size_t still = 0;
    for (std::size_t i = 0; i < f0.pixels.size(); ++i) {
        still += f0.pixels[i] == a.background().pixels[i] && f30.pixels[i] == f0.pixels[i];
    }
    EXPECT_GT(still, f0.pixels.size() * 6 / 10);
    EXPECT_LT(still, f0.pixels.size());

    int flat = 0;
    int blocks = 0;
    for (int by = 0; by + 8 <= 120; by += 8) {
        for (int bx = 0; bx + 8 <= 200; bx += 8) {
            double sum = 0;
            double squares = 0;
            for (int y = by; y < by + 8; ++y) {
                for (int x = bx; x < bx + 8; ++x) {
                    const double g = a.background().at(x, y)[1];
                    sum += g;
                    squares += g * g;
                }
            }
            const double variance = squares / 64 - (sum / 64) * (sum / 64);
            flat += variance < 4.0;
            ++blocks;
        }
    }
    EXPECT_LT(flat, blocks / 20);
}

} // namespace
