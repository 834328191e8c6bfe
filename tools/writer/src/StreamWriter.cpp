/*
 * Codes pictures into MxPEG frames and keeps what a decoder would hold after them. encodeFrame
 * chooses the tiles, codeMcus transforms their pixels into m_canvas, and appendScan writes the
 * entropy-coded data from that canvas, never from pixels. m_reference holds the pixels behind the
 * canvas and must be updated for the same tiles, or change detection would go wrong. canvasJpeg
 * sends the whole canvas through the same helpers to give a complete JPEG.
 */
#include "mxpegwriter/StreamWriter.h"

#include "Coding.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace mxpegwriter {

namespace {

using detail::BitWriter;
using detail::HuffmanCode;

// A COM or APPn payload is at most 65535 - 2 bytes: the 16-bit length counts itself.
constexpr std::size_t kMaxPayload = 65533;
// The bitmask of an "MXM" comment starts at payload byte 12; bytes 3..11 are
// written as zeros (the reader does not look at them).
constexpr std::size_t kBitmaskOffset = 12;

void appendMarker(std::vector<std::uint8_t>& out, std::uint8_t code) {
    out.push_back(0xFF);
    out.push_back(code);
}

void appendSegment(std::vector<std::uint8_t>& out, std::uint8_t code,
                   const std::vector<std::uint8_t>& payload) {
    // The length check comes before the first byte is appended, so a refused payload leaves no
    // half segment in out. A 14-byte payload gets length 16, stored high byte first as 00 10.
    if (payload.size() > kMaxPayload) {
        throw std::invalid_argument("segment payload longer than a 16-bit length allows");
    }
    appendMarker(out, code);
    const auto length = static_cast<std::uint16_t>(payload.size() + 2);
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length & 0xFF));
    out.insert(out.end(), payload.begin(), payload.end());
}

// The MXF and audio fields are little-endian, unlike the JPEG segment lengths: 0x0102 in 4 bytes
// becomes 02 01 00 00. bytes must be at most 8, the width of value.
void appendLittleEndian(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// These four tables are built at first use, so no order of static initialisation against the
// extern tables is needed, and are then shared read-only by all writers.
const HuffmanCode& dcLuminance() {
    static const HuffmanCode code(kDcLuminanceK3);
    return code;
}
const HuffmanCode& acLuminance() {
    static const HuffmanCode code(kAcLuminanceK5);
    return code;
}
const HuffmanCode& dcChrominance() {
    static const HuffmanCode code(kDcChrominanceK4);
    return code;
}
const HuffmanCode& acChrominance() {
    static const HuffmanCode code(kAcChrominanceK6);
    return code;
}

// The high nibble of classAndId is 0 for DC and 1 for AC, the low nibble is the table id that the
// scan header refers to. The counts must precede the symbols, since their sum tells a reader how
// many symbols follow.
void appendHuffmanTable(std::vector<std::uint8_t>& payload, std::uint8_t classAndId,
                        const HuffmanTable& table) {
    payload.push_back(classAndId);
    payload.insert(payload.end(), table.counts.begin(), table.counts.end());
    payload.insert(payload.end(), table.symbols.begin(), table.symbols.end());
}

// JFIF colour conversion (full-range BT.601), one pixel.
struct YCbCr {
    double y, cb, cr;
};
// The results stay unrounded, so the only rounding before the bitstream is that of quantisation.
// The chroma weights add up to 0, so any grey gives exactly neutral chroma, up to floating-point
// error.
YCbCr toYCbCr(const std::uint8_t* rgb) {
    const double r = rgb[0];
    const double g = rgb[1];
    const double b = rgb[2];
    return {0.299 * r + 0.587 * g + 0.114 * b, -0.168736 * r - 0.331264 * g + 0.5 * b + 128.0,
            0.5 * r - 0.418688 * g - 0.081312 * b + 128.0};
}

} // namespace

StreamWriter::StreamWriter(const WriterConfig& config) : m_config(config) {
    if (config.width < 1 || config.width > 65535 || config.height < 1 || config.height > 65535) {
        throw std::invalid_argument("picture size must be 1..65535 in both directions");
    }
    if (config.quality < 1 || config.quality > 100) {
        throw std::invalid_argument("quality must be 1..100");
    }
    if (config.fullFrameInterval < 0) {
        throw std::invalid_argument("full frame interval must not be negative");
    }
    // Rounds up so that a partly filled tile counts: a width of 650 gives 41 columns, the last
    // holding 10 pixels.
    m_tilesX = (config.width + 15) / 16;
    m_tilesY = (config.height + 15) / 16;
    m_mcusX = m_tilesX;
    // A 4:2:2 MCU is 8 lines high; a standard JPEG has ceil(height / 8) MCU
    // rows, which is one fewer than 2 x tilesY when that number is odd.
    m_mcusY = config.mode == SamplingMode::Y22U11V11 ? m_tilesY : (config.height + 7) / 8;
    m_quant[0] = scaledQuantTable(kLuminanceQuantK1, config.quality);
    m_quant[1] = scaledQuantTable(kChrominanceQuantK2, config.quality);

    // Black canvas: Y = 0 is the level-shifted DC -128 * 8 = -1024 before
    // quantisation; Cb = Cr = 128 is DC 0. This matches, to within rounding, the
    // black frame buffer that a decoder starts with.
    const auto mcuCount = static_cast<std::size_t>(m_mcusX) * static_cast<std::size_t>(m_mcusY);
    // blocksPerMcu reads m_config, which the initialiser list has already set. The fresh blocks
    // are all zero, which is already right for chroma and for the AC coefficients; only the luma
    // DC values need filling in.
    m_canvas.assign(mcuCount * static_cast<std::size_t>(blocksPerMcu()), Block{});
    const int lumaBlocks = blocksPerMcu() - 2;
    // Clamped like every coded coefficient, so that DC differences stay
    // within +-2046 (size 11) whatever the first coded tile holds.
    const auto blackDc = static_cast<std::int16_t>(
        std::max(-1023L, std::lround(-1024.0 / static_cast<double>(m_quant[0][0]))));
    // At quality 80 the luma DC step is 6, so each luma block gets round(-1024 / 6) = -171.
    for (std::size_t m = 0; m < mcuCount; ++m) {
        for (int i = 0; i < lumaBlocks; ++i) {
            m_canvas[m * static_cast<std::size_t>(blocksPerMcu()) + static_cast<std::size_t>(i)]
                    [0] = blackDc;
        }
    }
    // The zero pixels are the black that the canvas now codes. The two must agree from the start,
    // because a first frame with an explicit tile list leaves the other tiles black.
    m_reference = RgbImage(config.width, config.height);
}

// In both modes the last two blocks are Cb and Cr, so the other methods take this minus 2 as the
// number of luma blocks.
int StreamWriter::blocksPerMcu() const {
    return m_config.mode == SamplingMode::Y22U11V11 ? 6 : 4;
}

std::vector<std::uint8_t> StreamWriter::httpHead() const {
    // The content type is inserted as configured. The empty line ends the head, so a frame can
    // follow directly.
    const std::string head =
        "HTTP/1.0 200 OK\r\nContent-Type: " + m_config.httpContentType + "\r\n\r\n";
    return {head.begin(), head.end()};
}

// Compares exact bytes with the pixels last coded, not with the previous picture, so slow changes
// in a tile cannot build up unnoticed. The picture must already have the configured size. The
// result is in ascending raster order, which the scan relies on.
std::vector<int> StreamWriter::changedTiles(const RgbImage& picture) const {
    std::vector<int> changed;
    for (int row = 0; row < m_tilesY; ++row) {
        const int y0 = row * 16;
        const int y1 = std::min(y0 + 16, m_config.height);
        for (int column = 0; column < m_tilesX; ++column) {
            const int x0 = column * 16;
            // Tiles at the right edge compare only the pixels that exist: at width 650 the last
            // column starts at 640 and compares 30 bytes per row.
            const auto bytes = static_cast<std::size_t>(std::min(16, m_config.width - x0)) * 3U;
            bool differs = false;
            for (int y = y0; y < y1 && !differs; ++y) {
                differs = std::memcmp(picture.at(x0, y), m_reference.at(x0, y), bytes) != 0;
            }
            if (differs) {
                changed.push_back(row * m_tilesX + column);
            }
        }
    }
    return changed;
}

std::vector<int> StreamWriter::mcusOfTiles(const std::vector<int>& tiles) const {
    if (m_config.mode == SamplingMode::Y22U11V11) {
        // In 4:2:0 an MCU is exactly one tile on the same grid, so the indices are equal.
        return tiles;
    }
    // 4:2:2: the two MCU rows 2r and 2r + 1 of tile row r; the second is absent
    // in the last tile row when the MCU row count is odd.
    std::vector<int> mcus;
    for (const int tile : tiles) {
        const int column = tile % m_tilesX;
        const int row = tile / m_tilesX;
        for (int half = 0; half < 2; ++half) {
            const int mcuRow = 2 * row + half;
            if (mcuRow < m_mcusY) {
                mcus.push_back(mcuRow * m_mcusX + column);
            }
        }
    }
    // Each tile adds an upper and a lower MCU, which lie a full row apart. With two columns, tiles
    // 0 and 1 yield 0, 2, 1, 3, and a scan needs 0, 1, 2, 3.
    std::sort(mcus.begin(), mcus.end());
    return mcus;
}

// Replaces the canvas blocks of the listed MCUs with the quantised coefficients of the picture. It
// writes neither output nor m_reference, so encodeFrame must call it before appendScan and copy
// the reference pixels itself.
void StreamWriter::codeMcus(const RgbImage& picture, const std::vector<int>& mcus) {
    const bool mode420 = m_config.mode == SamplingMode::Y22U11V11;
    const int mcuHeight = mode420 ? 16 : 8;
    const int verticalFactor = mode420 ? 2 : 1;
    const auto perMcu = static_cast<std::size_t>(blocksPerMcu());

    // Full-resolution samples of one MCU, with the picture's last column and
    // row repeated into the part that lies outside it.
    std::array<YCbCr, 16 * 16> samples{};
    std::array<double, 64> levels{};
    for (const int mcu : mcus) {
        const int x0 = (mcu % m_mcusX) * 16;
        const int y0 = (mcu / m_mcusX) * mcuHeight;
        for (int y = 0; y < mcuHeight; ++y) {
            // Repeating the edge avoids a sharp step inside the block, which would cost many AC
            // coefficients. At width 650, columns 650..655 all read column 649.
            const int sy = std::min(y0 + y, m_config.height - 1);
            for (int x = 0; x < 16; ++x) {
                const int sx = std::min(x0 + x, m_config.width - 1);
                samples[static_cast<std::size_t>(y * 16 + x)] = toYCbCr(picture.at(sx, sy));
            }
        }
        // MCUs that are not listed keep their older coefficients, which is what makes the canvas
        // the sum of all frames so far.
        Block* blocks = &m_canvas[static_cast<std::size_t>(mcu) * perMcu];
        const int lumaBlocks = static_cast<int>(perMcu) - 2;
        // Blocks run left to right, then down: block 3 starts at (8, 8). In 4:2:2 there are only
        // blocks 0 and 1, so by stays 0 and just the upper 8 sample rows are used.
        for (int b = 0; b < lumaBlocks; ++b) {
            const int bx = (b % 2) * 8;
            const int by = (b / 2) * 8;
            for (int y = 0; y < 8; ++y) {
                for (int x = 0; x < 8; ++x) {
                    levels[static_cast<std::size_t>(y * 8 + x)] =
                        samples[static_cast<std::size_t>((by + y) * 16 + bx + x)].y - 128.0;
                }
            }
            detail::forwardDctQuantize(levels, m_quant[0], blocks[b]);
        }
        // Chroma: the mean of each 2 x 2 (4:2:0) or 2 x 1 (4:2:2) group.
        for (int c = 0; c < 2; ++c) {
            for (int y = 0; y < 8; ++y) { // one chroma block per MCU in both modes
                for (int x = 0; x < 8; ++x) {
                    // In 4:2:0, chroma sample x = 3, y = 2 averages columns 6 and 7 of rows 4 and
                    // 5; in 4:2:2 it averages columns 6 and 7 of row 2.
                    double sum = 0.0;
                    for (int dy = 0; dy < verticalFactor; ++dy) {
                        for (int dx = 0; dx < 2; ++dx) {
                            const YCbCr& s = samples[static_cast<std::size_t>(
                                (y * verticalFactor + dy) * 16 + 2 * x + dx)];
                            sum += c == 0 ? s.cb : s.cr;
                        }
                    }
                    levels[static_cast<std::size_t>(y * 8 + x)] =
                        sum / (2.0 * verticalFactor) - 128.0;
                }
            }
            detail::forwardDctQuantize(levels, m_quant[1], blocks[lumaBlocks + c]);
        }
    }
}

void StreamWriter::appendHeaderTables(std::vector<std::uint8_t>& out) const {
    std::vector<std::uint8_t> dqt;
    for (std::uint8_t id = 0; id < 2; ++id) {
        dqt.push_back(id); // precision 0 (8-bit) in the high nibble
        for (std::size_t k = 0; k < 64; ++k) {
            // m_quant is in natural order while DQT wants zig-zag order. The cast loses nothing,
            // as scaledQuantTable limits entries to 255.
            dqt.push_back(static_cast<std::uint8_t>(m_quant[id][kZigZag[k]]));
        }
    }
    appendSegment(out, 0xDB, dqt);
}

void StreamWriter::appendFrameHeader(std::vector<std::uint8_t>& out) const {
    const bool mode420 = m_config.mode == SamplingMode::Y22U11V11;
    // The size is the picture's own, not rounded up to tiles, so a decoder knows how much padding
    // to cut off. Each component then has an id, its sampling factors (horizontal in the high
    // nibble, so 0x21 is two across and one down) and its quantisation table: 0 for Y, 1 for both
    // chroma components.
    const std::vector<std::uint8_t> sof = {8, // sample precision
                                           static_cast<std::uint8_t>(m_config.height >> 8),
                                           static_cast<std::uint8_t>(m_config.height & 0xFF),
                                           static_cast<std::uint8_t>(m_config.width >> 8),
                                           static_cast<std::uint8_t>(m_config.width & 0xFF),
                                           3,
                                           1,
                                           static_cast<std::uint8_t>(mode420 ? 0x22 : 0x21),
                                           0,
                                           2,
                                           0x11,
                                           1,
                                           3,
                                           0x11,
                                           1};
    appendSegment(out, 0xC0, sof);
}

namespace {

// Table id 0 serves luma and 1 serves chroma. appendScan codes with these same four tables, so a
// change here must be made there too, or the stream no longer decodes.
void appendHuffmanTables(std::vector<std::uint8_t>& out) {
    std::vector<std::uint8_t> dht;
    appendHuffmanTable(dht, 0x00, kDcLuminanceK3);
    appendHuffmanTable(dht, 0x10, kAcLuminanceK5);
    appendHuffmanTable(dht, 0x01, kDcChrominanceK4);
    appendHuffmanTable(dht, 0x11, kAcChrominanceK6);
    appendSegment(out, 0xC4, dht);
}

// The component ids 1, 2, 3 must match those in appendFrameHeader, and the table ids those in
// appendHuffmanTables. The entropy-coded data has to follow directly.
void appendScanHeader(std::vector<std::uint8_t>& out) {
    // Three components: Y with tables 0/0, Cb and Cr with 1/1; then Ss = 0,
    // Se = 63, Ah = Al = 0, as baseline requires.
    appendSegment(out, 0xDA, {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0});
}

void appendJfif(std::vector<std::uint8_t>& out) {
    // "JFIF\0", version 1.01, no units, density 1:1, no thumbnail.
    appendSegment(out, 0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
}

void appendAudio(std::vector<std::uint8_t>& out, const AudioBlock& audio) {
    // kMaxAudioBytes plus the 12 header bytes is exactly kMaxPayload, so data that passes here
    // also passes appendSegment.
    if (audio.data.size() > kMaxAudioBytes) {
        throw std::invalid_argument("audio block longer than one segment can carry");
    }
    std::vector<std::uint8_t> payload;
    payload.reserve(12 + audio.data.size());
    // The number goes out before the stamp, the reverse of their order in AudioBlock.
    appendLittleEndian(payload, audio.number, 4);
    appendLittleEndian(payload, audio.stamp, 8);
    payload.insert(payload.end(), audio.data.begin(), audio.data.end());
    appendSegment(out, 0xED, payload);
}

} // namespace

// Entropy-codes the listed MCUs from the canvas, so codeMcus must already have run for any that
// changed. The list has to be ascending, as a decoder assigns the MCUs by position. An empty list
// appends no bytes at all.
void StreamWriter::appendScan(std::vector<std::uint8_t>& out, const std::vector<int>& mcus) const {
    const auto perMcu = static_cast<std::size_t>(blocksPerMcu());
    const int lumaBlocks = blocksPerMcu() - 2;
    // One predictor per component, zero at the start of the scan; uncoded MCUs
    // are absent from the scan and so do not touch them.
    int predictors[3] = {0, 0, 0};
    BitWriter bits(out);
    for (const int mcu : mcus) {
        const Block* blocks = &m_canvas[static_cast<std::size_t>(mcu) * perMcu];
        // All luma blocks of an MCU share one predictor, each block's DC being coded against the
        // block before it, also across MCUs that are not neighbours in the picture.
        for (int b = 0; b < lumaBlocks; ++b) {
            detail::encodeBlock(bits, blocks[b], predictors[0], dcLuminance(), acLuminance());
        }
        detail::encodeBlock(bits, blocks[lumaBlocks], predictors[1], dcChrominance(),
                            acChrominance());
        detail::encodeBlock(bits, blocks[lumaBlocks + 1], predictors[2], dcChrominance(),
                            acChrominance());
    }
    bits.flush();
}

std::vector<std::uint8_t> StreamWriter::encodeFrame(const RgbImage& picture,
                                                    const FrameExtras& extras) {
    // The size must match exactly because the tile loops index both pictures with the same
    // offsets; the pixel count is compared too, since the vector can be resized apart from width
    // and height.
    if (picture.width != m_config.width || picture.height != m_config.height ||
        picture.pixels.size() != m_reference.pixels.size()) {
        throw std::invalid_argument("picture size differs from the writer's");
    }
    const int tileCount = m_tilesX * m_tilesY;
    std::vector<int> allTiles(static_cast<std::size_t>(tileCount));
    for (int t = 0; t < tileCount; ++t) {
        allTiles[static_cast<std::size_t>(t)] = t;
    }

    const bool mode420 = m_config.mode == SamplingMode::Y22U11V11;
    std::vector<int> tiles;
    bool withBitmask = false;
    // An explicit list wins over forceFull, the interval and the rule that the first frame is
    // full. {5, 2, 5} becomes {2, 5}: the scan must follow the bitmask's ascending order, and a
    // duplicate would code an MCU twice. An empty list is accepted and gives an all-zero bitmask
    // with an empty scan.
    if (extras.tiles) {
        tiles = *extras.tiles;
        std::sort(tiles.begin(), tiles.end());
        tiles.erase(std::unique(tiles.begin(), tiles.end()), tiles.end());
        if (!tiles.empty() && (tiles.front() < 0 || tiles.back() >= tileCount)) {
            throw std::invalid_argument("tile index outside the picture");
        }
        // The interval counts frames written, so with 10 the frames 0, 10 and 20 are full, and a
        // forced full frame in between does not shift them.
        withBitmask = true;
    } else if (!mode420 || !m_config.partial || m_framesWritten == 0 || extras.forceFull ||
               (m_config.fullFrameInterval > 0 &&
                m_framesWritten % m_config.fullFrameInterval == 0)) {
        tiles = allTiles;
    } else {
        // If nothing changed this is empty, and the frame is still written, with a bitmask of
        // zeros and no MCUs.
        tiles = changedTiles(picture);
        withBitmask = true;
    }
    // In 4:2:2 a bitmask is only ever written on request, and the scan still
    // carries every MCU.
    const std::vector<int>& codedTiles = mode420 ? tiles : allTiles;

    std::vector<std::uint8_t> bitmask;
    if (withBitmask) {
        // One bit per tile, first tile in the highest bit, rounded up to whole bytes: 1200 tiles
        // need 150 bytes, and tile 10 sets 0x20 in byte 1.
        bitmask.assign((static_cast<std::size_t>(tileCount) + 7) / 8, 0);
        for (const int t : tiles) {
            bitmask[static_cast<std::size_t>(t) / 8] |=
                static_cast<std::uint8_t>(0x80U >> (static_cast<unsigned>(t) % 8U));
        }
        if (bitmask.size() + kBitmaskOffset > kMaxPayload) {
            throw std::invalid_argument("picture has too many tiles for an MXM comment");
        }
    }

    // Both the canvas update and the scan use this one list, so the coefficients just computed are
    // the ones written.
    const std::vector<int> mcus = mcusOfTiles(codedTiles);
    codeMcus(picture, mcus);
    // Only coded tiles are copied. A tile that changed but was left out of an explicit list keeps
    // its old reference, so a later partial frame still finds it changed.
    for (const int t : codedTiles) {
        const int x0 = (t % m_tilesX) * 16;
        const int y0 = (t / m_tilesX) * 16;
        const auto bytes = static_cast<std::size_t>(std::min(16, m_config.width - x0)) * 3U;
        for (int y = y0; y < std::min(y0 + 16, m_config.height); ++y) {
            std::memcpy(m_reference.at(x0, y), picture.at(x0, y), bytes);
        }
    }

    std::vector<std::uint8_t> out;
    appendMarker(out, 0xD8);
    if (m_config.jfifHeader) {
        appendJfif(out);
    }
    // With textComment alone and no lines, the comment holds just its heading line.
    if (extras.textComment || !extras.ctxLines.empty() || !extras.otherTextLines.empty()) {
        const std::string eol = extras.crlf ? "\r\n" : "\n";
        std::string text = "#:M1IMG" + eol;
        for (const auto& line : extras.otherTextLines) {
            text += line + eol;
        }
        for (const auto& line : extras.ctxLines) {
            text += "CTX=" + line + eol;
        }
        appendSegment(out, 0xFE, {text.begin(), text.end()});
    }
    if (extras.mxf) {
        // The five zeros after the tag bring the stamp to offset 8; the whole payload is 24 bytes.
        std::vector<std::uint8_t> payload = {'M', 'X', 'F', 0, 0, 0, 0, 0};
        appendLittleEndian(payload, extras.mxf->stamp, 8);  // bytes 8..15
        appendLittleEndian(payload, 0, 4);                  // bytes 16..19, unused
        appendLittleEndian(payload, extras.mxf->number, 4); // bytes 20..23
        appendSegment(out, 0xFE, payload);
    }
    for (const auto& comment : extras.otherComments) {
        appendSegment(out, 0xFE, {comment.begin(), comment.end()});
    }
    for (const auto& audio : extras.audio) {
        if (audio.placement == AudioPlacement::InsideFrame) {
            appendAudio(out, audio);
        }
    }
    // m_framesWritten is still the index of this frame here, as it is raised only at the end. The
    // one flag governs DQT and DHT together.
    const bool tables = m_config.tablesInEveryFrame || m_framesWritten == 0;
    if (tables) {
        appendHeaderTables(out);
    }
    appendFrameHeader(out);
    if (tables) {
        appendHuffmanTables(out);
    }
    if (m_config.restartIntervalSegment) {
        appendSegment(out, 0xDD, {0, 0});
    }
    // The bitmask has to come before the scan, since it tells the decoder which tiles the MCUs
    // that follow belong to.
    if (withBitmask) {
        std::vector<std::uint8_t> payload(kBitmaskOffset, 0);
        payload[0] = 'M';
        payload[1] = 'X';
        payload[2] = 'M';
        payload.insert(payload.end(), bitmask.begin(), bitmask.end());
        appendSegment(out, 0xFE, payload);
    }
    appendScanHeader(out);
    appendScan(out, mcus);
    appendMarker(out, 0xD9);
    // A second pass over the same list keeps the caller's order among the blocks of each
    // placement.
    for (const auto& audio : extras.audio) {
        if (audio.placement == AudioPlacement::AfterFrame) {
            appendAudio(out, audio);
        }
    }

    // Stored last, since the header choices above still needed the old frame count. A frame with a
    // bitmask stores at least one byte even when no tile is set, so an empty m_lastBitmask
    // reliably means that there was none.
    m_lastCodedTiles = codedTiles;
    m_lastBitmask = std::move(bitmask);
    ++m_framesWritten;
    return out;
}

// Writes every MCU with its own tables and JFIF header, whatever the configuration says about
// these, and leaves the writer's state as it was, so it can be called between frames.
std::vector<std::uint8_t> StreamWriter::canvasJpeg() const {
    std::vector<std::uint8_t> out;
    appendMarker(out, 0xD8);
    appendJfif(out);
    appendHeaderTables(out);
    appendFrameHeader(out);
    appendHuffmanTables(out);
    appendScanHeader(out);
    std::vector<int> mcus(static_cast<std::size_t>(m_mcusX) * static_cast<std::size_t>(m_mcusY));
    for (std::size_t m = 0; m < mcus.size(); ++m) {
        mcus[m] = static_cast<int>(m);
    }
    // Blocks coded in different frames can share one scan because the canvas stores absolute DC
    // values; the differences are formed anew here.
    appendScan(out, mcus);
    appendMarker(out, 0xD9);
    return out;
}

} // namespace mxpegwriter
