/*
 * Keeps one decoded picture in a single buffer of 16-by-16-pixel tiles, with the bottom row first
 * in memory. resolutionChanged sizes and clears the buffer, provideTileBuffer says where each tile
 * is to be written, and pictureRow finds a row by its number from the top. While there is no
 * buffer, tiles go to a scratch area, so decoding can carry on after a refused resolution.
 */
#include <mxpeg/BufferedMxPEGDecoderBackEnd.h>

#include <mxm/mxmStatusMessage.h>
#include <mxm/mxmString.h>

namespace mx {

BufferedMxPEGDecoderBackEnd::BufferedMxPEGDecoderBackEnd()
    : m_width(0), m_height(0), m_tilesX(0), m_tilesY(0), m_bottomMargin(0),
      m_frameInfo(0, 0, 1000), m_tileScratch{} {}

BufferedMxPEGDecoderBackEnd::~BufferedMxPEGDecoderBackEnd() = default;

void BufferedMxPEGDecoderBackEnd::beginFrame(const mxmFrameInfo& info) {
    m_frameInfo = info;
}

std::size_t BufferedMxPEGDecoderBackEnd::frameBufferSize() const {
    if (!m_frameBuffer)
        return 0;
    return static_cast<std::size_t>(m_tilesX) * static_cast<std::size_t>(m_tilesY) *
           static_cast<std::size_t>(kMxPEGTileBytes);
}

void BufferedMxPEGDecoderBackEnd::resolutionChanged(int width, int height) {
    // Released before the new allocation, so that two pictures are not held at once and
    // LargeBuffer may reuse the memory. If allocate throws, the pointer stays null and tiles go to
    // the scratch area.
    m_frameBuffer.reset();
    if (width < 1 || height < 1 || width > kMxPEGMaxFrameWidth || height > kMxPEGMaxFrameHeight) {
        m_width = m_height = m_tilesX = m_tilesY = 0;
        m_bottomMargin = 0;
        mxmStatusMessage(mxmString("refusing video resolution ") + mxmString(width) +
                         mxmString("x") + mxmString(height));
        return;
    }
    // Rounded up to whole tiles: 1920x1080 gives 120 by 68 tiles, or 1088 rows. The 8 padding rows
    // make a margin of 8 * 12 * 120 = 11520 units of 4 bytes.
    const int tilesX = (width + kMxPEGTileSize - 1) / kMxPEGTileSize;
    const int tilesY = (height + kMxPEGTileSize - 1) / kMxPEGTileSize;
    // At most 512 * 16 rows * 12 * 512 units: far inside 32 bits.
    m_bottomMargin = static_cast<std::uint32_t>((tilesY * kMxPEGTileSize - height) * 12 * tilesX);
    m_width = width;
    m_height = height;
    m_tilesX = tilesX;
    m_tilesY = tilesY;
    // Value-initialised: all bytes 0, a black picture.
    const std::size_t bytes = static_cast<std::size_t>(tilesX) * static_cast<std::size_t>(tilesY) *
                              static_cast<std::size_t>(kMxPEGTileBytes);
    m_frameBuffer = LargeBuffer::allocate(bytes, true);
    mxmStatusMessage(mxmString("switched video resolution to ") + mxmString(width) +
                     mxmString("x") + mxmString(height));
}

void BufferedMxPEGDecoderBackEnd::provideTileBuffer(int column, int row, unsigned char*& pixels,
                                                    int& rowStep) {
    if (!m_frameBuffer || column < 0 || row < 0 || column >= m_tilesX || row >= m_tilesY) {
        // With a step of 0 the tile's rows follow one another directly.
        pixels = m_tileScratch;
        rowStep = 0;
        return;
    }
    // Memory row of the tile's top pixel row: (tilesY - row) * 16 - 1; in
    // signed 32 bits at most 8192 * 512 + 511 pixels, times 48 bytes below 2^28.
    const int pixel = ((m_tilesY - row) * kMxPEGTileSize - 1) * m_tilesX + column;
    pixels = m_frameBuffer.get() + static_cast<std::ptrdiff_t>(kMxPEGTileRowBytes) * pixel;
    // 48 + 4 * rowStep = 48 - 48 * (tilesX + 1) = -S: one memory row down.
    rowStep = -12 * (m_tilesX + 1);
}

// The padding comes first in memory, so row m_height - 1 starts right after the margin and row 0
// has the highest address. Needs a buffer and a y from 0 to m_height - 1.
const unsigned char* BufferedMxPEGDecoderBackEnd::pictureRow(int y) const {
    const unsigned char* top = m_frameBuffer.get() +
                               4 * static_cast<std::ptrdiff_t>(m_bottomMargin) +
                               static_cast<std::ptrdiff_t>(m_height - 1) * rowStride();
    return top - static_cast<std::ptrdiff_t>(y) * rowStride();
}

} // namespace mx
