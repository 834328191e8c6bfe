// Writes the seed corpus of fuzz_parser into the directory given as the only
// argument: hand-built streams of every kind the parser handles, damaged
// ones included, each behind the harness's two control bytes.
#include <cstdio>
#include <string>
#include <vector>

#include "../tests/parser/ParserTestSupport.h"

namespace {

using parsertest::Bytes;
using parsertest::StreamBuilder;

// Creates or overwrites directory/name, but not the directory, which must already exist. A failed
// open ends the whole program with status 1, so main calls this without checking anything. Each
// control value is narrowed to one byte, so only 0 to 255 survive unchanged.
void write(const std::string& directory, const std::string& name, int control0, int control1,
           const Bytes& stream) {
    const std::string path = directory + "/" + name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::perror(path.c_str());
        std::exit(1);
    }
    const unsigned char control[2] = {static_cast<unsigned char>(control0),
                                      static_cast<unsigned char>(control1)};
    std::fwrite(control, 1, 2, file);
    std::fwrite(stream.data(), 1, stream.size(), file);
    std::fclose(file);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];

    StreamBuilder plain;
    plain.text("HTTP/1.0 200 OK\r\n\r\n").frame(1).frame(2).nextSoi();
    write(dir, "frames", 7, 0, plain.bytes);
    // Same stream bytes as the seed before; only the two control bytes differ.
    write(dir, "frames-small-buffer", 1, 3, plain.bytes);

    StreamBuilder rich;
    rich.frame(1).audio(7, 8, parsertest::scanPattern(3, 30));
    // Sampling 0x21 is 2 across by 1 down, and neither 100 nor 17 is a multiple of 8, so the
    // picture ends in partial blocks. CTX appears twice in one comment.
    rich.soi()
        .segment(0xE0, {'J', 'F', 'I', 'F', 0})
        .segment(0xDD, {0, 0})
        .textComment("\r\nA=1\r\nCTX=abc\r\nCTX=def")
        .sof0(100, 17, {{1, 0x21, 0}, {2, 0x11, 1}, {3, 0x11, 1}})
        .scan(parsertest::scanPattern(5, 60));
    rich.frame(2, 300).nextSoi();
    write(dir, "rich", 7, 1, rich.bytes);

    StreamBuilder damaged;
    // The scan holds 1, 2, then the marker FF D0 (RST0), then 3 before its end-of-image. Audio and
    // an intact frame follow the damage.
    damaged.frame(1).soi().sof0Yuv420(64, 32).sosYuv().scanBytes({1, 2}).raw({0xFF, 0xD0, 3});
    damaged.eoi().audio(1, 2, {3}).frame(3).nextSoi();
    write(dir, "damaged-scan", 7, 2, damaged.bytes);

    StreamBuilder shortSegments;
    // Segments shorter than their content demands: the SOF0 announces 3 components, which takes 6
    // + 3 * 3 = 15 payload bytes, but has 7. Length 1 is below the 2 bytes the length field itself
    // counts.
    shortSegments.soi()
        .segment(0xC0, {8, 0, 16, 0, 16, 3, 1})
        .segment(0xFE, {'M', 'X', 'F', 0})
        .segment(0xFE, {'M', 'X', 'M', 0})
        .segment(0xED, {1, 2, 3})
        .segmentWithLength(0xFE, 1, {})
        .segment(0xDA, {3, 1})
        .scanBytes({1})
        .eoi()
        .frame(2)
        .nextSoi();
    write(dir, "short-segments", 7, 3, shortSegments.bytes);

    StreamBuilder big;
    big.frame(1).frame(2, 3000).frame(3).nextSoi();
    write(dir, "overflow", 2, 4, big.bytes);

    StreamBuilder unknown;
    // In JPEG, FF may be repeated as fill before a marker, so FF FF D8 reads as one fill byte and
    // a start-of-image.
    unknown.frame(1).nextSoi().raw({0xFF, 0xFF, 0xD8}).frame(2);
    write(dir, "unknown-marker", 7, 5, unknown.bytes);
    return 0;
}
