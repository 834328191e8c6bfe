// Streams from the independent MxPEG writer: real entropy-coded scans,
// partial frames with bitmasks, CTX, MXF and audio. The parser must hand on
// exactly the frames the writer wrote, whatever the portions.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <mxpeg/MxPEGParserCore.h>
#include <mxpegwriter/SceneGenerator.h>
#include <mxpegwriter/StreamWriter.h>

#include "ParserTestSupport.h"

namespace {

using parsertest::Bytes;

// Checks the parser against streams made by the MxPEG writer. writeStream encodes the frames and
// notes beside the bytes what the parser should hand on; entry i of each vector belongs to frame
// i. The test feeds those bytes to a new parser core in one piece, then in random portions, while
// a recording receiver and a CTX sink collect the results. Comparison starts only after
// finishStream, and each round must give the same frames, bitmasks, audio and final CTX text.
struct WrittenStream {
    Bytes bytes;
    std::vector<Bytes> frames; // each SOI..EOI
    std::vector<Bytes> bitmasks;
    std::vector<std::uint32_t> mxfNumbers;
    std::vector<Bytes> audio;
    std::string lastCtx;
};

WrittenStream writeStream(mxpegwriter::SamplingMode mode, int frameCount) {
    mxpegwriter::WriterConfig config;
    config.width = 160;
    config.height = 96;
    config.mode = mode;
    config.tablesInEveryFrame = false;
    config.restartIntervalSegment = true;
    mxpegwriter::StreamWriter writer(config);
    mxpegwriter::SceneGenerator scene(config.width, config.height, 7);
    WrittenStream out;
    // The HTTP head opens the byte stream but is not entered in frames, so the parser has to get
    // past it without handing any of it on.
    out.bytes = writer.httpHead();
    for (int i = 0; i < frameCount; ++i) {
        mxpegwriter::FrameExtras extras;
        extras.ctxLines = {"frame=" + std::to_string(i), "x"};
        extras.otherTextLines = {"A=1"};
        extras.crlf = i % 2 == 0;
        extras.mxf = mxpegwriter::MxfValues{1000u + static_cast<std::uint64_t>(i),
                                            500u + static_cast<std::uint32_t>(i)};
        mxpegwriter::AudioBlock audio;
        audio.number = static_cast<std::uint32_t>(i);
        audio.stamp = 77;
        // Length and content both depend on i (block 3 is 13 bytes of value 3), so a lost, swapped
        // or cut block shows up in the comparison.
        audio.data = Bytes(static_cast<std::size_t>(10 + i), static_cast<std::uint8_t>(i));
        audio.placement = i % 3 == 0 ? mxpegwriter::AudioPlacement::InsideFrame
                                     : mxpegwriter::AudioPlacement::AfterFrame;
        extras.audio.push_back(audio);
        const Bytes frame = writer.encodeFrame(scene.frame(i), extras);
        out.bytes.insert(out.bytes.end(), frame.begin(), frame.end());
        // The frame ends at its EOI; after-frame audio follows it.
        std::size_t end = frame.size();
        if (audio.placement == mxpegwriter::AudioPlacement::AfterFrame) {
            // Marker, length field, number with stamp (4 + 8 bytes), then the data: for i = 1 that
            // is 16 + 11 = 27 bytes taken off the end. Audio inside the frame stays part of the
            // expected frame bytes.
            end -= 2 + 2 + 12 + audio.data.size();
        }
        out.frames.emplace_back(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(end));
        // Has to be read before the next encodeFrame call, since the writer is shared by all
        // frames.
        out.bitmasks.push_back(writer.lastBitmask());
        out.mxfNumbers.push_back(500u + static_cast<std::uint32_t>(i));
        out.audio.push_back(audio.data);
        // Overwritten on each pass, so 12 frames leave "frame=11\nx\n".
        out.lastCtx = "frame=" + std::to_string(i) + "\nx\n";
    }
    return out;
}

class CtxSink : public mx::MxPEGParserCore::CtxTextSink {
public:
    void replaceCtxText(std::string text) override { last = std::move(text); }
    std::string last;
};

TEST(ParserWriterStream, HandsOnExactlyTheWrittenFramesInAnyPortions) {
    for (auto mode : {mxpegwriter::SamplingMode::Y22U11V11, mxpegwriter::SamplingMode::Y21U11V11}) {
        const WrittenStream stream = writeStream(mode, 12);
        if (mode == mxpegwriter::SamplingMode::Y22U11V11) {
            ASSERT_GT(std::count_if(stream.bitmasks.begin(), stream.bitmasks.end(),
                                    [](const Bytes& mask) { return !mask.empty(); }),
                      5)
                << "the stream has partial frames";
        }
        // The fixed seed makes the portions repeatable, and one generator for all rounds gives
        // each round different cuts.
        std::mt19937 random(99);
        for (int round = 0; round < 8; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            mx::MxPEGParserCore core;
            parsertest::RecordingReceiver receiver;
            CtxSink ctx;
            core.setReceiver(&receiver);
            core.setCtxTextSink(&ctx);
            std::size_t at = 0;
            while (at < stream.bytes.size()) {
                // Round 0 feeds the whole stream at once; later rounds take 1 to 700 bytes, cut to
                // what is left so that the last feed ends exactly at the end.
                const std::size_t n = std::min<std::size_t>(
                    round == 0 ? stream.bytes.size()
                               : std::uniform_int_distribution<std::size_t>(1, 700)(random),
                    stream.bytes.size() - at);
                core.feed(stream.bytes.data() + at, static_cast<int>(n));
                at += n;
            }
            core.finishStream();
            EXPECT_EQ(receiver.errorCalls, 0);
            // Stops the test on a wrong count, because the loop below indexes the recorded vectors
            // by the written frames.
            ASSERT_EQ(receiver.frameBytes.size(), stream.frames.size());
            for (std::size_t i = 0; i < stream.frames.size(); ++i) {
                EXPECT_EQ(receiver.frameBytes[i], stream.frames[i]) << "frame " << i;
                // Only plain values are read from this copy; its pointers were valid only during
                // the call, so bytes and bitmasks come from the receiver's own copies.
                const auto& d = receiver.descriptors[i];
                EXPECT_EQ(d.mxfNumber(), stream.mxfNumbers[i]);
                EXPECT_EQ(d.width(), 160);
                EXPECT_EQ(d.height(), 96);
                EXPECT_EQ(d.samplingMode(), mode == mxpegwriter::SamplingMode::Y22U11V11 ? 0u : 1u);
                EXPECT_EQ(receiver.bitmasks[i], stream.bitmasks[i]);
            }
            EXPECT_EQ(receiver.audioData, stream.audio);
            EXPECT_EQ(ctx.last, stream.lastCtx);
        }
    }
}

} // namespace
