// The frame scanner of mxpegparse: whole frames out of a byte stream however
// the bytes arrive, and what it skips.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FrameScanner.h"

namespace {

using gsthalden::FrameScanner;
using Bytes = std::vector<std::uint8_t>;

// A frame of JPEG syntax: SOI, an APP0 segment, SOF0, SOS with entropy data
// that holds a stuffed byte, a restart marker and fill bytes, EOI.
Bytes frame(std::uint8_t tag) {
    return Bytes{0xFF, 0xD8,                                    // SOI
                 0xFF, 0xE0, 0x00, 0x06, 'M',  'X',  0xFF, tag, // APP0 holding FF bytes
                 0xFF, 0xC0, 0x00, 0x04, 0x08, 0x00,            // SOF0 (short)
                 0xFF, 0xDA, 0x00, 0x03, 0x01,                  // SOS
                 0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD3, 0x56, tag, 0xFF, 0xFF, 0xD9};
}

Bytes join(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

struct Taken {
    std::vector<Bytes> frames;
    std::vector<FrameScanner::Why> skips; // those other than bytes between frames
};

// Feeds `stream` in pieces of `piece` bytes as a parser does: pending bytes
// grow until the scanner takes or skips from their front.
Taken feed(const Bytes& stream, std::size_t piece) {
    FrameScanner scanner;
    Taken taken;
    Bytes pending;
    std::size_t next = 0;
    for (;;) {
        const FrameScanner::Result r = scanner.scan(pending.data(), pending.size());
        if (r.kind == FrameScanner::Kind::NeedMore) {
            if (next >= stream.size()) {
                break;
            }
            const std::size_t n = std::min(piece, stream.size() - next);
            pending.insert(pending.end(), stream.begin() + static_cast<long>(next),
                           stream.begin() + static_cast<long>(next + n));
            next += n;
            continue;
        }
        EXPECT_GT(r.length, 0u);
        EXPECT_LE(r.length, pending.size());
        if (r.kind == FrameScanner::Kind::Frame) {
            taken.frames.emplace_back(pending.begin(),
                                      pending.begin() + static_cast<long>(r.length));
        } else if (r.why != FrameScanner::Why::NoFrame) {
            taken.skips.push_back(r.why);
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(r.length));
    }
    return taken;
}

TEST(FrameScanner, FindsEveryWholeFrameWhateverThePiecesAndSkipsWhatIsNone) {
    const Bytes a = frame(1), b = frame(2), c = frame(3);
    Bytes truncated = frame(4);
    truncated.resize(truncated.size() - 5);
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<Bytes> frames;
        std::size_t broken;
    };
    const std::vector<Case> cases = {
        {"frames back to back", join({a, b, c}), {a, b, c}, 0},
        {"an HTTP head and junk between frames",
         join({Bytes{'H', 'T', 'T', 'P', '/', '1', '.', '0', ' ', '2', '0', '0', '\r', '\n', '\r',
                     '\n'},
               a, Bytes{0x00, 0xFF, 0x12, 0xFF}, b}),
         {a, b},
         0},
        {"a frame cut short by the next one", join({a, truncated, c}), {a, c}, 1},
        {"the stream ends inside a frame", join({a, b, truncated}), {a, b}, 0},
        {"a length where a marker must be", join({Bytes{0xFF, 0xD8, 0x12, 0x34}, b}), {b}, 1},
    };
    for (const Case& test : cases) {
        for (const std::size_t piece :
             {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4096}}) {
            SCOPED_TRACE(std::string(test.name) + ", pieces of " + std::to_string(piece));
            const Taken taken = feed(test.stream, piece);
            EXPECT_EQ(taken.frames, test.frames);
            EXPECT_EQ(taken.skips.size(), test.broken);
        }
    }
}

// A stream that never ends its frame is dropped once the frame passes the
// bound, so the pending bytes stay bounded.
TEST(FrameScanner, DropsAFrameLargerThanTheBound) {
    Bytes stream = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02};
    stream.resize(FrameScanner::kMaxFrameBytes + 4096, 0x11);
    const Bytes after = frame(9);
    stream.insert(stream.end(), after.begin(), after.end());
    const Taken taken = feed(stream, 1 << 20);
    ASSERT_EQ(taken.skips.size(), 1u);
    EXPECT_EQ(taken.skips[0], FrameScanner::Why::TooLarge);
    ASSERT_EQ(taken.frames.size(), 1u);
    EXPECT_EQ(taken.frames[0], after);
}

} // namespace
