#pragma once

#include <cstdint>
#include <memory>

#include <mxm/mxmMediaDescriptors.h>
#include <mxm/mxmObject.h>
#include <mxpeg/IMxPEGTileReceiver.h>
#include <mxpeg/LargeBuffer.h>

namespace mx {

// Base of tile receivers that keep the whole decoded picture in memory. It
// places tiles: it holds a frame buffer for the current resolution, tells the
// sender where each tile goes, and remembers the information of the frame
// being received. Since frames may code only some tiles, the buffer always
// holds the latest content of every tile. Completing frames, audio, the frame
// counter and the error state are the derived class's.
//
// Frame buffer layout: tilesX * 16 pixels by tilesY * 16 rows of R, G, B
// bytes, row stride S = 48 * tilesX, rows stored bottom-up: picture row y (0
// at the top) starts at byte (tilesY * 16 - 1 - y) * S. The picture proper is
// the top-left width x height part; the margin rows below it fill the first
// memory rows, the margin columns the right end of each row. As a bottom-up
// image of `height` rows the picture starts at byte 4 * bottomMargin().
class BufferedMxPEGDecoderBackEnd : public mxmObject, public virtual IMxPEGTileReceiver {
public:
    BufferedMxPEGDecoderBackEnd();
    ~BufferedMxPEGDecoderBackEnd() override;
    BufferedMxPEGDecoderBackEnd(const BufferedMxPEGDecoderBackEnd&) = delete;
    BufferedMxPEGDecoderBackEnd& operator=(const BufferedMxPEGDecoderBackEnd&) = delete;

    // Copies `info` into the stored frame info.
    void beginFrame(const mxmFrameInfo& info) override;
    // Replaces the frame buffer by a new one for `width` x `height`, cleared
    // to black, so that tiles no frame has coded since the change never show
    // stale or uninitialised bytes. A size below 1 or above the maximum of the
    // tile contract leaves the receiver without frame buffer (tiles then go to
    // the scratch tile and are lost); it is never allocated.
    void resolutionChanged(int width, int height) override;
    // The first pixel of tile (column, row)'s top row in the frame buffer, and
    // the row step -12 * (tilesX + 1) that moves one memory row down (one
    // picture row further down) after each 48-byte tile row. Without a frame
    // buffer, or for a tile outside it, the 768-byte scratch tile with row
    // step 0: the tile is decoded and then lost.
    void provideTileBuffer(int column, int row, unsigned char*& pixels, int& rowStep) override;

    // The picture as the derived class reads it.
    int width() const { return m_width; }
    int height() const { return m_height; }
    int tilesX() const { return m_tilesX; }
    int tilesY() const { return m_tilesY; }
    // Owned by this object; null before the first usable resolution.
    unsigned char* frameBuffer() const { return m_frameBuffer.get(); }
    // Bytes of the frame buffer: tilesX * tilesY * 768.
    std::size_t frameBufferSize() const;
    // The margin rows below the picture, in units of 4 bytes:
    // (tilesY * 16 - height) * S / 4.
    std::uint32_t bottomMargin() const { return m_bottomMargin; }
    // Bytes from one picture row to the next in memory order: S = 48 * tilesX.
    int rowStride() const { return kMxPEGTileRowBytes * m_tilesX; }
    // Start of picture row y (0 at the top, 0 <= y < height()); needs a frame
    // buffer. Row y + 1 lies rowStride() bytes lower in memory.
    const unsigned char* pictureRow(int y) const;
    const mxmFrameInfo& frameInfo() const { return m_frameInfo; }

private:
    int m_width;
    int m_height;
    int m_tilesX;                   // ceil(width / 16)
    int m_tilesY;                   // ceil(height / 16)
    LargeBuffer::Ptr m_frameBuffer; // owned, tilesX * tilesY * 768 bytes
    std::uint32_t m_bottomMargin;
    mxmFrameInfo m_frameInfo;
    unsigned char m_tileScratch[kMxPEGTileBytes];
};

} // namespace mx
