#pragma once

// The quantized DCT coefficients of every block of the picture, kept from
// frame to frame as a stream's frames code them, entropy decoding only (no
// IDCT, no colour): what a recorder holds so that it can begin a segment
// with a whole picture when the camera sends none, and what a live view can
// write a JPEG from without decoding.
//
// Unlike the MxPEG-to-JPEG converter, the store keeps the stream's own
// layout: in Y22U11V11 one 16x16 MCU per tile (Y0 Y1 Y2 Y3 Cb Cr), in
// Y21U11V11 two 16x8 MCUs per tile (Y0 Y1 Cb Cr each), nothing resampled.
// A frame written from it is therefore lossless: the same coefficients with
// the same quantization tables, in the stream's sampling, so that our
// decoder shows exactly the picture of the last frame stored.
//
// A full frame is kept unread: every frame of a camera that codes each one
// whole is itself a whole picture, and reading its scan would be wasted
// unless something comes to need the coefficients. Its scan bytes are
// copied and entropy-decoded only then: before the next partial frame,
// before its quantization or Huffman tables are replaced by different ones,
// and when a frame, a JPEG or the store's completeness is asked for; a
// newer full frame simply replaces it. The results are those of decoding
// every frame as it comes, bit for bit.
//
// Used by one thread at a time; takes no locks, and the calls that may read
// a kept frame (complete, writeFullFrame, writeJpeg) change the store.
// Memory is allocated when the tile grid changes (768 bytes per tile), when
// a kept full frame is larger than any kept before (its copy's room is
// reused) and by the writing calls.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <mxm/mxmMediaDescriptors.h>
#include <mxpeg/JPEGBlockEncoder.h>
#include <mxpeg/MxPEGScanDecoderSoftwareOnlyCore.h>

namespace mx {

class MxPEGCoefficientStore : public MxPEGScanDecoderSoftwareOnlyCore {
public:
    /// Largest tile grid kept (the converter's bound: 8K UHD); a frame
    /// claiming more is refused, so that a forged header cannot claim more
    /// than 100 MiB.
    static constexpr std::int64_t kMaxTiles = std::int64_t{1} << 17;
    /// Largest scan kept unread, the largest frame the parser holds
    /// (MxPEGParserCore::kMaxCapacity); a longer one is read at once.
    static constexpr std::uint32_t kMaxUnreadScan = 64u * 1024u * 1024u;

    MxPEGCoefficientStore();
    ~MxPEGCoefficientStore() override;

    /// Tables as the parser hands them on (copied). The Huffman tables'
    /// bytes are kept too, for the frames written from the store. A table
    /// that differs from the slot's first reads a kept full frame, which
    /// was coded with the old one; the same bytes again change nothing.
    void setQuantizationTable(int tableId, const std::uint8_t* zigzagEntries) override;
    void setHuffmanTable(const mxmHuffmanTableId& id, const std::uint8_t* table) override;

    /// Takes the coefficients of the blocks `frame` codes. Tiles coded under
    /// other quantization tables than the frame's are requantized to the
    /// frame's first (as close as they allow) and counted as such until a
    /// frame codes them again. A new tile grid, size or sampling mode starts
    /// an empty store. false when the frame is refused (no usable tables,
    /// bad geometry, a bitmask in Y21U11V11 or shorter than the grid) or
    /// its scan is damaged; the store then no longer counts as complete
    /// until frames have coded every block again. A full frame that is not
    /// refused is kept unread (true): a damage of its scan shows when it is
    /// read, as complete() false. A partial frame first reads the full
    /// frame kept before it. Allocates nothing unless the grid changes or
    /// a kept full frame outgrows the room of the ones before.
    bool store(const mxmUndecodedMxPEGFrameDescriptor& frame);

    /// Every block of the picture has been coded since the grid was set
    /// (by a full frame, or by partial frames covering it), and no frame
    /// failed since: the store holds a whole picture. Reads a kept full
    /// frame (whether its scan is whole is known only then).
    bool complete();

    /// Frames whose scan the store has entropy-decoded so far: a full frame
    /// replaced by the next one before anything needed it is not counted.
    std::uint64_t framesDecoded() const { return m_framesDecoded; }
    /// A full frame is kept unread.
    bool holdsUnreadFrame() const { return m_unread; }

    /// Tiles whose coefficients were requantized to the current tables and
    /// not coded again since (none that a kept full frame codes).
    std::size_t requantizedTiles() const;

    /// What a written frame used.
    struct Written {
        bool streamHuffmanTables = false; // else the Annex K tables
        std::size_t requantizedTiles = 0;
    };

    /// Appends one full frame of the stream's kind (SOI, DQT, DHT, SOF0,
    /// SOS, entropy-coded data, EOI; no bitmask, no comment) that decodes to
    /// exactly the picture stored: the stream's quantization tables under
    /// the table ids its frames use, its sampling, and its Huffman tables
    /// where they code every symbol the frame needs (DC differences change
    /// when tiles come side by side anew), else the Annex K tables. A
    /// zero quantizer is written as the camera sent it. false, appending
    /// nothing, when the store is not complete or holds a value that
    /// baseline JPEG cannot code (a DC difference beyond 2046, an AC value
    /// beyond 1023: only a faulty stream has them). A kept full frame is
    /// read first and the frame written from the coefficients, as after any
    /// frame, so that what is written never depends on when frames were
    /// read.
    bool writeFullFrame(std::vector<std::uint8_t>& out, Written* written = nullptr);

    /// The current whole picture as a baseline JFIF image written straight
    /// from the coefficients, as the converter does (no IDCT, no colour
    /// conversion, no re-encoding of samples), but in the stream's own
    /// sampling: 2x2 chroma for Y22U11V11, 2x1 for Y21U11V11 (the converter
    /// averages the latter to 2x2). A zero quantizer is written as 1 (JPEG
    /// allows none). libjpeg-turbo decodes it, with box upsampling and JFIF
    /// colour, to what `decode --colour jfif` shows within the two integer
    /// IDCTs' rounding (tojpeg's 4:2:0 tolerance, in both samplings:
    /// tools/mxpeg/README.md). Same conditions and result as
    /// writeFullFrame.
    bool writeJpeg(std::vector<std::uint8_t>& out, Written* written = nullptr);

    int width() const { return m_grid.width; }
    int height() const { return m_grid.height; }
    int tilesX() const { return m_grid.tilesX; }
    int tilesY() const { return m_grid.tilesY; }
    std::uint32_t samplingMode() const { return m_grid.mode; }

private:
    struct Grid {
        int width = 0;
        int height = 0;
        int tilesX = 0; // 0: no grid yet
        int tilesY = 0;
        std::uint32_t mode = 0;
        int blocksPerMcu = 0;
        int mcuRows = 0;      // MCU rows kept: tilesY, or 2 * tilesY in Y21U11V11
        int mcuRowsCoded = 0; // rows a scan holds (in Y21U11V11 ceil(height / 8))
    };
    // The frame's components as the stream's frame headers give them.
    struct Components {
        int quantizationTable[3] = {};
        int dcTable[3] = {};
        int acTable[3] = {};
        int horizontal = 2; // luma sampling
        int vertical = 2;
    };

    void resetGrid(const Grid& grid);
    bool decodeScan(const mxmUndecodedMxPEGFrameDescriptor& frame);
    void readUnread();
    void requantize(const std::uint16_t* const tables[3]);
    void uncover();
    bool write(std::vector<std::uint8_t>& out, bool jpeg, Written* written) const;
    bool codesCover(const JPEGCodeTable* codes) const;
    void encodeScan(std::vector<std::uint8_t>& out, const JPEGCodeTable* codes) const;
    std::int16_t* mcu(std::size_t index) const {
        return m_coefficients.get() + index * static_cast<std::size_t>(m_grid.blocksPerMcu) * 64;
    }
    std::size_t mcus() const {
        return static_cast<std::size_t>(m_grid.tilesX) * static_cast<std::size_t>(m_grid.mcuRows);
    }
    std::size_t codedMcus() const {
        return static_cast<std::size_t>(m_grid.tilesX) *
               static_cast<std::size_t>(m_grid.mcuRowsCoded);
    }
    static int componentOf(int position, int blocksPerMcu) {
        return position < blocksPerMcu - 2 ? 0 : position - (blocksPerMcu - 2) + 1;
    }

    Grid m_grid;
    Components m_components;
    // Per MCU blocksPerMcu blocks of 64 values, natural order, DC absolute.
    std::unique_ptr<std::int16_t[]> m_coefficients;
    // Per MCU: 1 when no frame has coded it since the grid was set or a
    // frame failed; 2 when it was requantized and not coded since.
    std::vector<std::uint8_t> m_state;
    std::size_t m_uncovered = 0;
    // The quantization tables (natural order) the stored values are
    // quantized with, per component Y, Cb, Cr.
    std::uint16_t m_tables[3][64] = {};
    bool m_haveTables = false;
    // The DHT bytes (16 counts, then the symbols) of each Huffman slot, as
    // the stream sent them; length 0: none.
    std::uint8_t m_huffmanBytes[kHuffmanSlots][16 + 256] = {};
    std::size_t m_huffmanLength[kHuffmanSlots] = {};
    // The full frame kept unread (m_unread): its descriptor, whose scan
    // points into m_unreadScan, a copy of the camera's bytes.
    bool m_unread = false;
    mxmUndecodedMxPEGFrameDescriptor m_unreadFrame;
    std::vector<std::uint8_t> m_unreadScan;
    std::uint64_t m_framesDecoded = 0;
};

} // namespace mx
