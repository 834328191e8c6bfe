#pragma once

#include "mxpegwriter/RgbImage.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// An MxPEG stream producer for tests, benchmarks and the simulated camera.
// It is written from the stream format alone and shares no code with the
// decoding side, so that a decoder test compares two independent readings of
// the format. Nothing here is thread-safe; use one writer per thread.
namespace mxpegwriter {

enum class SamplingMode {
    Y22U11V11, // 4:2:0, MCU = one 16 x 16 tile: Y0 Y1 Y2 Y3 Cb Cr
    Y21U11V11, // 4:2:2, MCU = 16 x 8, the upper or lower half of a tile: Y0 Y1 Cb Cr
};

struct WriterConfig {
    int width = 640;  // 1..65535
    int height = 480; // 1..65535
    int quality = 80; // IJG quality 1..100, fixed for the writer's life
    SamplingMode mode = SamplingMode::Y22U11V11;
    // Code only the tiles whose pixels changed since they were last coded,
    // with an "MXM" bitmask naming them. The first frame is always full.
    // Ignored in Y21U11V11: that mode's decoder refuses a bitmask, so there
    // every frame codes every MCU.
    bool partial = true;
    // With partial on, every n-th frame (0, n, 2n, ...) is full; 0 = only the first.
    int fullFrameInterval = 0;
    // DQT and DHT in every frame (each full frame is then a JPEG file by itself);
    // when false only the first frame carries them and the decoder must keep them.
    bool tablesInEveryFrame = true;
    bool jfifHeader = true;              // APP0 "JFIF" after SOI
    bool restartIntervalSegment = false; // a DRI segment with interval 0 (no restarts)
    std::string httpContentType = "image/x-mxpeg";
};

// Values of an "MXF" comment: its 64-bit and 32-bit fields.
struct MxfValues {
    std::uint64_t stamp = 0;
    std::uint32_t number = 0;
};

enum class AudioPlacement {
    AfterFrame,  // after the frame's EOI, before the next SOI
    InsideFrame, // among the frame's header segments, before SOS
};

// One APP13 audio segment: 32-bit number, 64-bit stamp, then the data
// (at most kMaxAudioBytes, as a segment length is 16 bits).
struct AudioBlock {
    std::uint64_t stamp = 0;
    std::uint32_t number = 0;
    std::vector<std::uint8_t> data;
    AudioPlacement placement = AudioPlacement::AfterFrame;
};

// The 16-bit segment length counts its own 2 bytes and the 12 bytes of
// number and stamp.
inline constexpr std::size_t kMaxAudioBytes = 65535 - 2 - 12;

struct FrameExtras {
    // A "#:M1IMG" comment is written when either list is non-empty or
    // textComment is set: the other lines first, then "CTX=" + each ctx line,
    // every line ended by "\r\n" (crlf) or "\n".
    std::vector<std::string> ctxLines;
    std::vector<std::string> otherTextLines;
    bool textComment = false;
    bool crlf = true;
    std::optional<MxfValues> mxf;
    std::vector<AudioBlock> audio;
    std::vector<std::string> otherComments; // COM segments of no known kind
    // Force a full frame (no bitmask) in a partial stream.
    bool forceFull = false;
    // Code exactly these tiles (raster indices row * tilesX + column), with a
    // bitmask, whatever changed. In Y21U11V11 the bitmask is written but every
    // MCU is still coded: a stream a correct decoder must refuse.
    std::optional<std::vector<int>> tiles;
};

// Ownership: the writer owns its canvas, the reference pixels and the last
// bitmask; it keeps no pointer or reference to anything a caller passes in,
// and everything it returns by value belongs to the caller.
class StreamWriter {
public:
    // Throws std::invalid_argument for a size or quality out of range.
    explicit StreamWriter(const WriterConfig& config);

    // Codes one picture (of the configured size, else std::invalid_argument)
    // and returns the frame's bytes, SOI to EOI, followed by any AfterFrame
    // audio. The returned buffer belongs to the caller; the writer keeps a copy
    // of the picture's coded tiles for change detection and its coefficients
    // in the canvas.
    std::vector<std::uint8_t> encodeFrame(const RgbImage& picture, const FrameExtras& extras = {});

    // "HTTP/1.0 200 OK", the content type and a blank line, as a camera answers
    // the stream request before its first frame.
    std::vector<std::uint8_t> httpHead() const;

    // A standalone baseline JFIF JPEG of the canvas: the quantised coefficients
    // of the latest coded version of every tile, in the stream's sampling mode,
    // with its own tables. Its decode is the picture a correct decoder shows
    // after the last frame (before the first frame: the black canvas).
    std::vector<std::uint8_t> canvasJpeg() const;

    // Raster indices of the tiles the last frame coded, ascending (all tiles
    // for a full frame).
    const std::vector<int>& lastCodedTiles() const { return m_lastCodedTiles; }
    // The "MXM" bitmask bytes of the last frame, empty when it had none.
    const std::vector<std::uint8_t>& lastBitmask() const { return m_lastBitmask; }
    bool lastFrameHadBitmask() const { return !m_lastBitmask.empty(); }

    int tilesX() const { return m_tilesX; }
    int tilesY() const { return m_tilesY; }
    int framesWritten() const { return m_framesWritten; }
    const WriterConfig& config() const { return m_config; }
    // Quantisation tables 0 (luma) and 1 (chroma), natural order.
    const std::array<std::uint16_t, 64>& quantTable(int id) const { return m_quant[id ? 1 : 0]; }

    using Block = std::array<std::int16_t, 64>; // quantised, natural order, DC absolute

private:
    int blocksPerMcu() const;
    void codeMcus(const RgbImage& picture, const std::vector<int>& mcus);
    std::vector<int> changedTiles(const RgbImage& picture) const;
    std::vector<int> mcusOfTiles(const std::vector<int>& tiles) const;
    void appendHeaderTables(std::vector<std::uint8_t>& out) const;
    void appendFrameHeader(std::vector<std::uint8_t>& out) const;
    void appendScan(std::vector<std::uint8_t>& out, const std::vector<int>& mcus) const;

    WriterConfig m_config;
    int m_tilesX = 0;
    int m_tilesY = 0;
    int m_mcusX = 0; // MCU columns (= m_tilesX)
    int m_mcusY = 0; // MCU rows: m_tilesY in 4:2:0, ceil(height / 8) in 4:2:2
    std::array<std::array<std::uint16_t, 64>, 2> m_quant{};
    // The canvas: blocksPerMcu() blocks per MCU, MCUs in raster order.
    std::vector<Block> m_canvas;
    // The pixels the canvas was coded from (black before the first frame):
    // a tile counts as changed when its pixels differ from these.
    RgbImage m_reference;
    std::vector<int> m_lastCodedTiles;
    std::vector<std::uint8_t> m_lastBitmask;
    int m_framesWritten = 0;
};

} // namespace mxpegwriter
