#pragma once

#include <cstdint>
#include <memory>

#include <mx/IComponent.h>
#include <mx/IComponentInvoker.h>
#include <mxpeg/IMxPEGScanDecoder.h>
#include <mxpeg/IMxPEGTileReceiver.h>
#include <mxpeg/MxPEGScanDecoderSoftwareOnlyCore.h>
#include <mxpeg/TileColour.h>

namespace mx {

// Decodes the parser's undecoded MxPEG frames into 16 x 16 RGB tiles, written
// straight into memory that the tile receiver provides. Tiles that a frame's
// bitmask does not name are neither decoded nor delivered: they keep their
// earlier content at the receiver.
//
// Sampling modes: Y22U11V11 (an MCU is one tile) with an optional tile
// bitmask; Y21U11V11 (an MCU is the upper or lower half of a tile, 16 x 8),
// without bitmask. In Y21U11V11 the scan holds ceil(height / 8) MCU rows; when
// that number is odd the last tile row has no lower half in the scan (it lies
// wholly below the picture), and those tiles are delivered from their upper
// half alone, their rows 8-15 black.
//
// Bad frames (missing tables, a truncated or damaged scan, a bitmask shorter
// than the tile count, a size above kMxPEGMaxFrameWidth x
// kMxPEGMaxFrameHeight) set the sticky error state and end with the
// receiver's setErrorState instead of endFrame; nothing is allocated for a
// frame refused by its header. Later frames are still decoded.
//
// The decoding loop allocates nothing; memory is allocated only at a change
// of resolution (the upper-half buffer) and when tables arrive (the core).
class MxPEGScanDecoderSoftwareOnly : public MxPEGScanDecoderSoftwareOnlyCore,
                                     public virtual IComponent,
                                     public virtual IMxPEGScanDecoder {
public:
    class Invoker : public mxmObject, public virtual IComponentInvoker {
    public:
        Invoker();
        ~Invoker() override;
        mxm::smart<mxmStringList> enumerateCapabilities() override;
        mxm::smart<mxmStringList> getCapabilityValues(const mxmString& key) override;
        // A new MxPEGScanDecoderSoftwareOnly; the caller owns it.
        IComponent* newComponentInstance() override;
    };

    MxPEGScanDecoderSoftwareOnly();
    // Destroys the tile receiver, frees the upper-half buffer, then the core
    // frees its tables.
    ~MxPEGScanDecoderSoftwareOnly() override;

    // IComponent
    mxm::smart<mxmStringList> enumerateCapabilities() override;
    mxm::smart<mxmStringList> getCapabilityValues(const mxmString& key) override;

    // ISendsMxPEGTiles: accepted only once and only before activation; the
    // decoder then owns the receiver. Otherwise the terminal failure "tile
    // receiver is already set!" (the caller keeps `receiver`).
    void setTileReceiver(IMxPEGTileReceiver* receiver) override;

    // IUndecodedMxPEGFrameReceiver
    void setQuantizationTable(int tableId, const unsigned char* entries) override;
    void setHuffmanTable(const mxmHuffmanTableId& tableId,
                         const unsigned char* countsAndSymbols) override;
    // Decodes one frame (activating the decoder first, which without a tile
    // receiver is the terminal failure "no tile receiver set!").
    void processFrame(const mxmUndecodedMxPEGFrameDescriptor& frame) override;
    // Offers the block to the receiver; if it provides a buffer, copies
    // info.size() bytes into it and calls audioBlockDone. Neither activates
    // the decoder nor looks at the error state; without a receiver the block
    // is dropped.
    void processAudioBlock(const mxmAudioBlockInfo& info, const unsigned char* data) override;

    // The colour formula of the pictures from the next frame on: Camera
    // (the default) or Jfif, to match what JPEG viewers show.
    void setColourFormula(ColourFormula formula) { m_colour = formula; }
    ColourFormula colourFormula() const { return m_colour; }

    // IErrorState: both activate the decoder first. The error flag, once
    // set, stays set; setErrorState also passes it to the tile receiver.
    bool errorState() override;
    void setErrorState() override;

private:
    void activate();
    // The frame fails: error flag set, the receiver told.
    void failFrame();
    // Decodes and delivers the MCUs; false when a block fails.
    bool decodeY22U11V11(const mxmUndecodedMxPEGFrameDescriptor& frame, int tilesX, int tilesY);
    bool decodeY21U11V11(int tilesX, int height);
    // Decodes `count` blocks of the plan into destination[count * 64].
    bool decodeMcu(int count, std::int16_t* destination);
    // Asks the receiver for tile (column, row)'s memory, in bytes per row.
    unsigned char* tileBuffer(int column, int row, std::ptrdiff_t& rowAdvance);

    std::unique_ptr<IMxPEGTileReceiver> m_receiver; // owned, may be null until wired
    bool m_activated;
    bool m_error;
    int m_width; // of the previous frame; -1 so that the first frame counts as a change
    int m_height;
    ColourFormula m_colour = ColourFormula::Camera;
    // Owned; ceil(width / 16) x 256 samples (the four blocks of one upper
    // MCU per tile column) for the current resolution, zeroed when allocated.
    // Used only in Y21U11V11, where a tile's upper MCU waits here for its
    // lower one.
    std::unique_ptr<std::int16_t[]> m_upperHalf;
};

} // namespace mx
