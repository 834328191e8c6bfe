#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <mx/IComponent.h>
#include <mx/IComponentInvoker.h>
#include <mxm/mxm.h>
#include <mxpeg/IMxPEGScanToJPEGConverter.h>
#include <mxpeg/JPEGBlockEncoder.h>
#include <mxpeg/MxPEGScanDecoderSoftwareOnlyCore.h>

namespace mx {

/// Re-encodes every undecoded MxPEG frame as one complete baseline JFIF image
/// (sampling 2x2, 1x1, 1x1; the frame's own quantization tables; the Annex K
/// Huffman tables of T.81) and sends it as one segment to the receiver.
///
/// Works in the coefficient domain: the quantized DCT coefficients of every
/// tile are kept from frame to frame, a frame replaces those of the tiles it
/// codes, and the whole picture is coded again for every frame, so a partial
/// frame still yields a complete image. Luma is never transformed; only in
/// sampling mode Y21U11V11 are the chroma blocks of two 16x8 MCUs turned to
/// samples, averaged row pair by row pair into one 8x8 block and transformed
/// back.
///
/// Rules that keep every image a valid baseline JPEG whatever the stream:
/// - a new coefficient buffer is all zeros, a mid-grey picture;
/// - stored DC values are clamped to +-1023 (the 8-bit range), so that
///   neighbours never differ by more than the 2046 the encoder codes; the
///   terminal failure "out of range" thus marks an impossible state;
/// - AC values beyond +-1023 (no code exists for them) are saturated;
/// - a zero quantizer entry counts as 1, when requantizing and in the table
///   written (JPEG allows no zero entry);
/// - the entropy-coded data ends with every data bit and 1-bit padding;
/// - a Cr table whose values differ from Cb's is written as a third table;
/// - the output area grows on demand up to its bound (below), beyond which
///   "Huffman buffer overflow!" remains a terminal failure; nothing of such
///   an image is sent;
/// - Y21U11V11 frames walk ceil(height / 8) MCU rows, what their scan holds.
///
/// Two shortcuts give the bytes coding afresh would give (for any scan, the
/// same coefficients): full Y22U11V11 frames coded with the Annex K tables
/// lend their own scan bytes to the image (cut after the last block, padded
/// with 1 bits), being decoded only to keep the coefficient buffer; and a
/// tile that did not change, nor did the tile before it, keeps its bits
/// from the previous image.
///
/// Used by one thread at a time; takes no locks.
class MxPEGScanToJPEGConverterSoftwareOnly : public MxPEGScanDecoderSoftwareOnlyCore,
                                             public virtual IComponent,
                                             public virtual IMxPEGScanToJPEGConverter {
public:
    class Invoker : public mxmObject, public virtual IComponentInvoker {
    public:
        mxm::smart<mxmStringList> enumerateCapabilities() override;
        mxm::smart<mxmStringList> getCapabilityValues(const mxmString& key) override;
        /// A new converter; the caller owns it.
        IComponent* newComponentInstance() override;
    };

    /// Largest tile grid accepted: 131072 tiles of 16x16 pixels covers 8K
    /// UHD (480 x 270 = 129600 tiles). Beyond it a frame is refused, so that
    /// a forged frame header cannot claim gigabytes (the coefficient buffer
    /// takes 768 bytes per tile).
    static constexpr std::int64_t kMaxTiles = std::int64_t{1} << 17;

    /// The output area starts at 1 MiB and grows on demand up to twice the
    /// raw size of the picture's tile grid (2 x 768 bytes per tile), which
    /// no real frame comes near: camera frames code at 1 to 3 bits per
    /// pixel, 48 bytes per tile at most, against 1536 allowed.
    static constexpr std::size_t kInitialOutputBytes = std::size_t{1} << 20;
    static constexpr std::size_t kOutputBytesPerTile = 2 * 768;

    MxPEGScanToJPEGConverterSoftwareOnly();
    ~MxPEGScanToJPEGConverterSoftwareOnly() override;
    MxPEGScanToJPEGConverterSoftwareOnly(const MxPEGScanToJPEGConverterSoftwareOnly&) = delete;
    MxPEGScanToJPEGConverterSoftwareOnly&
    operator=(const MxPEGScanToJPEGConverterSoftwareOnly&) = delete;

    // IComponent
    mxm::smart<mxmStringList> enumerateCapabilities() override;
    mxm::smart<mxmStringList> getCapabilityValues(const mxmString& key) override;

    /// ISendsSegmentedStream: destroys a receiver set before, then owns
    /// `receiver`. Never refused.
    void setSegmentedStreamReceiver(ISegmentedStreamReceiver* receiver) override;

    /// IUndecodedMxPEGFrameReceiver: tables go to the decoding core, which
    /// copies them.
    void setQuantizationTable(int tableId, const unsigned char* entries) override;
    void setHuffmanTable(const mxmHuffmanTableId& tableId, const unsigned char* table) override;
    /// Converts one frame and sends it. Bad
    /// stream data sets the error state and drops the frame; tiles replaced
    /// before the failure stay replaced. Nothing of an image is sent unless
    /// all of it is ready.
    void processFrame(const mxmUndecodedMxPEGFrameDescriptor& frame) override;
    /// Audio is dropped.
    void processAudioBlock(const mxmAudioBlockInfo& info, const unsigned char* data) override;

    // IErrorState: sticky flag; setting it also sets the receiver's.
    bool errorState() override;
    void setErrorState() override;

    /// Bytes currently reserved for entropy-coded data (for tests).
    std::size_t outputCapacity() const { return m_outputCapacity; }
    /// Whether the last image sent reused the frame's scan bytes (for tests).
    bool lastImageReusedScan() const { return m_reusedScan; }
    /// Tiles of the last image whose bits were taken over from the image
    /// before (for tests).
    std::size_t lastImageKeptTiles() const { return m_keptTiles; }
    /// Off: every image is coded block by block from the coefficient buffer,
    /// reusing neither scans nor earlier images (for tests that compare).
    void setReuse(bool on) { m_reuse = on; }

private:
    bool convertScan(const mxmUndecodedMxPEGFrameDescriptor& frame);
    bool convertFullScan(const mxmUndecodedMxPEGFrameDescriptor& frame);
    bool convertHalfHeightScan(const mxmUndecodedMxPEGFrameDescriptor& frame);
    void resampleChroma(std::int16_t* slot, const std::int16_t* upper, const std::int16_t* lower,
                        const std::uint16_t* quantization);
    void resizeCoefficientBuffer(int tilesX, int tilesY);
    void encodeEntropyData();
    bool scanIsReusable(const mxmUndecodedMxPEGFrameDescriptor& frame) const;
    bool copyScanAsEntropyData(const mxmUndecodedMxPEGFrameDescriptor& frame);
    void growOutput(std::size_t used);
    void growPlain(int index, std::size_t used);
    void sendImage(const mxmUndecodedMxPEGFrameDescriptor& frame);

    JPEGCodeTable m_luminanceCodes;
    JPEGCodeTable m_chrominanceCodes;

    ISegmentedStreamReceiver* m_receiver = nullptr; // owned

    // Entropy-coded data of the image being built. Owned; m_outputCapacity
    // bytes of which at most m_outputBound may be used, the rest being room
    // for the tile in progress.
    std::unique_ptr<std::uint8_t[]> m_output;
    std::size_t m_outputCapacity = 0;
    std::size_t m_outputBound = 0;
    std::size_t m_outputUsed = 0;

    // Quantized coefficients of every tile in natural order, DC absolute:
    // per tile Y0, Y1, Y2, Y3, Cb, Cr, 64 values each. Cleared (mid-grey)
    // whenever the grid changes. Invariant: every DC lies within +-1023.
    std::unique_ptr<std::int16_t[]> m_coefficients;
    int m_tilesX = 0;
    int m_tilesY = 0;
    // Y21U11V11 only: chroma samples (Cb, Cr) of the upper MCU of each tile
    // column of the current tile row, waiting for the lower MCU.
    std::unique_ptr<std::int16_t[]> m_upperChroma;

    // The 51 fixed header bytes: APP0 (18), SOF0 (19; size and Cr table
    // filled in per frame), SOS (14).
    std::uint8_t m_headers[51] = {};
    // One DHT segment at a time: 5 bytes of header, 178 of table at most.
    std::uint8_t m_dhtScratch[178] = {};

    // Which Annex K table each Huffman slot holds (0: none; 1 to 4: K.3 to
    // K.6), from the bytes the parser handed on.
    std::uint8_t m_annexKSlot[kHuffmanSlots] = {};
    // Set while a scan is decoded when a stored DC value had to be clamped.
    bool m_clampedDC = false;
    bool m_reuse = true;
    bool m_reusedScan = false;

    // Unchanged tiles keep their bits from one image to the next. A tile's
    // bits depend on its coefficients and, through DC prediction, on the
    // previous tile's last DC values, so they are taken over when neither
    // tile changed. Images are built unstuffed, into one of two bit streams
    // (the other holds the previous image), and stuffed into m_output at the
    // end. Each stream has tiles + 1 bit offsets, one per tile start and the
    // end; both are owned, made when the grid changes and grown like the
    // output area.
    std::unique_ptr<std::uint8_t[]> m_plain[2];
    std::size_t m_plainCapacity[2] = {};
    std::vector<std::uint64_t> m_tileBitOffsets[2];
    int m_previousPlain = 0;
    bool m_previousPlainValid = false;
    // 1 for every tile whose coefficients changed since the previous image
    // was built (all of them after a grid change).
    std::vector<std::uint8_t> m_tileChanged;
    std::size_t m_keptTiles = 0;

    bool m_error = false;
};

} // namespace mx
