#pragma once

#include <cstdint>

#include <mx/IErrorState.h>
#include <mxm/mxmMediaDescriptors.h>

namespace mx {

// Geometry of the tile contract. A tile is 16 x 16 pixels of 3 bytes (R, G, B),
// so one tile row is 16 x 3 = 48 bytes and a whole tile 16 x 48 = 768 bytes.
inline constexpr int kMxPEGTileSize = 16;
inline constexpr int kMxPEGTileRowBytes = kMxPEGTileSize * 3;
inline constexpr int kMxPEGTileBytes = kMxPEGTileSize * kMxPEGTileRowBytes;

// The largest picture a sender announces or a buffering receiver allocates.
// 8192 x 8192 is ample for cameras and keeps every size computation of the
// pipeline (at most 512 x 512 tiles of 768 bytes = 192 MiB of frame buffer,
// and 2 x 8192 x 8192 for the YUV planes) inside signed 32 bits. Frames above
// it are refused as bad data: a hostile frame header must not make the
// decoder allocate gigabytes.
inline constexpr int kMxPEGMaxFrameWidth = 8192;
inline constexpr int kMxPEGMaxFrameHeight = 8192;

// Receives decoded tiles of 16 x 16 pixels from a tile sender (the scan
// decoder). The sender writes each tile straight into memory the receiver
// provides; the receiver keeps the pixels of tiles it wants to keep.
//
// Calls for one frame, in order: resolutionChanged (only when the size
// differs from the previous frame's, and always for the first frame),
// beginFrame, then for each coded tile in raster order provideTileBuffer
// followed by tileDone, and finally endFrame. A frame that fails ends with
// setErrorState instead of endFrame. Audio blocks arrive between frames.
class IMxPEGTileReceiver : public virtual IErrorState {
public:
    // A frame starts; `info` is the sender's and valid during the call only.
    virtual void beginFrame(const mxmFrameInfo& info) = 0;
    // The following frames are `width` x `height` pixels (each 1 to the
    // maximum above when the sender is the scan decoder).
    virtual void resolutionChanged(int width, int height) = 0;
    // The frame begun last is complete.
    virtual void endFrame() = 0;
    // Where tile (`column`, `row`) is to be written. The receiver sets
    // `pixels` to the first byte of the tile's top row and `rowStep` to the
    // signed number of 4-byte units that the sender adds after each 48-byte
    // row: row k of the tile starts at pixels + k * (48 + 4 * rowStep). The
    // memory stays the receiver's; it must hold all 16 rows of 48 bytes.
    virtual void provideTileBuffer(int column, int row, unsigned char*& pixels, int& rowStep) = 0;
    // The tile provided last has been written.
    virtual void tileDone() = 0;
    // Number of frames the receiver has completed.
    virtual int framesCompleted() = 0;
    // A buffer for the audio block `info` whose `info.size()` bytes are at
    // `data` (the sender's, valid during the call), or null to decline the
    // block. The buffer stays the receiver's and must hold `info.size()` bytes.
    virtual unsigned char* provideAudioBuffer(const mxmAudioBlockInfo& info,
                                              const unsigned char* data) = 0;
    // The audio block has been copied into the buffer provided last.
    virtual void audioBlockDone() = 0;
};

} // namespace mx
