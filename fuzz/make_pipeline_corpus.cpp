// Writes the seed corpus of fuzz_decoder and fuzz_converter (both read the
// same input layout) into the directory given as the only argument: small
// streams made by the stream writer (full and partial frames, both sampling
// modes, odd sizes, resolution changes, CTX, MXF, audio, HTTP head) and
// hand-damaged variants of them, each behind the two control bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mxpegwriter/SceneGenerator.h"
#include "mxpegwriter/StreamWriter.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using mxpegwriter::FrameExtras;
using mxpegwriter::SamplingMode;
using mxpegwriter::WriterConfig;

// libFuzzer truncates longer seeds to the -max_len of the runs (8192).
constexpr std::size_t kMaxSeed = 8192;

std::string g_dir;
int g_written = 0;

void write(const std::string& name, int control0, int control1, const Bytes& stream) {
    if (stream.size() + 2 > kMaxSeed) {
        std::fprintf(stderr, "seed %s: %zu bytes, above %zu\n", name.c_str(), stream.size() + 2,
                     kMaxSeed);
        std::exit(1);
    }
    const std::string path = g_dir + "/" + name;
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
    ++g_written;
}

void append(Bytes& to, const Bytes& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// `frames` frames of a moving scene; extras(i) gives frame i's extras.
template <class Extras>
Bytes scene(const WriterConfig& config, int frames, Extras extras, bool http = false) {
    mxpegwriter::StreamWriter writer(config);
    const mxpegwriter::SceneGenerator generator(config.width, config.height, 7,
                                                {.objectCount = 2, .objectSize = 0.3});
    Bytes stream = http ? writer.httpHead() : Bytes{};
    for (int i = 0; i < frames; ++i) {
        append(stream, writer.encodeFrame(generator.frame(i), extras(i)));
    }
    return stream;
}

Bytes scene(const WriterConfig& config, int frames) {
    return scene(config, frames, [](int) { return FrameExtras{}; });
}

WriterConfig config(int width, int height, int quality,
                    SamplingMode mode = SamplingMode::Y22U11V11) {
    WriterConfig c;
    c.width = width;
    c.height = height;
    c.quality = quality;
    c.mode = mode;
    return c;
}

// Offset of the `nth` (0-based) segment with marker code `code` (the 0xFF
// byte), walking the writer's well-formed frames; npos when there is none.
std::size_t findMarker(const Bytes& s, std::uint8_t code, int nth = 0) {
    std::size_t i = 0;
    while (i + 1 < s.size()) {
        if (s[i] != 0xFF) {
            ++i;
            continue;
        }
        const std::uint8_t m = s[i + 1];
        if (m == code && nth-- == 0) {
            return i;
        }
        if (m == 0xD8 || m == 0xD9 || m == 0x00 || m == 0xFF) {
            i += 2;
            continue;
        }
        if (i + 3 >= s.size()) {
            break;
        }
        const std::size_t length = (std::size_t{s[i + 2]} << 8) | s[i + 3];
        i += 2 + length;
        if (m == 0xDA) {
            // Scan data: up to the end-of-image marker.
            while (i + 1 < s.size() && !(s[i] == 0xFF && s[i + 1] == 0xD9)) {
                ++i;
            }
        }
    }
    return std::string::npos;
}

std::size_t require(std::size_t offset) {
    if (offset == std::string::npos) {
        std::fprintf(stderr, "make_pipeline_corpus: segment not found\n");
        std::exit(1);
    }
    return offset;
}

void setBig16(Bytes& s, std::size_t at, int value) {
    s[at] = static_cast<std::uint8_t>(value >> 8);
    s[at + 1] = static_cast<std::uint8_t>(value);
}

// The first `nth` frame's SOF0: height at +5, width at +7, component i's
// table selector at +12 + 3i.
void setSize(Bytes& s, int nth, int width, int height) {
    const std::size_t sof = require(findMarker(s, 0xC0, nth));
    setBig16(s, sof + 5, height);
    setBig16(s, sof + 7, width);
}

Bytes erase(Bytes s, std::size_t from, std::size_t count) {
    s.erase(s.begin() + static_cast<std::ptrdiff_t>(from),
            s.begin() + static_cast<std::ptrdiff_t>(from + count));
    return s;
}

std::size_t segmentBytes(const Bytes& s, std::size_t at) {
    return 2 + ((std::size_t{s[at + 2]} << 8) | s[at + 3]);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    g_dir = argv[1];

    // Partial 4:2:0 stream with everything around the frames.
    const Bytes rich = scene(
        config(64, 48, 50), 3,
        [](int i) {
            FrameExtras e;
            e.ctxLines = {"frame=" + std::to_string(i), "ok"};
            e.otherTextLines = {"A=1"};
            e.mxf = mxpegwriter::MxfValues{40000u * static_cast<std::uint64_t>(i),
                                           static_cast<std::uint32_t>(i)};
            e.audio.push_back({.stamp = 1, .number = 2, .data = Bytes(40, 0x55)});
            e.audio.push_back({.stamp = 3,
                               .number = 4,
                               .data = Bytes(12, 0xAA),
                               .placement = mxpegwriter::AudioPlacement::InsideFrame});
            e.otherComments = {"hello"};
            return e;
        },
        true);
    write("rich-420", 0x00, 0, rich);
    write("rich-420-yuv-audio", 0x05, 1, rich);
    write("rich-420-queue-manual", 0x82, 2, rich);

    // Odd sizes, both modes; ceil(70 / 8) and ceil(24 / 8) MCU rows are odd.
    write("odd-100x70-420", 0x01, 3, scene(config(100, 70, 30), 2));
    write("odd-100x70-422", 0x00, 4, scene(config(100, 70, 30, SamplingMode::Y21U11V11), 2));
    write("rows3-48x24-422", 0x81, 5, scene(config(48, 24, 60, SamplingMode::Y21U11V11), 2));
    write("even-32x16-422", 0x01, 6, scene(config(32, 16, 60, SamplingMode::Y21U11V11), 2));
    write("odd-17x9-420", 0x00, 7, scene(config(17, 9, 95), 2));
    write("tiny-1x1-420", 0x00, 8, scene(config(1, 1, 80), 2));
    write("tiny-1x1-422", 0x01, 9, scene(config(1, 1, 80, SamplingMode::Y21U11V11), 1));
    write("wide-1024x8-422", 0x80, 10, scene(config(1024, 8, 5, SamplingMode::Y21U11V11), 1));
    write("quality-100-16x16", 0x00, 11, scene(config(16, 16, 100), 2));
    write("quality-1-32x32", 0x01, 12, scene(config(32, 32, 1), 2));

    // Tables only in the first frame; no JFIF header, a DRI segment.
    {
        WriterConfig c = config(48, 32, 40);
        c.tablesInEveryFrame = false;
        c.jfifHeader = false;
        c.restartIntervalSegment = true;
        write("tables-once", 0x00, 13, scene(c, 3));
    }

    // Resolution changes: 32 x 32, 48 x 16 (4:2:2), 32 x 32 again.
    {
        Bytes s = scene(config(32, 32, 50), 1);
        append(s, scene(config(48, 16, 50, SamplingMode::Y21U11V11), 1));
        append(s, scene(config(32, 32, 50), 2));
        write("resolution-changes", 0x01, 14, s);
        write("resolution-changes-yuv", 0x03, 15, s);
    }

    // Explicit bitmasks: all-zero, one tile, every tile; and a 4:2:2 frame
    // with a bitmask, which the decoder refuses.
    const Bytes masks = scene(config(64, 32, 50), 4, [](int i) {
        FrameExtras e;
        if (i == 1) {
            e.tiles = std::vector<int>{};
        } else if (i == 2) {
            e.tiles = std::vector<int>{5};
        } else if (i == 3) {
            e.tiles = std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7};
        }
        return e;
    });
    write("bitmasks", 0x00, 16, masks);
    write("bitmask-422", 0x00, 17, scene(config(32, 32, 50, SamplingMode::Y21U11V11), 2, [](int i) {
              FrameExtras e;
              if (i == 1) {
                  e.tiles = std::vector<int>{1};
              }
              return e;
          }));

    // Hand-damaged variants.
    const Bytes base = scene(config(32, 32, 50), 3);
    {
        Bytes s = base;
        const std::size_t sos = require(findMarker(s, 0xDA, 1));
        s[sos + segmentBytes(s, sos) + 5] ^= 0x5A;
        write("damaged-scan-bits", 0x00, 18, s);
        s[sos + segmentBytes(s, sos) + 9] = 0xFF;
        write("damaged-scan-ff", 0x00, 19, s);
    }
    {
        // The second frame's scan cut short (its EOI kept).
        Bytes s = base;
        const std::size_t sos = require(findMarker(s, 0xDA, 1));
        const std::size_t eoi = require(findMarker(s, 0xD9, 1));
        const std::size_t scan = sos + segmentBytes(s, sos);
        write("truncated-scan", 0x00, 20, erase(s, scan + 8, eoi - scan - 8));
    }
    {
        // Frame headers claiming other sizes: a bigger picture than the scan
        // codes, one above the decoder's maximum, one the harness gates.
        Bytes s = base;
        setSize(s, 1, 48, 40);
        write("size-larger-than-scan", 0x00, 21, s);
        s = base;
        setSize(s, 1, 9000, 16);
        write("size-above-maximum", 0x00, 22, s);
        s = base;
        setSize(s, 1, 8192, 8);
        write("size-widest", 0x01, 23, s);
        s = base;
        setSize(s, 1, 2000, 2000);
        write("size-gated", 0x00, 24, s);
        s = base;
        setSize(s, 1, 0, 16);
        write("size-zero-width", 0x00, 25, s);
    }
    {
        // A partial frame whose bitmask is shorter than the tile count of
        // the size its header claims.
        Bytes s = masks;
        setSize(s, 2, 256, 32);
        write("bitmask-too-short", 0x00, 26, s);
    }
    {
        // The second frame without its DHT segments: the first frame's
        // tables stay; and with its Huffman counts zeroed (empty slot).
        Bytes s = base;
        const std::size_t second = require(findMarker(s, 0xD8, 1));
        const std::size_t third = require(findMarker(s, 0xD8, 2));
        Bytes dropped(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(second));
        for (std::size_t at = second; at < third;) {
            const bool dht = s[at] == 0xFF && s[at + 1] == 0xC4;
            const std::size_t n = dht ? segmentBytes(s, at) : 1;
            if (!dht) {
                dropped.push_back(s[at]);
            }
            at += n;
        }
        dropped.insert(dropped.end(), s.begin() + static_cast<std::ptrdiff_t>(third), s.end());
        write("second-frame-dht-dropped", 0x00, 27, dropped);
        WriterConfig c = config(32, 32, 50);
        c.tablesInEveryFrame = false;
        s = scene(c, 2);
        const std::size_t dht = require(findMarker(s, 0xC4, 0));
        for (int i = 0; i < 16; ++i) {
            s[dht + 5 + static_cast<std::size_t>(i)] = 0;
        }
        write("huffman-counts-zero", 0x00, 28, s);
    }
    {
        // Quantization entries of 0, and a Cr component that uses the luma
        // table (Cr table then differs from Cb's).
        Bytes s = base;
        const std::size_t dqt = require(findMarker(s, 0xDB, 1));
        for (std::size_t i = 0; i < 64; i += 3) {
            s[dqt + 5 + i] = 0;
        }
        write("quantizer-zeros", 0x00, 29, s);
        s = base;
        for (int frame = 0; frame < 3; ++frame) {
            s[require(findMarker(s, 0xC0, frame)) + 18] = 0;
        }
        write("cr-uses-luma-table", 0x00, 30, s);
        write("cr-uses-luma-table-no-reuse", 0x01, 31, s);
    }
    {
        // The stream ends inside the last frame, and a stream with an
        // unknown marker after its first frame.
        Bytes s = base;
        s.resize(s.size() - 40);
        write("cut-short", 0x80, 32, s);
        s = base;
        const std::size_t soi = require(findMarker(s, 0xD8, 1));
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(soi), {0xFF, 0xD0});
        write("unknown-marker", 0x00, 33, s);
    }

    std::printf("make_pipeline_corpus: %d seeds in %s\n", g_written, g_dir.c_str());
    return 0;
}
