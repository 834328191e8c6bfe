// The common base of the scan decoder and of the MxPEG-to-JPEG converter:
// the JPEG tables the parser hands on, the per-frame block plan, the scan
// reader and the decoding of whole 8x8 blocks, plus the block transforms.
//
// It handles what MxPEG sends: baseline JPEG, 8-bit samples, three
// components, one interleaved Huffman-coded scan per frame, no restart
// markers. Frames, tiles, audio and error state belong to the derived
// classes. One thread at a time uses an instance; tables are replaced between
// frames only.
//
// The derived classes add mx::IUndecodedMxPEGFrameReceiver as a virtual
// base; setQuantizationTable and setHuffmanTable here are its first two
// operations (same signatures), so the core itself needs nothing of the
// framework.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "mxm/mxmMediaDescriptors.h"
#include "mxm/mxmObject.h"
#include "mxpeg/BlockTransforms.h"
#include "mxpeg/MxPEGHuffmanTable.h"
#include "mxpeg/MxPEGScanBitReader.h"

namespace mx {

class MxPEGScanDecoderSoftwareOnlyCore : public mxmObject {
public:
    static constexpr int kHuffmanSlots = 8;      // class * 4 + table number
    static constexpr int kQuantizationSlots = 4; // table number
    static constexpr int kMaxBlocksPerMcu = 6;   // Y0..Y3, Cb, Cr

    // All 12 table slots empty; reports "using software-only MxPEG decoding".
    MxPEGScanDecoderSoftwareOnlyCore();
    ~MxPEGScanDecoderSoftwareOnlyCore() override;
    MxPEGScanDecoderSoftwareOnlyCore(const MxPEGScanDecoderSoftwareOnlyCore&) = delete;
    MxPEGScanDecoderSoftwareOnlyCore& operator=(const MxPEGScanDecoderSoftwareOnlyCore&) = delete;

    // --- Tables (the first two operations of the frame receiver interface).

    // Stores the 64 entries of a DQT table, given in zig-zag order, in
    // natural order in slot tableId saturated to 0..3, replacing the slot's
    // table. The bytes are copied; a null pointer empties the slot.
    virtual void setQuantizationTable(int tableId, const std::uint8_t* zigzagEntries);
    // Builds the Huffman table from the 16 counts and the symbols that follow
    // them (the bytes are copied) into slot class * 4 + id. A table whose
    // counts over-fill the code space leaves the slot empty. A null pointer
    // empties the slot.
    virtual void setHuffmanTable(const mxmHuffmanTableId& id, const std::uint8_t* table);

    // Either replacement invalidates the block plan until the next
    // prepareFrame.

    // --- Per frame.

    // Builds the block plan for frame: 6 blocks per MCU (Y0..Y3, Cb, Cr) for
    // sampling mode Y22U11V11 (any mode but 1), 4 (Y0, Y1, Cb, Cr) for
    // Y21U11V11 (mode 1), each with the tables named by its component, and
    // resets the three DC predictors to 0. false when the component count is
    // not 3 or a table the plan needs is missing or was unusable.
    bool prepareFrame(const mxmUndecodedMxPEGFrameDescriptor& frame);
    // Blocks per MCU of the prepared frame (0 when none is prepared).
    int blocksPerMcu() const { return m_blocksPerMcu; }
    // The quantisation table (64 values, natural order; owned by the core,
    // valid until the slot is replaced) of block position 0..blocksPerMcu()-1,
    // or null outside the plan.
    const std::uint16_t* blockQuantizationTable(int position) const;

    // Points the reader at the frame's scan data (not owned; must stay
    // valid while the frame is decoded). Never reads outside data[0..length).
    void startScan(const std::uint8_t* data, std::uint32_t length);

    // --- Reading the scan. Every failure is sticky until the next startScan.

    // The next bit of the scan, or -1.
    int readBit() { return m_reader.readBit(); }
    // The symbol of the next code of table, or -1.
    int decodeHuffmanSymbol(const MxPEGHuffmanTable& table) { return m_reader.decodeSymbol(table); }
    // Reads a coefficient value of size bits (1..15) into value(). Returns
    // the failure flag: false on success, true when the bits are not there
    // or size is outside 1..15.
    bool consumeAdditionalBits(int size);
    // The result of the last successful consumeAdditionalBits call
    // (decodeBlock keeps its values in registers and leaves it alone).
    std::int32_t value() const { return m_value; }

    // Entropy-decodes the next block of the scan, block position `position`
    // of the plan, into coefficients[64] in natural order: quantised values,
    // DC prediction resolved (16-bit wrap). Uncoded positions are 0. On
    // failure the frame is to be abandoned; the block then holds what was
    // decoded before the failure and zeros. Allocates nothing.
    MxPEGBlockStatus decodeBlock(int position, std::int16_t* coefficients);
    // decodeBlock, then dequantisation with the position's table,
    // inverseDct and the level shift: 64 samples 0..255 in block. (The
    // dequantisation is done while the coefficients are stored and the level
    // shift inside the IDCT, with the same results.)
    MxPEGBlockStatus decodeBlockSamples(int position, std::int16_t* block);
    // decodeBlock and the dequantisation only, for a caller that runs the
    // IDCT of several blocks at once (inverseDctSamplesBlocks).
    MxPEGBlockStatus decodeBlockDequantized(int position, std::int16_t* block);
    // decodeBlockDequantized of positions 0..count-1 into blocks[64 * count],
    // stopping at the first block that fails (its status is returned). The
    // blocks are decoded as one stream of steps (tables' steps()), without a
    // branch at the end of each block; any failure, or a code the steps do
    // not cover that cannot be read, decodes the MCU again block by block
    // from its start, which gives the status, the failure and the stop.
    MxPEGBlockStatus decodeMcuDequantized(int count, std::int16_t* blocks);

    // Why the scan failed (None while it has not).
    MxPEGScanFailure scanFailure() const { return m_reader.failure(); }
    std::uint64_t scanBitsConsumed() const { return m_reader.bitsConsumed(); }

    // --- Block transforms (see BlockTransforms.h).
    static void dequantize(std::int16_t* block, const std::uint16_t* table) {
        ::mx::dequantize(block, table);
    }
    static void inverseDct(std::int16_t* block) { ::mx::inverseDct(block); }
    static void levelShift(std::int16_t* block) { ::mx::levelShift(block); }
    static void forwardDct(std::int16_t* block) { ::mx::forwardDct(block); }

    // --- Slots, for the derived classes and tests: null when empty. Owned by
    // the core, valid until the slot is replaced.
    const MxPEGHuffmanTable* huffmanTable(int slot) const;
    const std::uint16_t* quantizationTable(int tableId) const;

    // Six blocks of 64 values for one MCU, back to back and 32-byte aligned,
    // owned by the core, for the derived classes' decoding loop; position is
    // 0..5.
    std::int16_t* blockBuffer(int position) { return m_blocks[position]; }

private:
    struct PlanEntry {
        const MxPEGHuffmanTable* dc = nullptr;       // owned by m_huffmanTables
        const MxPEGHuffmanTable* ac = nullptr;       // owned by m_huffmanTables
        const std::uint16_t* quantization = nullptr; // owned by m_quantizationTables
        std::int16_t* predictor = nullptr;           // into m_predictors
    };

    template <bool Dequantize>
    MxPEGBlockStatus decodeBlocksInto(int position, int count, std::int16_t* coefficients);
    bool decodeMcuSteps(MxPEGScanBitReader& reader, int count, std::int16_t* blocks);
    template <bool Dequantize>
    static MxPEGBlockStatus decodeBlockWith(MxPEGScanBitReader& reader, const PlanEntry& plan,
                                            std::int16_t* coefficients);

    std::unique_ptr<MxPEGHuffmanTable> m_huffmanTables[kHuffmanSlots];
    // The bytes each slot's table was built from (length 0: none kept), for
    // tables of up to 256 codes, which is more than baseline JPEG's 162.
    struct KeptTableBytes {
        std::array<std::uint8_t, 16 + 256> bytes{};
        std::size_t length = 0;
    };
    KeptTableBytes m_huffmanBytes[kHuffmanSlots];
    std::unique_ptr<std::array<std::uint16_t, 64>> m_quantizationTables[kQuantizationSlots];
    MxPEGScanBitReader m_reader;
    std::int32_t m_value = 0;
    int m_blocksPerMcu = 0; // 0: no usable plan
    PlanEntry m_plan[kMaxBlocksPerMcu];
    std::int16_t m_predictors[3] = {}; // Y, Cb, Cr
    // Each position's quantisation table with a 1 at the DC place: the steps
    // store the DC difference, which gets its predictor and its factor after
    // the MCU.
    std::uint16_t m_stepQuantization[kMaxBlocksPerMcu][64] = {};
    alignas(32) std::int16_t m_blocks[kMaxBlocksPerMcu][64] = {};
};

} // namespace mx
