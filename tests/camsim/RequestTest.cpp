// The request parser and the stream-file splitter, without sockets.

#include "camsim/Request.h"
#include "camsim/Content.h"
#include "camsim/StreamFile.h"

#include "support/Scratch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace {

// One request head and its expected outcome. The stream, camera and fps are compared only when the
// status is 200; in the other rows they are fillers.
struct RequestCase {
    const char* name;
    std::string head;
    int status;
    std::string stream;
    std::string camera;
    std::optional<int> fps;
};

TEST(CamsimRequest, ParsesAndRefuses) {
    // A wrong path gives 404, a malformed request or value 400. In the encoded name, %26 becomes
    // an ampersand only after the query is split, so "left%20cam%261%2B" stays one parameter and
    // reads "left cam&1+". An absent fps is an empty optional, distinct from an explicit 0. The
    // overflow row holds a number too large for a 32-bit int.
    const std::vector<RequestCase> cases = {
        {"plug-in defaults",
         "GET /control/faststream.jpg?stream=MxPEG&camera=right&fps=20&error=current HTTP/1.0", 200,
         "MxPEG", "right", 20},
        {"full, encoded name, headers ignored",
         "GET /control/faststream.jpg?stream=full&camera=left%20cam%261%2B&fps=0&error=current "
         "HTTP/1.0\r\nHost: x\r\nUser-Agent: y",
         200, "full", "left cam&1+", 0},
        {"UTF-8 bytes and lower-case hex", "GET /control/faststream.jpg?camera=%c3%a9 HTTP/1.1",
         200, "", "\xC3\xA9", std::nullopt},
        {"no query", "GET /control/faststream.jpg HTTP/1.0", 200, "", "", std::nullopt},
        {"other path", "GET /control/other.jpg?stream=MxPEG HTTP/1.0", 404, "", "", std::nullopt},
        {"path prefix only", "GET /control/faststream.jpgx HTTP/1.0", 404, "", "", std::nullopt},
        {"POST", "POST /control/faststream.jpg HTTP/1.0", 400, "", "", std::nullopt},
        {"HTTP/2", "GET /control/faststream.jpg HTTP/2.0", 400, "", "", std::nullopt},
        {"no version", "GET /control/faststream.jpg", 400, "", "", std::nullopt},
        {"empty line", "", 400, "", "", std::nullopt},
        {"bad escape", "GET /control/faststream.jpg?camera=a%2 HTTP/1.0", 400, "", "", {}},
        {"bad hex", "GET /control/faststream.jpg?camera=%zz HTTP/1.0", 400, "", "", {}},
        {"unknown stream", "GET /control/faststream.jpg?stream=mjpeg HTTP/1.0", 400, "", "", {}},
        {"fps not a number", "GET /control/faststream.jpg?fps=2x HTTP/1.0", 400, "", "", {}},
        {"fps negative", "GET /control/faststream.jpg?fps=-1 HTTP/1.0", 400, "", "", {}},
        {"fps empty", "GET /control/faststream.jpg?fps= HTTP/1.0", 400, "", "", {}},
        {"fps overflow", "GET /control/faststream.jpg?fps=99999999999 HTTP/1.0", 400, "", "", {}},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        const camsim::ParsedRequest r = camsim::parseRequest(c.head);
        EXPECT_EQ(r.status, c.status) << r.reason;
        // The request line is reported for refused requests too. Without a CR, find() returns npos
        // and substr() takes the whole head.
        EXPECT_EQ(r.requestLine, c.head.substr(0, c.head.find('\r')));
        if (c.status == 200) {
            EXPECT_EQ(r.stream, c.stream);
            EXPECT_EQ(r.camera, c.camera);
            EXPECT_EQ(r.fps, c.fps);
        } else {
            EXPECT_FALSE(r.reason.empty());
        }
    }
}

// Takes ints so that the byte lists below need no cast for each value.
std::vector<std::uint8_t> bytesOf(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (const int v : values) {
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

TEST(CamsimStreamFile, SplitsAtStartOfImageOnly) {
    // Text before the first frame; frame 1 holds FF D8 inside a COM payload
    // and inside its scan as stuffed data (FF 00 D8) and after a restart
    // marker (FF D0 then data D8), an "MXM" comment; an APP13 after its EOI
    // whose data holds FF D8 stays with it.
    const auto head = std::vector<std::uint8_t>{'H', 'T', 'T', 'P', '\r', '\n', '\r', '\n'};
    // 11 bytes: the start marker, a scan header whose length 3 counts its own two length bytes and
    // one more, two bytes of scan data, and the end marker.
    const auto frame0 = bytesOf({0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x03, 0x01, 0x12, 0x34, 0xFF, 0xD9});
    // 36 bytes. Segment lengths count their own two bytes, so the comment of length 6 holds X, Y,
    // FF, D8, and the trailing segment of length 4 holds just FF D8. A splitter that searched for
    // FF D8 without stepping over segments by length would cut here.
    const auto frame1 =
        bytesOf({0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x06, 'X',  'Y',  0xFF, 0xD8, 0xFF, 0xFE,
                 0x00, 0x05, 'M',  'X',  'M',  0xFF, 0xDA, 0x00, 0x03, 0x01, 0xFF, 0x00,
                 0xD8, 0xFF, 0xD0, 0xD8, 0xFF, 0xD9, 0xFF, 0xED, 0x00, 0x04, 0xFF, 0xD8});
    const auto frame2 = bytesOf({0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x03, 0x01}); // cut short
    std::vector<std::uint8_t> stream = head;
    for (const auto* f : {&frame0, &frame1, &frame2}) {
        stream.insert(stream.end(), f->begin(), f->end());
    }
    const auto frames = camsim::splitFrames(stream);
    ASSERT_EQ(frames.size(), 3U);
    // Offsets count from the start of the input, text included: 8 for the first frame, then 8 + 11
    // = 19 for the second.
    EXPECT_EQ(frames[0].offset, head.size());
    EXPECT_EQ(frames[0].size, frame0.size());
    EXPECT_TRUE(frames[0].full);
    EXPECT_EQ(frames[1].offset, head.size() + frame0.size());
    EXPECT_EQ(frames[1].size, frame1.size());
    // The "MXM" comment is what sets this frame apart from a full one such as frame 0.
    EXPECT_FALSE(frames[1].full);
    // A frame without an end marker is still reported and runs to the end of the input, 7 bytes
    // here.
    EXPECT_EQ(frames[2].size, frame2.size());

    // Input without a start of image gives an empty list here, while the StreamFile constructor
    // throws for such a file, as the next test shows.
    EXPECT_TRUE(camsim::splitFrames(head).empty());
    EXPECT_TRUE(camsim::splitFrames({}).empty());
}

// Writes a generated stream to disk, loads it back and compares it frame by frame, then tries a
// file without frames and a missing one.
TEST(CamsimStreamFile, LoadsWriterStreamsAndRefusesOthers) {
    const camsim::SceneConfig scene{.width = 48, .height = 32, .fullFrameInterval = 3};
    camsim::SceneStream source(scene, "file", camsim::StreamKind::MxPEG);
    std::vector<std::vector<std::uint8_t>> written;
    const haldentest::Scratch scratch;
    const std::string path = scratch / "camsim_load.mxg";
    {
        // The enclosing block closes the stream, so all bytes are flushed before StreamFile opens
        // the path.
        std::ofstream out(path, std::ios::binary);
        // The response head goes in first, as in a recorded answer, and must not show up in the
        // first loaded frame.
        const auto httpHead = source.httpHead();
        out.write(reinterpret_cast<const char*>(httpHead.data()),
                  static_cast<std::streamsize>(httpHead.size()));
        for (int i = 0; i < 7; ++i) {
            written.push_back(source.nextFrame());
            out.write(reinterpret_cast<const char*>(written.back().data()),
                      static_cast<std::streamsize>(written.back().size()));
        }
    }
    const camsim::StreamFile file(path);
    ASSERT_EQ(file.frames().size(), written.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        const auto frame = file.frame(i);
        EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.end()), written[i]) << i;
        // With an interval of 3 and 7 frames, the full ones are 0, 3 and 6.
        EXPECT_EQ(file.frames()[i].full, i % 3 == 0) << i;
    }

    const std::string noFrames = scratch / "camsim_noframes.mxg";
    // The temporary closes the file at the end of the statement, before the next line reads it.
    std::ofstream(noFrames) << "just text";
    EXPECT_THROW(camsim::StreamFile{noFrames}, std::runtime_error);
    EXPECT_THROW(camsim::StreamFile{scratch / "camsim_missing.mxg"}, std::runtime_error);
}

TEST(CamsimContent, StreamsArePureFunctionsOfConfigCameraAndKind) {
    const camsim::SceneConfig scene{.width = 64, .height = 48, .ctxInterval = 2};
    // Each call builds a new SceneStream, so equal results show that nothing carries over from one
    // stream to the next.
    auto frames = [&](std::string_view camera, camsim::StreamKind kind) {
        camsim::SceneStream s(scene, camera, kind);
        std::vector<std::vector<std::uint8_t>> out;
        for (int i = 0; i < 4; ++i) {
            out.push_back(s.nextFrame());
        }
        return out;
    };
    EXPECT_EQ(frames("a", camsim::StreamKind::MxPEG), frames("a", camsim::StreamKind::MxPEG));
    EXPECT_NE(frames("a", camsim::StreamKind::MxPEG), frames("b", camsim::StreamKind::MxPEG));
    EXPECT_NE(frames("a", camsim::StreamKind::MxPEG), frames("a", camsim::StreamKind::Full));
    // CR and LF each turn into a question mark, so a camera name cannot add a line of its own to
    // the text.
    EXPECT_EQ(camsim::ctxLines("x\r\ny", 3), (std::vector<std::string>{"camera=x??y", "frame=3"}));
    camsim::SceneConfig fixed = scene;
    // With the camera left out of the seed, differently named cameras get the same one.
    fixed.seedFromCamera = false;
    EXPECT_EQ(camsim::sceneSeed(fixed, "a"), camsim::sceneSeed(fixed, "b"));
}

} // namespace
