// The scan decoder's contract with its tile receiver: wiring and activation,
// the calls of a frame, the tile bitmask, both sampling modes, bad frames and
// hostile headers, audio, and the capability answers of the components.
#include <mxpeg/DiagnosticsMxPEGTileReceiver.h>
#include <mxpeg/MemoryWriter.h>
#include <mxpeg/MxPEGRawFrameDumper.h>
#include <mxpeg/MxPEGScanDecoderSoftwareOnly.h>

#include <mxm/mxmException.h>
#include <mxpegwriter/SceneGenerator.h>
#include <mxpegwriter/StreamWriter.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "PipelineTestSupport.h"

namespace {

using pipeline_test::FrameInterceptor;
using pipeline_test::RecordingTileReceiver;
using Bytes = std::vector<std::uint8_t>;
using Descriptor = mxmUndecodedMxPEGFrameDescriptor;

// Encodes small synthetic scenes into a byte stream, sends them through a parser into the software
// scan decoder, and compares the receiver's ordered event strings with an expected list. Streams
// come from the writer helpers. An interceptor between parser and decoder can alter a frame's
// descriptor or the decoder's tables, and hand-built descriptors go straight to the decoder. A
// tile receiver has to be set before the decoder is first used for anything but audio, and it then
// belongs to the decoder. Later tests swap the recording receiver for a diagnostics receiver or a
// picture dumper and check counts, pixel bytes and segment sizes.
mxpegwriter::WriterConfig
writerConfig(int width, int height,
             mxpegwriter::SamplingMode mode = mxpegwriter::SamplingMode::Y22U11V11) {
    mxpegwriter::WriterConfig config;
    config.width = width;
    config.height = height;
    config.mode = mode;
    // Tests that expect every tile of a second frame set this back to false before encoding, as
    // CallsOfTwoFullFrames does.
    config.partial = true;
    return config;
}

// Frames of a moving scene, each with the extras given for it (default
// extras for frames beyond the list).
Bytes sceneStream(const mxpegwriter::WriterConfig& config, int frames,
                  const std::vector<mxpegwriter::FrameExtras>& extras = {}) {
    mxpegwriter::StreamWriter writer(config);
    // The last argument is fixed so that equal configs give equal pictures.
    // EdgeTilesAreWrittenInFull depends on this, because it encodes the same scene twice and
    // compares the decoded tiles.
    mxpegwriter::SceneGenerator scene(config.width, config.height, 7);
    Bytes stream;
    // One writer encodes all the frames in order, so the result is one continuous stream. With two
    // frames and one entry in extras, frame 0 gets that entry and frame 1 gets the defaults.
    for (int i = 0; i < frames; ++i) {
        const auto frame =
            writer.encodeFrame(scene.frame(i), static_cast<std::size_t>(i) < extras.size()
                                                   ? extras[static_cast<std::size_t>(i)]
                                                   : mxpegwriter::FrameExtras{});
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return stream;
}

// A decoder with a recording receiver (owned by the decoder) and a parser
// feeding it, optionally through an interceptor.
struct RecordingChain {
    mx::MxPEGParserCore parser;
    mx::MxPEGScanDecoderSoftwareOnly decoder;
    // Non-owning view of the receiver handed to the decoder. It may be read only while this chain,
    // and so its decoder, is alive.
    RecordingTileReceiver* receiver;

    explicit RecordingChain(unsigned char fill = 0) : receiver(new RecordingTileReceiver(fill)) {
        decoder.setTileReceiver(receiver);
        parser.setReceiver(&decoder);
    }
    void decode(const Bytes& stream, mx::IUndecodedMxPEGFrameReceiver* via = nullptr) {
        // An interceptor takes the decoder's place as the parser's receiver and must itself pass
        // frames on to this chain's decoder. The replacement stays in force after the call, so the
        // interceptor has to outlive any further use of the parser.
        if (via != nullptr)
            parser.setReceiver(via);
        parser.feed(stream.data(), static_cast<int>(stream.size()));
        parser.finishStream();
    }
    std::vector<std::string> tiles() const { return receiver->eventsStartingWith("tile"); }
};

// Builds the same "tile column,row" strings that the recording receiver logs, column first, so
// that expected lists can be compared with tiles() directly. The pair {39, 0} becomes "tile 39,0".
std::vector<std::string> tileNames(const std::vector<std::pair<int, int>>& tiles) {
    std::vector<std::string> names;
    for (auto [c, r] : tiles)
        names.push_back("tile " + std::to_string(c) + "," + std::to_string(r));
    return names;
}

// A 3-component frame header for hand-built descriptors.
Descriptor handBuiltFrame(int width, int height) {
    Descriptor d;
    d.setResolution(width, height);
    d.setComponentCount(3);
    // Sampling 2 x 2 for the first component and 1 x 1 for the other two is the Y22U11V11 layout,
    // where one MCU fills a 16 x 16 tile. Scan data, bitmask and Huffman tables are left for the
    // caller to add.
    d.setComponent(0, 2, 2, 0);
    d.setComponent(1, 1, 1, 1);
    d.setComponent(2, 1, 1, 1);
    return d;
}

TEST(ScanDecoderWiring, ReceiverIsSetOnceBeforeActivation) {
    mx::MxPEGScanDecoderSoftwareOnly decoder;
    // Audio neither needs a receiver nor activates the decoder.
    const unsigned char audio[2] = {1, 2};
    decoder.processAudioBlock(mxmAudioBlockInfo(0, 0, 2), audio);
    // Asking for the error state already counts as first use, so it activates the decoder and
    // throws when no receiver is set. That it still throws here shows the audio block did not need
    // one.
    EXPECT_THROW(decoder.errorState(), mxmTerminalException); // no tile receiver set!

    decoder.setTileReceiver(new RecordingTileReceiver());
    // The test keeps ownership of this receiver because both attempts to set it are expected to
    // throw: the first because a receiver is already present, the second after activation. A bare
    // new would leak here.
    auto second = std::make_unique<RecordingTileReceiver>();
    EXPECT_THROW(decoder.setTileReceiver(second.get()), mxmTerminalException);
    EXPECT_FALSE(decoder.errorState()); // activates
    EXPECT_THROW(decoder.setTileReceiver(second.get()), mxmTerminalException);

    mx::MxPEGScanDecoderSoftwareOnly unwired;
    EXPECT_THROW(unwired.processFrame(handBuiltFrame(16, 16)), mxmTerminalException);
    EXPECT_THROW(unwired.setErrorState(), mxmTerminalException);
}

TEST(ScanDecoderFrames, CallsOfTwoFullFrames) {
    mxpegwriter::FrameExtras second;
    // Only the second frame carries these values, so finding them in lastInfo later shows that the
    // info belongs to the latest frame and not to the first.
    second.mxf = mxpegwriter::MxfValues{0x1122334455667788ull, 4242};
    auto config = writerConfig(640, 480);
    config.partial = false;
    RecordingChain chain;
    chain.decode(sceneStream(config, 2, {{}, second}));

    // The resolution is announced once because both frames have the same size. 640 x 480 gives 40
    // x 30 = 1200 tiles, each with a "tile" and a "done", so the list has 1 + 2 * (1 + 2400 + 1) =
    // 4805 entries.
    std::vector<std::string> expected = {"resolution 640x480"};
    for (int frame = 0; frame < 2; ++frame) {
        expected.push_back("begin");
        for (int r = 0; r < 30; ++r)
            for (int c = 0; c < 40; ++c) {
                expected.push_back("tile " + std::to_string(c) + "," + std::to_string(r));
                expected.push_back("done");
            }
        expected.push_back("end");
    }
    EXPECT_EQ(chain.receiver->events, expected);
    ASSERT_TRUE(chain.receiver->lastInfo);
    EXPECT_EQ(chain.receiver->lastInfo->stamp(), 0x1122334455667788ull);
    EXPECT_EQ(chain.receiver->lastInfo->number(), 4242u);
    EXPECT_EQ(chain.receiver->lastInfo->numberLimit(), 4294967295u);
    EXPECT_EQ(chain.receiver->lastInfo->width(), 640u);
    EXPECT_EQ(chain.receiver->lastInfo->height(), 480u);
    EXPECT_FALSE(chain.decoder.errorState());
}

TEST(ScanDecoderFrames, BitmaskNamesTheTilesDelivered) {
    struct Case {
        const char* name;
        std::vector<int> tiles; // raster indices, 40 tiles per row
        std::vector<std::pair<int, int>> expected;
    };
    // An index splits into column index % 40 and row index / 40: 39 is the end of row 0, 40 starts
    // row 1, and 1199 = 29 * 40 + 39 is the bottom right tile. Index 8 is the first tile described
    // by the second bitmask byte.
    const Case cases[] = {
        {"all zero", {}, {}},
        {"bit 7 of the second byte", {8}, {{8, 0}}},
        {"corners and a row start", {0, 39, 40, 1199}, {{0, 0}, {39, 0}, {0, 1}, {39, 29}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mxpegwriter::FrameExtras partial;
        // An empty list still counts as a tile selection: the frame then carries a bitmask with no
        // bit set and is expected to begin and end without delivering a tile.
        partial.tiles = c.tiles;
        RecordingChain chain;
        chain.decode(sceneStream(writerConfig(640, 480), 2, {{}, partial}));
        const auto& events = chain.receiver->events;
        // The second frame's calls follow the first frame's "end".
        const auto firstEnd = std::find(events.begin(), events.end(), "end");
        ASSERT_NE(firstEnd, events.end());
        std::vector<std::string> secondTiles;
        for (auto e = firstEnd + 1; e != events.end(); ++e)
            if (e->rfind("tile", 0) == 0)
                secondTiles.push_back(*e);
        EXPECT_EQ(secondTiles, tileNames(c.expected));
        EXPECT_EQ(events.back(), "end");
        // Needed together with the check on the last event. For the empty bitmask a trailing "end"
        // could otherwise be the first frame's, and two "begin" events show that the second frame
        // was started and closed as well.
        EXPECT_EQ(std::count(events.begin(), events.end(), "begin"), 2);
        EXPECT_FALSE(chain.decoder.errorState());
    }
}

TEST(ScanDecoderFrames, EdgeTilesAreWrittenInFull) {
    // Two receivers whose tile areas start as 0x00 and as 0xFF: a byte the
    // decoder did not write would keep the fill and differ between them.
    struct Case {
        int width, height;
        mxpegwriter::SamplingMode mode;
        std::string lastTile;
    };
    const Case cases[] = {
        {100, 16, mxpegwriter::SamplingMode::Y22U11V11,
         "tile 6,0"}, // 12 columns beyond the picture
        {100, 40, mxpegwriter::SamplingMode::Y21U11V11,
         "tile 6,2"}, // 5 MCU rows: last tile upper half only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lastTile);
        auto config = writerConfig(c.width, c.height, c.mode);
        // Both chains decode the same picture and differ only in the starting fill, so equal tiles
        // mean that each byte came from the decoder.
        RecordingChain zeros(0x00), ones(0xFF);
        zeros.decode(sceneStream(config, 1));
        ones.decode(sceneStream(config, 1));
        ASSERT_EQ(zeros.tiles().back(), c.lastTile);
        EXPECT_EQ(zeros.receiver->events.back(), "end");
        // The receiver's tile area is read after the stream has ended, so it holds the last tile
        // delivered. The assertion on the last tile's name makes sure that this is the edge tile
        // under test.
        EXPECT_TRUE(std::equal(std::begin(zeros.receiver->tile), std::end(zeros.receiver->tile),
                               std::begin(ones.receiver->tile)));
    }
    // The missing lower half is black.
    RecordingChain chain(0x55);
    chain.decode(sceneStream(writerConfig(100, 40, mxpegwriter::SamplingMode::Y21U11V11), 1));
    // A tile is 16 rows of 48 bytes, 768 in all, so the lower eight rows start at byte 384. The
    // fill of 0x55 means that a zero here must have been written by the decoder.
    for (int i = 8 * 48; i < 768; ++i)
        ASSERT_EQ(chain.receiver->tile[i], 0) << i;
}

TEST(ScanDecoderFrames, Y21TilesFollowTheirLowerHalf) {
    struct Case {
        int width, height;
        std::vector<std::pair<int, int>> tiles;
    };
    // A Y21U11V11 MCU is 16 x 8 pixels, so a tile needs two MCU rows and the number of tile rows
    // is rounded up. Height 24 gives 3 MCU rows and 2 tile rows, height 120 gives 15 and 8. With
    // an odd count the last tile row has no lower half but must still be delivered, in raster
    // order.
    const Case cases[] = {
        {32, 16, {{0, 0}, {1, 0}}},                                                  // 4 MCUs
        {32, 24, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},                                  // 3 MCU rows
        {16, 120, {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7}}}, // 15 MCU rows
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        RecordingChain chain;
        chain.decode(
            sceneStream(writerConfig(c.width, c.height, mxpegwriter::SamplingMode::Y21U11V11), 1));
        EXPECT_EQ(chain.tiles(), tileNames(c.tiles));
        EXPECT_EQ(chain.receiver->events.back(), "end");
        EXPECT_FALSE(chain.decoder.errorState());
    }
}

TEST(ScanDecoderFrames, BadFramesEndInErrorStateAndLaterFramesStillDecode) {
    // Holds a scan copy with 0xFF 0xD0 (a restart marker) in its middle; it
    // outlives every frame decoded below.
    Bytes damagedScan;
    struct Case {
        const char* name;
        mxpegwriter::SamplingMode mode;
        bool bitmaskOnFirstFrame;
        // Runs on the first frame just before the decoder receives it. It may alter the descriptor
        // or the decoder itself. The descriptor only points at its scan data, so replacement data
        // must live until the frame has been decoded.
        std::function<void(Descriptor&, mx::MxPEGScanDecoderSoftwareOnly&)> damage;
        bool someTilesFirst; // tiles before the failure stay delivered
    };
    const unsigned char overFull[17 + 3] = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0, 0, 0, 0, 0, 1, 2, 3};
    const Case cases[] = {
        {"empty DC Huffman slot", mxpegwriter::SamplingMode::Y22U11V11, false,
         [&](Descriptor&, mx::MxPEGScanDecoderSoftwareOnly& d) {
             // This damage goes into the decoder's table slot and not into the descriptor, so it
             // is not undone when the frame ends. The second frame can decode only if the slot
             // holds a usable table again by then.
             d.setHuffmanTable(mxmHuffmanTableId(0, 0), overFull);
         },
         false},
        {"one component", mxpegwriter::SamplingMode::Y22U11V11, false,
         [](Descriptor& f, mx::MxPEGScanDecoderSoftwareOnly&) { f.setComponentCount(1); }, false},
        {"no scan data", mxpegwriter::SamplingMode::Y22U11V11, false,
         [](Descriptor& f, mx::MxPEGScanDecoderSoftwareOnly&) { f.setScanData(nullptr); }, false},
        {"truncated scan", mxpegwriter::SamplingMode::Y22U11V11, false,
         [](Descriptor& f, mx::MxPEGScanDecoderSoftwareOnly&) {
             // Only the length shrinks; the data pointer stays. Tiles completed before the cut
             // have already gone to the receiver and are not taken back.
             f.setScanLength(f.scanLength() / 2);
         },
         true},
        {"marker inside the scan", mxpegwriter::SamplingMode::Y22U11V11, false,
         [&damagedScan](Descriptor& f, mx::MxPEGScanDecoderSoftwareOnly&) {
             // The descriptor's scan data is read-only here, so the marker goes into a private
             // copy. The vector is captured by reference because the decoder reads it after this
             // lambda has returned.
             damagedScan.assign(f.scanData(), f.scanData() + f.scanLength());
             const std::size_t middle = damagedScan.size() / 2;
             damagedScan.insert(damagedScan.begin() + static_cast<std::ptrdiff_t>(middle),
                                {0xFF, 0xD0});
             // The pointer must be taken after the insertion, since growing the vector can move
             // its storage. The length is set as well, or the last two bytes of the scan would be
             // left out.
             f.setScanData(damagedScan.data());
             f.setScanLength(static_cast<std::uint32_t>(damagedScan.size()));
         },
         true},
        {"bitmask in Y21U11V11", mxpegwriter::SamplingMode::Y21U11V11, true,
         [](Descriptor&, mx::MxPEGScanDecoderSoftwareOnly&) {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<mxpegwriter::FrameExtras> extras(2);
        if (c.bitmaskOnFirstFrame)
            extras[0].tiles = std::vector<int>{0, 1, 2};
        auto config = writerConfig(64, 48, c.mode);
        // Full frames make the tile count predictable: 64 x 48 is 4 x 3 = 12 tiles, the figure
        // used in the checks on both frames below.
        config.partial = false;
        RecordingChain chain;
        // The index counts frames from 0. Leaving frame 1 alone is what lets the test show
        // recovery after the failure.
        auto damageFirst = [&](Descriptor& f, mx::MxPEGScanDecoderSoftwareOnly& d, int index) {
            if (index == 0)
                c.damage(f, d);
        };
        FrameInterceptor<decltype(damageFirst)> interceptor(chain.decoder, damageFirst);
        chain.decode(sceneStream(config, 2, extras), &interceptor);

        const auto& events = chain.receiver->events;
        const auto error = std::find(events.begin(), events.end(), "error");
        ASSERT_NE(error, events.end());
        EXPECT_EQ(events.front(), "resolution 64x48");
        // All of these failures come after beginFrame, unlike the header failures in the next
        // test, where the receiver sees "error" and nothing before it.
        EXPECT_EQ(events[1], "begin");
        const auto firstFrameTiles = std::count_if(
            events.begin(), error, [](const std::string& e) { return e.rfind("tile", 0) == 0; });
        if (c.someTilesFirst) {
            EXPECT_GT(firstFrameTiles, 0);
            // Strictly fewer than all 12 tiles, which shows that decoding really stopped inside
            // the scan instead of reporting an error after a complete picture.
            EXPECT_LT(firstFrameTiles, 12);
        } else {
            EXPECT_EQ(firstFrameTiles, 0);
        }
        // No endFrame for the failed frame; the next frame decodes in full.
        EXPECT_EQ(std::count(events.begin(), error, "end"), 0);
        EXPECT_EQ(std::count(error, events.end(), "begin"), 1);
        EXPECT_EQ(std::count_if(error, events.end(),
                                [](const std::string& e) { return e.rfind("tile", 0) == 0; }),
                  12);
        EXPECT_EQ(events.back(), "end");
        EXPECT_TRUE(chain.decoder.errorState()); // sticky
    }
}

TEST(ScanDecoderFrames, HostileHeadersFailBeforeAnythingIsAllocatedOrRead) {
    // A 1-byte bitmask and a 1-byte scan: reading past either would show
    // under the address sanitizer.
    const std::uint8_t oneByte[1] = {0xFF};
    struct Case {
        const char* name;
        int width, height;
        bool shortBitmask;
    };
    // The first three cases fail on size alone, and one step above a limit is enough. The last has
    // a valid size, but its 40 x 30 = 1200 tiles need 150 bitmask bytes and only 1 is given.
    const Case cases[] = {
        {"65535 x 65535", 65535, 65535, false},
        {"one column too wide", mx::kMxPEGMaxFrameWidth + 1, 16, false},
        {"one row too high", 16, mx::kMxPEGMaxFrameHeight + 1, false},
        {"bitmask of 1 byte for 1200 tiles", 640, 480, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* receiver = new RecordingTileReceiver();
        mx::MxPEGScanDecoderSoftwareOnly decoder;
        decoder.setTileReceiver(receiver);
        Descriptor frame = handBuiltFrame(c.width, c.height);
        frame.setScanData(oneByte);
        frame.setScanLength(1);
        if (c.shortBitmask) {
            frame.setTileBitmask(oneByte);
            frame.setTileBitmaskLength(1);
        }
        decoder.processFrame(frame);
        // The list must hold this single entry: with neither a resolution nor a begin call, the
        // receiver has no reason to size buffers from a rejected header.
        EXPECT_EQ(receiver->events, std::vector<std::string>{"error"});
        EXPECT_TRUE(decoder.errorState());
    }
    // A bitmask of exactly ceil(tiles / 8) bytes is enough: 100 x 70 has
    // 7 x 5 = 35 tiles, 5 bytes.
    auto* receiver = new RecordingTileReceiver();
    mx::MxPEGScanDecoderSoftwareOnly decoder;
    decoder.setTileReceiver(receiver);
    Descriptor frame = handBuiltFrame(100, 70);
    const std::uint8_t noTiles[5] = {};
    frame.setTileBitmask(noTiles);
    frame.setTileBitmaskLength(5);
    frame.setScanData(oneByte);
    frame.setScanLength(1);
    // No tables yet: the frame passes the header checks and fails in
    // prepareFrame, after beginFrame.
    decoder.processFrame(frame);
    EXPECT_EQ(receiver->events, (std::vector<std::string>{"resolution 100x70", "begin", "error"}));
}

TEST(ScanDecoderFrames, ResolutionChangesOnlyWhenTheSizeDoes) {
    const int sizes[][2] = {{64, 48}, {64, 48}, {100, 70}, {64, 48}};
    Bytes stream;
    for (auto [w, h] : sizes) {
        // sceneStream makes a new writer each time, so each appended frame is the first one its
        // writer encodes and does not depend on the picture of another size before it.
        auto frame = sceneStream(writerConfig(w, h), 1);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    pipeline_test::DecodingChain chain;
    chain.feed(stream);
    chain.finish();
    const auto& segments = chain.receiver->segments;
    ASSERT_EQ(segments.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(segments[i].width, sizes[i][0]);
        EXPECT_EQ(segments[i].height, sizes[i][1]);
        // Three bytes per pixel without padding: 64 x 48 gives 9216 bytes and 100 x 70 gives
        // 21000. Going back to 64 x 48 checks that the size can shrink as well as grow.
        EXPECT_EQ(segments[i].bytes.size(),
                  static_cast<std::size_t>(3 * sizes[i][0] * sizes[i][1]));
    }
    // The dumper's YUV buffer follows too: 100 x 70 is even, so no error.
    EXPECT_FALSE(chain.dumper->errorState());

    RecordingChain recording;
    recording.decode(stream);
    // Four frames but three announcements, because the second frame repeats the first one's size.
    // The return to 64 x 48 is announced again, since the comparison is with the previous frame
    // only.
    EXPECT_EQ(
        recording.receiver->eventsStartingWith("resolution"),
        (std::vector<std::string>{"resolution 64x48", "resolution 100x70", "resolution 64x48"}));
}

TEST(ScanDecoderAudio, BlocksAreCopiedOnlyIntoBuffersOffered) {
    mxpegwriter::FrameExtras withAudio;
    mxpegwriter::AudioBlock block;
    block.stamp = 5;
    block.number = 6;
    block.data = {10, 20, 30, 40, 50};
    withAudio.audio.push_back(block);
    // Only the first of the two frames has an audio block, so exactly one "audio 5" request is
    // expected.
    const Bytes stream = sceneStream(writerConfig(32, 32), 2, {withAudio});
    for (bool accept : {true, false}) {
        SCOPED_TRACE(accept);
        RecordingChain chain;
        chain.receiver->acceptAudio = accept;
        chain.decode(stream);
        const auto audio = chain.receiver->eventsStartingWith("audio");
        // Delivery has two steps: the receiver is asked for a buffer, then told when it is filled.
        // If it declines, the request is still logged but no "audio done" may follow.
        if (accept) {
            EXPECT_EQ(audio, (std::vector<std::string>{"audio 5", "audio done"}));
            EXPECT_EQ(chain.receiver->audio, block.data);
        } else {
            EXPECT_EQ(audio, std::vector<std::string>{"audio 5"});
        }
    }
}

TEST(ScanDecoderFrames, DiagnosticsReceiverCountsDecodedFrames) {
    auto config = writerConfig(640, 480);
    config.partial = false;
    const Bytes stream = sceneStream(config, 3);
    mx::MxPEGParserCore parser;
    mx::MxPEGScanDecoderSoftwareOnly decoder;
    auto* diagnostics = new mx::DiagnosticsMxPEGTileReceiver();
    decoder.setTileReceiver(diagnostics);
    // The second frame's scan is cut short: it fails and is not counted.
    auto truncateSecond = [](Descriptor& f, mx::MxPEGScanDecoderSoftwareOnly&, int index) {
        if (index == 1)
            f.setScanLength(f.scanLength() / 3);
    };
    FrameInterceptor<decltype(truncateSecond)> interceptor(decoder, truncateSecond);
    parser.setReceiver(&interceptor);
    parser.feed(stream.data(), static_cast<int>(stream.size()));
    parser.finishStream();
    // Frames 0 and 2 complete, and frame 1 with a third of its scan does not. The tile count is
    // zero after the last frame even though frame 1 stopped part way, while the error state stays
    // set.
    EXPECT_EQ(diagnostics->framesCompleted(), 2);
    EXPECT_EQ(diagnostics->tilesInFrame(), 0);
    EXPECT_TRUE(diagnostics->errorState());
    EXPECT_EQ(diagnostics->frameInfo().width(), 640u);
}

// The chain as a capture wires it: the dumper writes into a memory writer in
// queue mode with non-blocking takes, and every fetched segment is one
// whole picture with its width, height and bytes per row.
TEST(ScanDecoderFrames, PicturesReachTheMemoryWriter) {
    const Bytes stream = sceneStream(writerConfig(100, 70), 3);
    pipeline_test::DecodingChain recording;
    recording.feed(stream);
    recording.finish();
    ASSERT_EQ(recording.receiver->segments.size(), 3u);

    mx::MxPEGParserCore parser;
    mx::MxPEGScanDecoderSoftwareOnly decoder;
    auto* dumper = new mx::MxPEGRawFrameDumper();
    auto* writer = new mx::MemoryWriter();
    // All three pictures are written before the first fetch, so the writer has to hold them in
    // order until the loop below takes them.
    writer->setQueueMode(true);
    // Writing and fetching happen on one thread. A blocking fetch on the empty queue at the end of
    // the test would wait for a picture that nobody can deliver.
    writer->setNonBlockingTake(true, 1);
    dumper->setSegmentedStreamReceiver(writer);
    dumper->setYuvOutput(false);
    decoder.setTileReceiver(dumper);
    parser.setReceiver(&decoder);
    parser.feed(stream.data(), static_cast<int>(stream.size()));
    parser.finishStream();
    for (const auto& expected : recording.receiver->segments) {
        unsigned char* data = nullptr;
        std::uint64_t size = 0;
        std::uint32_t width = 0, height = 0, bytesPerRow = 0;
        // A false result means that a segment was fetched; true means there was none. The loop
        // compares each with the picture at the same position from the recording chain.
        ASSERT_FALSE(writer->fetchSegment(data, size, width, height, bytesPerRow));
        // The fetched array belongs to the caller. Wrapping it before the checks frees it even
        // when the fatal size assertion leaves the test early.
        const std::unique_ptr<unsigned char[]> owned(data);
        EXPECT_EQ(width, 100u);
        EXPECT_EQ(height, 70u);
        EXPECT_EQ(bytesPerRow, 300u);
        ASSERT_EQ(size, expected.bytes.size());
        EXPECT_TRUE(std::equal(expected.bytes.begin(), expected.bytes.end(), data));
    }
    unsigned char* data = nullptr;
    std::uint64_t size = 0;
    std::uint32_t width = 0, height = 0, bytesPerRow = 0;
    EXPECT_TRUE(writer->fetchSegment(data, size, width, height, bytesPerRow)); // none left
}

// Damaged streams (random bytes changed, bits flipped, bytes dropped, frame
// sizes rewritten) never crash the chain (run it under the sanitizers), and
// every picture that comes out is whole for the size it claims.
TEST(ScanDecoderRobustness, DamagedStreamsGiveWholePicturesOrErrorState) {
    std::vector<Bytes> originals;
    for (auto mode : {mxpegwriter::SamplingMode::Y22U11V11, mxpegwriter::SamplingMode::Y21U11V11})
        originals.push_back(sceneStream(writerConfig(100, 70, mode), 3));
    // The seed is fixed and the generator's raw output is used without a distribution, so a
    // failing round number points to the same damage on each run.
    std::mt19937 rng(424242);
    std::size_t pictures = 0;
    for (int round = 0; round < 400; ++round) {
        // Even rounds damage the Y22U11V11 stream and odd rounds the Y21U11V11 one. Work on a
        // copy, because the originals are reused for all 400 rounds.
        Bytes stream = originals[static_cast<std::size_t>(round % 2)];
        const int damages = 1 + static_cast<int>(rng() % 6);
        for (int d = 0; d < damages; ++d) {
            // The position is drawn against the current size, which shrinks with each dropped
            // byte, so it stays in range. At most six bytes can go in one round.
            const std::size_t at = rng() % stream.size();
            switch (rng() % 3) {
            case 0:
                stream[at] = static_cast<std::uint8_t>(rng());
                break;
            case 1:
                stream[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                break;
            default:
                stream.erase(stream.begin() + static_cast<std::ptrdiff_t>(at));
                break;
            }
        }
        // Multiples of 4 are even, so only Y22U11V11 streams get rewritten sizes. The change is
        // made after the other damage and hits the first marker still found; if none is left, the
        // stream stays as it is.
        if (round % 4 == 0) {
            // Rewrite the size fields of a frame header: up to 65535 x 65535.
            for (std::size_t p = 0; p + 9 < stream.size(); ++p)
                if (stream[p] == 0xFF && stream[p + 1] == 0xC0) {
                    // In a baseline JPEG frame header the marker, length and precision take bytes
                    // 0 to 4, then height and width follow as two bytes each, at 5 to 8. The loop
                    // bound p + 9 < size keeps the last write inside the stream.
                    for (std::size_t k = 5; k < 9; ++k)
                        stream[p + k] = static_cast<std::uint8_t>(rng());
                    break;
                }
        }
        pipeline_test::DecodingChain chain;
        // Every third round produces YUV and the others RGB. The choice is made before feeding,
        // and the size check below uses the same condition. A 100 x 70 picture is 10500 bytes in
        // YUV and 21000 in RGB.
        chain.dumper->setYuvOutput(round % 3 == 0);
        chain.feed(stream);
        chain.finish();
        for (const auto& segment : chain.receiver->segments) {
            const std::size_t rgb = static_cast<std::size_t>(3 * segment.width * segment.height);
            const std::size_t yuv =
                static_cast<std::size_t>(segment.width * segment.height * 3 / 2);
            ASSERT_TRUE(segment.bytes.size() == (round % 3 == 0 ? yuv : rgb))
                << "round " << round << ": " << segment.bytes.size() << " bytes for "
                << segment.width << "x" << segment.height;
            // The reported row size is 3 * width in the YUV rounds too.
            ASSERT_EQ(segment.bytesPerRow, 3 * segment.width);
        }
        pictures += chain.receiver->segments.size();
    }
    // Most damage leaves most frames decodable: pictures do come out.
    EXPECT_GT(pictures, 400u);
}

TEST(PipelineComponents, CapabilitiesOfComponentsAndInvokers) {
    struct Case {
        std::unique_ptr<mx::IComponentInvoker> invoker;
        std::vector<std::string> capabilities;
    };
    // Case owns its invoker and so cannot be copied, which rules out filling the vector from a
    // braced list. The order matters: the casts at the end pick the invokers by index 0, 1 and 2.
    std::vector<Case> cases;
    cases.push_back({std::make_unique<mx::MxPEGScanDecoderSoftwareOnly::Invoker>(),
                     {"MxPEGScanDecoderSoftwareOnly", "IComponent", "IMxPEGScanDecoder",
                      "IUndecodedMxPEGFrameReceiver", "ISendsMxPEGTiles", "IErrorState"}});
    cases.push_back({std::make_unique<mx::MxPEGRawFrameDumper::Invoker>(),
                     {"MxPEGRawFrameDumper", "IComponent", "IMxPEGRawFrameDumper",
                      "IMxPEGTileReceiver", "ISendsSegmentedStream", "IErrorState"}});
    cases.push_back(
        {std::make_unique<mx::DiagnosticsMxPEGTileReceiver::Invoker>(),
         {"DiagnosticsMxPEGTileReceiver", "IComponent", "IMxPEGTileReceiver", "IErrorState"}});
    auto texts = [](mxmStringList& list) {
        std::vector<std::string> out;
        for (int i = 0; i < list.size(); ++i)
            out.emplace_back(list[i].text());
        return out;
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.capabilities.front());
        std::unique_ptr<mx::IComponent> instance(c.invoker->newComponentInstance());
        ASSERT_NE(instance, nullptr);
        // Invoker and instance must give identical answers, so that a component can be chosen by
        // its capabilities before one is created.
        for (mx::IComponent* asked :
             {static_cast<mx::IComponent*>(c.invoker.get()), instance.get()}) {
            auto capabilities = asked->enumerateCapabilities();
            EXPECT_EQ(texts(*capabilities), c.capabilities);
            auto id = asked->getCapabilityValues("_id");
            EXPECT_EQ(texts(*id), std::vector<std::string>{c.capabilities.front()});
            // Keys are case-sensitive: "_ID" is unknown although "_id" answers with the class
            // name. An unknown key gives an empty list and not a null result, since the result is
            // dereferenced here.
            EXPECT_EQ(asked->getCapabilityValues("_ID")->size(), 0);
            EXPECT_EQ(asked->getCapabilityValues("_obsoletes")->size(), 0);
        }
    }
    // Each instance is of its class and is what its capabilities claim.
    std::unique_ptr<mx::IComponent> decoder(cases[0].invoker->newComponentInstance());
    EXPECT_NE(dynamic_cast<mx::IMxPEGScanDecoder*>(decoder.get()), nullptr);
    std::unique_ptr<mx::IComponent> dumper(cases[1].invoker->newComponentInstance());
    EXPECT_NE(dynamic_cast<mx::IMxPEGRawFrameDumper*>(dumper.get()), nullptr);
    EXPECT_NE(dynamic_cast<mx::ISendsSegmentedStream*>(dumper.get()), nullptr);
    std::unique_ptr<mx::IComponent> diagnostics(cases[2].invoker->newComponentInstance());
    EXPECT_NE(dynamic_cast<mx::IMxPEGTileReceiver*>(diagnostics.get()), nullptr);
}

} // namespace
