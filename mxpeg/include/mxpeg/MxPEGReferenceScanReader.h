// The plain bit-by-bit scan reader: a pointer to the byte being read, a bit
// mask, the count of bytes remaining and a walk down MxPEGHuffmanTree, one
// tree step per bit. It is the reference that the buffered reader and the
// table-driven Huffman decoder of MxPEGScanDecoderSoftwareOnlyCore are tested
// against; it is not used for decoding frames.
#pragma once

#include <cstdint>

#include "mxpeg/MxPEGHuffmanTable.h"
#include "mxpeg/MxPEGScanBitReader.h"

namespace mx {

class MxPEGReferenceScanReader {
public:
    // data (not owned) must hold length bytes while the scan is read.
    void start(const std::uint8_t* data, std::uint32_t length);

    // The next bit, or -1 when the byte just used up was a 0xFF that is not
    // followed by a stuffed 0x00 inside the scan, or when no byte remains.
    int readBit();
    // The symbol reached from the root of tree, or -1 (no byte left, a
    // failed bit, or an invalid code: recognised one bit after the walk has
    // entered the invalid node).
    int decodeHuffmanSymbol(const MxPEGHuffmanTree& tree);
    // Reads size (1..15) bits as a coefficient value into value(). Returns
    // the failure flag: false on success.
    bool consumeAdditionalBits(int size);
    // Entropy-decodes one block into coefficients (natural order), with the
    // DC prediction in predictor (16-bit wrap).
    MxPEGBlockStatus decodeBlock(const MxPEGHuffmanTree& dc, const MxPEGHuffmanTree& ac,
                                 std::int16_t& predictor, std::int16_t* coefficients);

    std::int32_t value() const { return m_value; }
    MxPEGScanFailure failure() const { return m_failure; }
    std::uint64_t bitsConsumed() const { return m_bitsConsumed; }

private:
    void fail(MxPEGScanFailure failure);

    const std::uint8_t* m_next = nullptr; // the byte whose bits are being read (not owned)
    std::uint8_t m_mask = 0x80;           // 0x80 for a fresh byte, shifted right per bit
    std::uint32_t m_remaining = 0;        // bytes left, counting the one being read
    std::int32_t m_value = 0;
    std::uint64_t m_bitsConsumed = 0;
    MxPEGScanFailure m_failure = MxPEGScanFailure::None; // the first failure
};

} // namespace mx
