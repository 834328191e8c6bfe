// The parsing state machine on its own: receiver calls for hand-built
// streams, resumption at every split, and the damaged-input paths.
#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <mxpeg/MxPEGParserCore.h>

#include "ParserTestSupport.h"

namespace {

using parsertest::Bytes;
using parsertest::RecordingReceiver;
using parsertest::StreamBuilder;

class RecordingCtxSink : public mx::MxPEGParserCore::CtxTextSink {
public:
    std::vector<std::string> texts;
    void replaceCtxText(std::string text) override { texts.push_back(std::move(text)); }
};

// The observer's calls, one line each: "S 1 @0" (frame 1 starts at byte 0),
// "E 1 @120" (ends before byte 120), "D 2 NoEndOfImage @300", "M ff @7".
class RecordingObserver : public mx::MxPEGParserCore::Observer {
public:
    std::vector<std::string> events;
    void frameStarted(std::uint64_t number, std::uint64_t offset) override {
        events.push_back("S " + std::to_string(number) + " @" + std::to_string(offset));
    }
    void frameEnded(std::uint64_t number, std::uint64_t end) override {
        events.push_back("E " + std::to_string(number) + " @" + std::to_string(end));
    }
    void frameDropped(std::uint64_t number, mx::MxPEGParserCore::DropReason reason,
                      std::uint64_t offset) override {
        static const char* const names[] = {"DamagedScan",  "BadScanHeader", "UnknownMarker",
                                            "NoEndOfImage", "Overflow",      "EndOfInput"};
        events.push_back("D " + std::to_string(number) + " " + names[static_cast<int>(reason)] +
                         " @" + std::to_string(offset));
    }
    void unknownMarker(std::uint8_t code, std::uint64_t offset) override {
        events.push_back("M " + parsertest::hex(&code, 1) + " @" + std::to_string(offset));
    }
};

// One parser with its receiver, sink and observer.
struct Harness {
    explicit Harness(std::uint32_t capacity = mx::MxPEGParserCore::kInitialCapacity)
        : core(std::make_unique<mx::MxPEGParserCore>(capacity)) {
        core->setReceiver(&receiver);
        core->setCtxTextSink(&ctx);
        core->setObserver(&observer);
    }
    RecordingReceiver receiver;
    RecordingCtxSink ctx;
    RecordingObserver observer;
    std::unique_ptr<mx::MxPEGParserCore> core;

    // Feeds `stream` in portions whose sizes cycle through `portions`.
    Harness& feed(const Bytes& stream, const std::vector<std::size_t>& portions = {}) {
        std::size_t at = 0;
        std::size_t k = 0;
        while (at < stream.size()) {
            std::size_t n = portions.empty() ? stream.size() : portions[k++ % portions.size()];
            n = std::min(n, stream.size() - at);
            core->feed(stream.data() + at, static_cast<int>(n));
            at += n;
        }
        return *this;
    }
    std::vector<std::string> log() const { return receiver.log; }
};

std::vector<std::string> parseWhole(const Bytes& stream) {
    Harness h;
    h.feed(stream);
    return h.log();
}

// Everything the parser hands on: several frames with tables, bitmask and
// MXF values, CTX comments, audio between frames and after the last EOI,
// a text header before the first frame, DRI and APP0 segments.
Bytes richStream() {
    StreamBuilder b;
    b.text("HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\n\r\n");
    b.frame(1);
    b.audio(7, 0x0102030405060708ull, parsertest::scanPattern(3, 30));
    b.soi()
        .segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0})
        .segment(0xDD, {0x00, 0x00})
        .textComment("\r\nA=1\r\nCTX=abc\r\nCTX=def")
        .dqt({0x02})
        .sof0(100, 17, {{1, 0x21, 0}, {2, 0x11, 1}, {3, 0x11, 1}})
        .scan(parsertest::scanPattern(5, 60));
    b.frame(2, 300);
    b.audio(9, 42, {0xFF, 0xD8, 0xFF, 0xD9});
    b.frame(3);
    return b.bytes;
}

TEST(ParserCore, FrameIsHandedOnAtItsEndOfImageMarker) {
    StreamBuilder first;
    first.frame(1);
    StreamBuilder stream;
    const std::string preamble = "preamble without marker bytes";
    stream.text(preamble).raw(first.bytes);
    Harness h;
    // Everything but the last byte of the end-of-image marker: nothing yet.
    h.feed(Bytes(stream.bytes.begin(), stream.bytes.end() - 1));
    EXPECT_EQ(h.receiver.frames, 0);
    h.feed(Bytes(stream.bytes.end() - 1, stream.bytes.end()));
    ASSERT_EQ(h.receiver.frames, 1) << "handed on without waiting for the next frame";
    const auto& f = h.receiver.descriptors[0];
    // frameData at the first frame's SOI, frameLength through its EOI.
    EXPECT_EQ(h.receiver.frameBytes[0], first.bytes);
    // The scan starts after the SOS segment and its length counts the EOI.
    const std::size_t sosAt = first.bytes.size() - 2 - (40 + 6) - (2 + 12);
    EXPECT_EQ(first.bytes[sosAt], 0xFF);
    EXPECT_EQ(first.bytes[sosAt + 1], 0xDA);
    const std::size_t scanAt = sosAt + 2 + 12;
    EXPECT_EQ(f.scanData() - f.frameData(), static_cast<std::ptrdiff_t>(scanAt));
    EXPECT_EQ(f.scanLength(), first.bytes.size() - scanAt);
    EXPECT_EQ(f.width(), 64);
    EXPECT_EQ(f.height(), 32);
    EXPECT_EQ(f.tilesX(), 4);
    EXPECT_EQ(f.tilesY(), 2);
    EXPECT_EQ(f.tileBitmaskLength(), 2u);
    EXPECT_TRUE(f.mxfStampValid());
    EXPECT_EQ(f.mxfStamp(), 0x1122334455667701ull);
    EXPECT_EQ(f.mxfNumber(), 1001u);
    // The tables came before the frame.
    ASSERT_EQ(h.log().size(), 5u);
    EXPECT_EQ(h.log()[0].substr(0, 4), "Q 0 ");
    EXPECT_EQ(h.log()[1].substr(0, 4), "Q 1 ");
    EXPECT_EQ(h.log()[2].substr(0, 6), "H 0/0 ");
    EXPECT_EQ(h.log()[3].substr(0, 6), "H 1/0 ");
    EXPECT_EQ(h.log()[4].substr(0, 2), "F ");
    // The frame's bytes are gone from the buffer; the observer heard where
    // it began and ended.
    EXPECT_EQ(h.core->fillLevel(), 0u);
    EXPECT_EQ(h.observer.events,
              (std::vector<std::string>{"S 1 @" + std::to_string(preamble.size()),
                                        "E 1 @" + std::to_string(stream.bytes.size())}));
}

TEST(ParserCore, FrameWithoutEndOfImageIsDroppedAtTheNextStart) {
    StreamBuilder b;
    b.frame(1).soi();
    const std::size_t thirdAt = b.bytes.size();
    b.frame(3);
    Harness h;
    h.feed(b.bytes);
    ASSERT_EQ(h.receiver.frames, 2);
    EXPECT_EQ(h.receiver.descriptors[1].mxfNumber(), 1003u);
    EXPECT_EQ(h.observer.events[2], "S 2 @" + std::to_string(thirdAt - 2));
    EXPECT_EQ(h.observer.events[3], "D 2 NoEndOfImage @" + std::to_string(thirdAt));
    EXPECT_EQ(h.observer.events[4], "S 3 @" + std::to_string(thirdAt));
    // Geometry stays from frame to frame.
    EXPECT_EQ(h.receiver.descriptors[1].width(), 64);
}

// A bad marker (a flipped byte, an APPn segment of another maker) costs the
// frame it is in; the stream goes on at the next start-of-image marker, and
// the error state stays clear.
TEST(ParserCore, UnknownMarkerCostsOnlyItsFrame) {
    struct Case {
        const char* name;
        Bytes bad;
        bool insideFrame;
        bool dropsFrameTwo; // the bad frame, or an empty one the bad bytes began
    };
    const std::vector<Case> cases = {
        {"fill bytes inside a frame", {0xFF, 0xFF, 0x00}, true, true},
        {"EOI outside scan data", {0xFF, 0xD9}, true, true},
        {"SOF2 (progressive)", {0xFF, 0xC2, 0x00, 0x02}, true, true},
        {"APP1 segment", {0xFF, 0xE1, 0x00, 0x04, 0xFF, 0xD8}, true, true},
        {"restart marker between frames", {0xFF, 0xD0}, false, false},
        // 0xFF 0xFF 0xD8 resynchronises at the 0xD8: an empty frame.
        {"fill bytes before SOI", {0xFF, 0xFF, 0xD8}, false, true},
    };
    for (const Case& c : cases) {
        for (const std::vector<std::size_t>& portions :
             std::vector<std::vector<std::size_t>>{{}, {1}, {5}}) {
            SCOPED_TRACE(std::string(c.name) + " in portions of " +
                         (portions.empty() ? std::string("all") : std::to_string(portions[0])));
            StreamBuilder b;
            b.frame(1);
            if (c.insideFrame) {
                b.soi().dqt({0x00});
            }
            const std::size_t badAt = b.bytes.size();
            b.raw(c.bad);
            b.frame(3).frame(4);
            Harness h;
            h.feed(b.bytes, portions);
            std::vector<std::uint32_t> delivered;
            for (const auto& d : h.receiver.descriptors) {
                delivered.push_back(d.mxfNumber());
            }
            // The frames around the bad bytes, by their MXF numbers.
            EXPECT_EQ(delivered, (std::vector<std::uint32_t>{1001, 1003, 1004}));
            EXPECT_EQ(h.receiver.errorCalls, 0);
            EXPECT_FALSE(h.core->errorState());
            const std::string marker =
                "M " + parsertest::hex(&c.bad[1], 1) + " @" + std::to_string(badAt);
            EXPECT_NE(std::find(h.observer.events.begin(), h.observer.events.end(), marker),
                      h.observer.events.end())
                << marker;
            const bool dropped =
                std::any_of(h.observer.events.begin(), h.observer.events.end(),
                            [](const std::string& e) { return e.rfind("D 2 ", 0) == 0; });
            EXPECT_EQ(dropped, c.dropsFrameTwo);
        }
    }
}

TEST(ParserCore, QuantizationTablesInGroupsOf65) {
    struct Case {
        const char* name;
        Bytes payload;
        std::vector<int> ids;
    };
    const Bytes t0 = StreamBuilder::quantTable(0x00, 1);
    const Bytes t1 = StreamBuilder::quantTable(0x13, 9); // precision 1, id 3
    const Bytes t7 = StreamBuilder::quantTable(0x07, 5); // id 7 is clamped to 3
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) {
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    };
    Bytes cut = join({t0, t1});
    cut.pop_back();
    const std::vector<Case> cases = {
        {"130 bytes: two tables", join({t0, t1}), {0, 3}},
        {"129 bytes: one table", cut, {0}},
        {"64 bytes: none", Bytes(t0.begin(), t0.end() - 1), {}},
        {"id above 3", t7, {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamBuilder b;
        b.segment(0xDB, c.payload);
        Harness h;
        h.feed(b.bytes);
        ASSERT_EQ(h.log().size(), c.ids.size());
        for (std::size_t i = 0; i < c.ids.size(); ++i) {
            const std::uint8_t* entries = c.payload.data() + 65 * i + 1;
            EXPECT_EQ(h.log()[i],
                      "Q " + std::to_string(c.ids[i]) + " " + parsertest::hex(entries, 64));
        }
    }
}

TEST(ParserCore, HuffmanTablesStopAtTheFirstIncompleteOne) {
    const Bytes dc = StreamBuilder::huffmanTable(0x01, {0, 1, 5, 1, 1, 1, 1, 1, 1}, 0);
    const Bytes ac = StreamBuilder::huffmanTable(0x13, {0, 2, 1, 3, 3, 2, 4, 3}, 0x40);
    const Bytes third = StreamBuilder::huffmanTable(0x20, {1}, 0x7);
    struct Case {
        const char* name;
        Bytes payload;
        std::vector<std::string> expected;
    };
    auto line = [](const char* id, const Bytes& t) {
        return std::string("H ") + id + " " + parsertest::hex(t.data() + 1, t.size() - 1);
    };
    Bytes cutAc(ac.begin(), ac.end() - 1);
    Bytes twoCut = dc;
    twoCut.insert(twoCut.end(), cutAc.begin(), cutAc.end());
    Bytes all = dc;
    all.insert(all.end(), ac.begin(), ac.end());
    all.insert(all.end(), third.begin(), third.end());
    Bytes headerOnly = dc;
    headerOnly.insert(headerOnly.end(), ac.begin(), ac.begin() + 16); // 16 < 17 bytes left
    const std::vector<Case> cases = {
        {"second table cut short", twoCut, {line("0/1", dc)}},
        {"three tables, class byte 0x20 is AC",
         all,
         {line("0/1", dc), line("1/3", ac), line("1/0", third)}},
        {"trailing bytes shorter than a table header", headerOnly, {line("0/1", dc)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamBuilder b;
        b.segment(0xC4, c.payload);
        EXPECT_EQ(parseWhole(b.bytes), c.expected);
    }
}

TEST(ParserCore, SamplingModeFollowsTheFrameHeader) {
    struct Case {
        const char* name;
        std::vector<parsertest::SofComponent> components;
        std::uint32_t mode;
    };
    const std::vector<Case> cases = {
        {"Y22 U11 V11", {{1, 0x22, 0}, {2, 0x11, 1}, {3, 0x11, 1}}, 0},
        {"Y21 U11 V11", {{1, 0x21, 0}, {2, 0x11, 1}, {3, 0x11, 1}}, 1},
        {"single component", {{1, 0x22, 0}}, 1},
        {"chroma sampled 2x2", {{1, 0x22, 0}, {2, 0x22, 1}, {3, 0x11, 1}}, 1},
        {"ids out of order", {{3, 0x11, 1}, {2, 0x11, 1}, {1, 0x22, 0}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamBuilder b;
        b.soi().sof0(320, 240, c.components).scan({1, 2, 3}).nextSoi();
        Harness h;
        h.feed(b.bytes);
        ASSERT_EQ(h.receiver.frames, 1);
        const auto& f = h.receiver.descriptors[0];
        EXPECT_EQ(f.samplingMode(), c.mode);
        EXPECT_EQ(f.componentCount(), static_cast<int>(c.components.size()));
        EXPECT_EQ(f.width(), 320);
        EXPECT_EQ(f.height(), 240);
    }
}

TEST(ParserCore, FrameAndScanHeadersSetTheComponents) {
    StreamBuilder b;
    b.soi()
        .sof0(100, 17, {{1, 0x22, 0}, {2, 0x11, 1}, {3, 0x11, 2}, {4, 0x11, 3}})
        .sos({{1, 0x01}, {2, 0x12}, {3, 0x33}, {9, 0x22}})
        .scanBytes({5, 6})
        .eoi()
        .nextSoi();
    Harness h;
    h.feed(b.bytes);
    ASSERT_EQ(h.receiver.frames, 1);
    const auto& f = h.receiver.descriptors[0];
    EXPECT_EQ(f.tilesX(), 7);
    EXPECT_EQ(f.tilesY(), 2);
    EXPECT_EQ(f.componentCount(), 3); // the fourth entry is ignored
    EXPECT_EQ(f.component(2).quantizationTable, 2);
    EXPECT_EQ(f.component(0).dcHuffmanTable, 0);
    EXPECT_EQ(f.component(0).acHuffmanTable, 1);
    EXPECT_EQ(f.component(1).dcHuffmanTable, 1);
    EXPECT_EQ(f.component(1).acHuffmanTable, 2);
    EXPECT_EQ(f.component(2).acHuffmanTable, 3);
}

TEST(ParserCore, AudioBlockHandsOnItsDataAndValues) {
    Bytes data = parsertest::scanPattern(9, 100); // 112-byte payload
    StreamBuilder b;
    b.audio(0xA1B2C3D4u, 0x0102030405060708ull, data);
    Harness h;
    h.feed(b.bytes);
    ASSERT_EQ(h.receiver.audioData.size(), 1u);
    EXPECT_EQ(h.receiver.audioData[0], data);
    EXPECT_EQ(h.log()[0], "A " + std::to_string(0x0102030405060708ull) + " " +
                              std::to_string(0xA1B2C3D4u) + " 100 " +
                              parsertest::hex(data.data(), data.size()));
}

TEST(ParserCore, MxfValuesAndBitmaskBelongToOneFrame) {
    StreamBuilder b;
    b.frame(4);                                 // carries MXF and MXM
    b.soi().sof0Yuv420(64, 32).scan({1, 2, 3}); // carries neither
    b.soi().mxf(77, 78).scan({4});              // MXF again
    b.nextSoi();
    Harness h;
    h.feed(b.bytes);
    ASSERT_EQ(h.receiver.frames, 3);
    const auto& d = h.receiver.descriptors;
    EXPECT_TRUE(d[0].mxfStampValid());
    EXPECT_EQ(d[0].mxfNumber(), 1004u);
    ASSERT_NE(d[0].tileBitmask(), nullptr);
    EXPECT_EQ(d[0].tileBitmaskLength(), 2u);
    EXPECT_FALSE(d[1].mxfStampValid());
    EXPECT_FALSE(d[1].mxfNumberValid());
    EXPECT_EQ(d[1].tileBitmask(), nullptr);
    EXPECT_EQ(d[1].tileBitmaskLength(), 0u);
    EXPECT_EQ(d[2].mxfStamp(), 77u);
    EXPECT_EQ(d[2].mxfNumber(), 78u);
    EXPECT_TRUE(d[2].mxfNumberValid());
}

TEST(ParserCore, CtxTextReflectsTheLatestTextComment) {
    struct Case {
        const char* name;
        std::string payload;
        std::string ctx;
    };
    const std::vector<Case> cases = {
        {"CR LF lines", "#:M1IMG\r\nA=1\r\nCTX=abc\r\nCTX=def", "abc\ndef\n"},
        {"no CTX lines", "#:M1IMG\nA=1\nB=2\n", ""},
        {"text ends at NUL", std::string("#:M1IMG\nCTX=x\n\0CTX=y\n", 22), "x\n"},
        {"empty CTX value and a lone CR line", "#:M1IMG\nCTX=\n\r\nCTX=q\r", "\nq\n"},
        {"CTX must begin the line", "#:M1IMG\n CTX=no\nctx=no\nCTX=yes", "yes\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamBuilder b;
        b.comment(c.payload).raw({0});
        Harness h;
        h.feed(b.bytes, {3});
        ASSERT_EQ(h.ctx.texts.size(), 1u);
        EXPECT_EQ(h.ctx.texts[0], c.ctx);
    }
    // A comment of another kind leaves the text alone.
    StreamBuilder other;
    other.comment("#:M2IMG\nCTX=no")
        .comment("hello")
        .textComment("\nCTX=1")
        .textComment("\n")
        .raw({0});
    Harness h;
    h.feed(other.bytes);
    EXPECT_EQ(h.ctx.texts, (std::vector<std::string>{"1\n", ""}));
}

// Segments too short for the fields read from them are ignored (the SOS is
// the exception: its frame is dropped, because scan data follows it).
TEST(ParserCore, ShortSegmentsAreIgnoredWithoutReadingPastThem) {
    struct Case {
        const char* name;
        Bytes segment;   // placed in the second frame, before its scan
        bool scanHeader; // the segment replaces the frame's scan header
        std::string expectFrame2;
    };
    auto seg = [](int code, const Bytes& payload) {
        StreamBuilder b;
        b.segment(code, payload);
        return b.bytes;
    };
    Bytes mxf23 = StreamBuilder::mxfPayload(5, 6);
    mxf23.pop_back();
    Bytes audio11 = StreamBuilder::audioPayload(1, 2, {});
    audio11.pop_back();
    const std::vector<Case> cases = {
        {"SOF0 of 11 bytes for 2 components", seg(0xC0, {8, 0, 16, 0, 16, 2, 1, 0x22, 0, 2, 0x11}),
         false, "geometry"},
        {"SOF0 of 5 bytes", seg(0xC0, {8, 0, 16, 0, 16}), false, "geometry"},
        {"MXF of 23 bytes", seg(0xFE, mxf23), false, "mxf"},
        {"MXM of 11 bytes", seg(0xFE, {'M', 'X', 'M', 0, 0, 0, 0, 0, 0, 0, 0}), false, "mask"},
        {"MXM of 12 bytes: empty bitmask", seg(0xFE, {'M', 'X', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0}),
         false, "empty mask"},
        {"audio of 11 bytes", seg(0xED, audio11), false, "no audio"},
        {"length 0", {0xFF, 0xFE, 0x00, 0x00}, false, "plain"},
        {"length 1", {0xFF, 0xC0, 0x00, 0x01}, false, "geometry"},
        {"SOS of 4 bytes for 2 components", seg(0xDA, {2, 1, 0x00, 2}), true, "dropped"},
        {"SOS of 0 bytes", seg(0xDA, {}), true, "dropped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamBuilder b;
        b.frame(1);
        b.soi();
        b.raw(c.segment);
        if (c.scanHeader) {
            b.scanBytes(parsertest::scanPattern(2, 50)).eoi();
        } else {
            b.scan({1, 2, 3});
        }
        b.frame(3).nextSoi();
        Harness h;
        h.feed(b.bytes);
        EXPECT_EQ(h.receiver.errorCalls, 0);
        const auto& d = h.receiver.descriptors;
        if (c.expectFrame2 == "dropped") {
            ASSERT_EQ(h.receiver.frames, 2);
            EXPECT_EQ(d[1].mxfNumber(), 1003u) << "the frame after the damaged one arrives";
            continue;
        }
        ASSERT_EQ(h.receiver.frames, 3);
        EXPECT_EQ(d[1].width(), 64) << "geometry stays from the first frame";
        EXPECT_EQ(d[1].componentCount(), 3);
        EXPECT_FALSE(d[1].mxfStampValid());
        if (c.expectFrame2 == "empty mask") {
            ASSERT_NE(d[1].tileBitmask(), nullptr);
            EXPECT_EQ(d[1].tileBitmaskLength(), 0u);
            EXPECT_LT(d[1].tileBitmaskLength(), d[1].requiredTileBitmaskLength());
        } else {
            EXPECT_EQ(d[1].tileBitmask(), nullptr);
        }
        EXPECT_TRUE(h.receiver.audioData.empty());
        EXPECT_EQ(d[2].mxfNumber(), 1003u);
    }
}

TEST(ParserCore, BitmaskLengthIsWhatTheCommentCarried) {
    StreamBuilder b;
    b.soi().sof0Yuv420(640, 480).mxm(Bytes(150, 0xFF)).scan({1}); // 1200 tiles need 150
    b.soi().mxm(Bytes(20, 0xFF)).scan({1});                       // too short for them
    b.nextSoi();
    Harness h;
    h.feed(b.bytes);
    ASSERT_EQ(h.receiver.frames, 2);
    EXPECT_EQ(h.receiver.descriptors[0].tileBitmaskLength(), 150u);
    EXPECT_EQ(h.receiver.descriptors[0].requiredTileBitmaskLength(), 150u);
    EXPECT_EQ(h.receiver.descriptors[1].tileBitmaskLength(), 20u);
}

// 0xFF followed by neither 0x00 nor 0xD9 in scan data drops that frame; the
// parser picks up at the next image marker and the stream goes on.
TEST(ParserCore, DamagedScanDropsOnlyItsFrame) {
    StreamBuilder rest; // what a damaged scan may still be followed by
    rest.scanBytes({4, 5}).eoi().audio(1, 2, {9, 9});
    StreamBuilder third;
    third.frame(3).nextSoi();
    struct Case {
        const char* name;
        Bytes tail; // after the first bytes of the second frame's scan
        std::vector<std::string> events;
    };
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) {
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    };
    const std::vector<Case> cases = {
        {"restart marker, then the rest of the scan",
         cat({{0xFF, 0xD0, 1, 0xFF, 0x00, 2}, rest.bytes, third.bytes}),
         {"F1", "A", "F3"}},
        {"scan cut short by the next SOI", third.bytes, {"F1", "F3"}},
        {"fill bytes, then the next SOI", cat({{0xFF, 0xFF}, third.bytes}), {"F1", "F3"}},
        {"unknown marker with a length",
         cat({{0xFF, 0xC2, 0x00, 0x04}, rest.bytes, third.bytes}),
         {"F1", "A", "F3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamBuilder b;
        b.frame(1).soi().sof0Yuv420(64, 32).sosYuv().scanBytes({1, 2, 3}).raw(c.tail);
        for (const std::vector<std::size_t>& portions :
             std::vector<std::vector<std::size_t>>{{}, {1}, {2}, {3}}) {
            Harness h;
            h.feed(b.bytes, portions);
            EXPECT_EQ(h.receiver.errorCalls, 0);
            std::vector<std::string> events;
            std::size_t frame = 0;
            for (const std::string& line : h.log()) {
                if (line[0] == 'A') {
                    events.push_back("A");
                } else if (line[0] == 'F') {
                    events.push_back(
                        "F" + std::to_string(h.receiver.descriptors[frame++].mxfNumber() - 1000u));
                }
            }
            EXPECT_EQ(events, c.events);
        }
    }
}

TEST(ParserCore, FullBufferResynchronisesAtTheNextFrame) {
    // 512 bytes hold a small frame, not one with a 2000-byte scan.
    StreamBuilder b;
    b.frame(1).frame(2, 2000).audio(5, 6, {1}).frame(3).frame(4).frame(5).nextSoi();
    for (const std::vector<std::size_t>& portions :
         std::vector<std::vector<std::size_t>>{{64}, {100, 1, 7}, {511}}) {
        Harness h(512);
        h.feed(b.bytes, portions);
        EXPECT_EQ(h.receiver.errorCalls, 0);
        std::vector<std::uint32_t> numbers;
        for (const auto& d : h.receiver.descriptors) {
            numbers.push_back(d.mxfNumber());
        }
        // Frame 2 overflowed and frame 3 begins the resynchronised stream;
        // the frames after it arrive whole.
        ASSERT_GE(numbers.size(), 3u);
        EXPECT_EQ(numbers.front(), 1001u);
        EXPECT_EQ(numbers.back(), 1005u);
        EXPECT_EQ(std::count(numbers.begin(), numbers.end(), 1002u), 0);
        StreamBuilder five;
        five.frame(5);
        EXPECT_EQ(h.receiver.frameBytes.back(), five.bytes);
    }
}

TEST(ParserCore, StartMarkerThatFillsTheBufferLosesNothing) {
    StreamBuilder one;
    one.frame(1);
    StreamBuilder b;
    b.frame(1).frame(2).nextSoi();
    // Frame 1 and the next SOI fill the buffer exactly; that SOI's work has
    // not run when the next read finds the buffer full.
    Harness h(static_cast<std::uint32_t>(one.bytes.size() + 2));
    h.feed(b.bytes);
    ASSERT_EQ(h.receiver.frames, 2);
    EXPECT_EQ(h.receiver.frameBytes[0], one.bytes);
    EXPECT_EQ(h.receiver.descriptors[1].mxfNumber(), 1002u);
}

TEST(ParserCore, OverflowSkipsAnyAmountOfMarkerlessInput) {
    // More than the capacity of bytes without a single 0xFF after the first
    // SOI: the buffer fills, is dropped, and stays small while skipping.
    StreamBuilder b;
    b.soi().raw(Bytes(5000, 0x11)).raw({0xFF}).frame(1).frame(2).nextSoi();
    Harness h(512); // holds one small frame (324 bytes)
    h.feed(b.bytes, {100, 3});
    ASSERT_EQ(h.receiver.frames, 2);
    EXPECT_EQ(h.receiver.descriptors[0].mxfNumber(), 1001u);
    EXPECT_EQ(h.receiver.descriptors[1].mxfNumber(), 1002u);
}

// A bitmask comment between two frames is kept for the next frame as a
// pointer into the parser's buffer. When the input after it is skipped
// (an unknown marker, markerless bytes that fill the buffer), its bytes are
// dropped with what was skipped, and so is the bitmask: the next frame must
// not carry one that points at bytes the buffer no longer holds.
TEST(ParserCore, BitmaskBeforeSkippedInputGoesWithItsBytes) {
    struct Case {
        const char* name;
        Bytes skipped;
        std::uint32_t capacity;
    };
    const std::vector<Case> cases = {
        {"restart marker", {0xFF, 0xD0}, mx::MxPEGParserCore::kInitialCapacity},
        {"SOF2 segment", {0xFF, 0xC2, 0x00, 0x02}, mx::MxPEGParserCore::kInitialCapacity},
        {"more bytes than the buffer holds", Bytes(1500, 0x11), 512},
    };
    for (const Case& c : cases) {
        for (const std::vector<std::size_t>& portions :
             std::vector<std::vector<std::size_t>>{{}, {1}, {7}}) {
            SCOPED_TRACE(std::string(c.name) + " in portions of " +
                         (portions.empty() ? std::string("all") : std::to_string(portions[0])));
            StreamBuilder b;
            b.frame(1);
            b.mxm({0xAA, 0x55}).raw(c.skipped);
            b.soi().sof0Yuv420(64, 32).scan({1, 2, 3}); // no bitmask of its own
            b.nextSoi();
            Harness h(c.capacity);
            h.feed(b.bytes, portions);
            ASSERT_EQ(h.receiver.frames, 2);
            EXPECT_EQ(h.receiver.descriptors[0].mxfNumber(), 1001u);
            EXPECT_EQ(h.receiver.bitmasks[1], Bytes{});
            EXPECT_EQ(h.receiver.descriptors[1].tileBitmaskLength(), 0u);
        }
    }
}

TEST(ParserCore, FinishStreamDropsOnlyAnOpenFrame) {
    StreamBuilder open; // a frame whose scan has not ended
    open.soi().sof0Yuv420(64, 32).sosYuv().scanBytes({1, 2});
    StreamBuilder audioAfter;
    audioAfter.audio(1, 1, {2});
    struct Case {
        const char* name;
        Bytes stream;
        int framesBefore; // handed on by the stream itself
        int framesAfter;  // after finishStream (called twice)
        const char* drop; // the observer's last drop, "" for none
    };
    auto frameOne = [](const Bytes& tail) {
        StreamBuilder b;
        b.frame(1).raw(tail);
        return b.bytes;
    };
    StreamBuilder endsWithSoi;
    endsWithSoi.frame(1).soi();
    StreamBuilder damaged;
    damaged.raw(open.bytes).raw({0xFF, 0xD3, 1, 2}).eoi();
    const std::vector<Case> cases = {
        {"complete", frameOne({}), 1, 1, ""},
        {"audio after the EOI", frameOne(audioAfter.bytes), 1, 1, ""},
        {"next frame begun", frameOne(open.bytes), 1, 1, "D 2 EndOfInput"},
        {"scan without its EOI", open.bytes, 0, 0, "D 1 EndOfInput"},
        {"damaged scan", damaged.bytes, 0, 0, "D 1 DamagedScan"},
        // A clean recording that stops after a start-of-image marker: no
        // second frame, not a damaged one.
        {"ends with a bare SOI", endsWithSoi.bytes, 1, 1, ""},
    };
    for (const Case& c : cases) {
        for (const std::vector<std::size_t>& portions :
             std::vector<std::vector<std::size_t>>{{}, {1}}) {
            SCOPED_TRACE(std::string(c.name) + (portions.empty() ? "" : ", bytewise"));
            Harness h;
            h.feed(c.stream, portions);
            EXPECT_EQ(h.receiver.frames, c.framesBefore);
            h.core->finishStream();
            h.core->finishStream();
            EXPECT_EQ(h.receiver.frames, c.framesAfter);
            std::string lastDrop;
            for (const std::string& e : h.observer.events) {
                if (e[0] == 'D') {
                    lastDrop = e.substr(0, e.find(" @"));
                }
            }
            EXPECT_EQ(lastDrop, c.drop);
        }
    }
}

TEST(ParserCore, EveryTwoPortionSplitGivesTheSameCalls) {
    StreamBuilder b;
    b.text("GET\r\n\r\n").frame(1, 12);
    b.soi().segment(0xDD, {0, 4}).textComment("\r\nCTX=abc\r\n").audio(2, 3, {0xFF, 0x00});
    b.sof0(48, 16, {{1, 0x21, 0}, {2, 0x11, 1}, {3, 0x11, 1}}).scan({0xFF, 0xFF, 1, 0xFF});
    b.audio(4, 5, {6}).frame(2, 9).nextSoi();
    const Bytes& stream = b.bytes;
    Harness whole;
    whole.feed(stream);
    ASSERT_EQ(whole.receiver.frames, 3);
    for (std::size_t split = 1; split < stream.size(); ++split) {
        SCOPED_TRACE("split at " + std::to_string(split));
        Harness h;
        h.core->feed(stream.data(), static_cast<int>(split));
        h.core->feed(stream.data() + split, static_cast<int>(stream.size() - split));
        ASSERT_EQ(h.log(), whole.log());
        ASSERT_EQ(h.observer.events, whole.observer.events);
        ASSERT_EQ(h.ctx.texts, whole.ctx.texts);
        // All input consumed: the buffer holds the same last frame.
        ASSERT_EQ(h.core->fillLevel(), whole.core->fillLevel());
    }
}

TEST(ParserCore, PortionSizesDoNotChangeTheCalls) {
    const Bytes stream = richStream();
    Harness whole;
    whole.feed(stream);
    const auto expected = whole.log();
    // Every frame, the last one too, at its end-of-image marker.
    ASSERT_EQ(std::count_if(expected.begin(), expected.end(),
                            [](const std::string& l) { return l[0] == 'F'; }),
              4);
    for (std::size_t size : {1u, 2u, 3u, 4u, 7u, 1024u, 65536u}) {
        SCOPED_TRACE("portions of " + std::to_string(size));
        Harness h;
        h.feed(stream, {size});
        EXPECT_EQ(h.log(), expected);
        EXPECT_EQ(h.observer.events, whole.observer.events);
        EXPECT_EQ(h.ctx.texts, std::vector<std::string>{"abc\ndef\n"});
        // The CTX text travels with its own frame, the second.
        ASSERT_EQ(h.receiver.descriptors.size(), 4u);
        EXPECT_EQ(h.receiver.descriptors[0].ctxText(), "");
        EXPECT_EQ(h.receiver.descriptors[1].ctxText(), "abc\ndef\n");
        EXPECT_EQ(h.receiver.descriptors[2].ctxText(), "");
        // Nothing of a delivered frame stays in the buffer.
        EXPECT_EQ(h.core->fillLevel(), 0u);
    }
}

TEST(ParserCore, RandomSplitsOfALargeStreamGiveTheSameCalls) {
    StreamBuilder b;
    for (int i = 0; i < 40; ++i) {
        b.frame(i, 200 + 397 * i);
        if (i % 3 == 0) {
            b.audio(static_cast<std::uint32_t>(i), 99, parsertest::scanPattern(i, 70));
        }
        if (i % 5 == 0) {
            b.textComment("\nCTX=" + std::to_string(i) + "\r\n");
        }
    }
    b.nextSoi();
    const Bytes& stream = b.bytes;
    Harness whole;
    whole.receiver.fullBytesLimit = 64;
    whole.feed(stream);
    ASSERT_EQ(whole.receiver.frames, 40);
    std::mt19937 random(12345);
    for (int round = 0; round < 20; ++round) {
        std::vector<std::size_t> portions;
        for (int i = 0; i < 97; ++i) {
            portions.push_back(std::uniform_int_distribution<std::size_t>(1, 3000)(random));
        }
        Harness h;
        h.receiver.fullBytesLimit = 64;
        h.feed(stream, portions);
        ASSERT_EQ(h.log(), whole.log()) << "round " << round;
        ASSERT_EQ(h.ctx.texts, whole.ctx.texts);
    }
}

} // namespace
