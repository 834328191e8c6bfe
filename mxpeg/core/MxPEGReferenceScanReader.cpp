/*
 * Decodes entropy-coded JPEG blocks one bit at a time by walking Huffman trees, putting plainness
 * before speed. After start(), each decodeBlock() call reads a DC symbol and its value bits, then
 * AC symbols, through readBit(), which also removes stuffed bytes. Position, last value and first
 * failure live in the reader and carry over from block to block, while the caller keeps the DC
 * predictor.
 */
#include "mxpeg/MxPEGReferenceScanReader.h"

namespace mx {

void MxPEGReferenceScanReader::start(const std::uint8_t* data, std::uint32_t length) {
    // Null data counts as an empty scan, so the first read fails with EndOfScan instead of
    // dereferencing it.
    m_next = data;
    m_mask = 0x80;
    m_remaining = data ? length : 0;
    m_value = 0;
    m_bitsConsumed = 0;
    m_failure = MxPEGScanFailure::None;
}

void MxPEGReferenceScanReader::fail(MxPEGScanFailure failure) {
    // The first failure sticks until start(), so a later one cannot hide the cause.
    if (m_failure == MxPEGScanFailure::None)
        m_failure = failure;
}

int MxPEGReferenceScanReader::readBit() {
    // The callers test for a remaining byte before every bit; testing here
    // too keeps a direct call from reading past the scan.
    if (m_remaining == 0) {
        fail(MxPEGScanFailure::EndOfScan);
        return -1;
    }
    const int bit = (*m_next & m_mask) != 0 ? 1 : 0;
    m_mask = static_cast<std::uint8_t>(m_mask >> 1);
    if (m_mask != 0) {
        ++m_bitsConsumed;
        return bit;
    }
    const std::uint8_t used = *m_next;
    ++m_next;
    --m_remaining;
    // The stuffed zero is consumed together with the last bit of its 0xFF byte and is not counted
    // in m_bitsConsumed. If it is absent, that last bit is neither returned nor counted.
    if (used == 0xFF) {
        if (m_remaining == 0) {
            fail(MxPEGScanFailure::MissingStuffedByte);
            return -1;
        }
        if (*m_next != 0x00) {
            fail(MxPEGScanFailure::MarkerInScan);
            return -1;
        }
        ++m_next;
        --m_remaining;
    }
    m_mask = 0x80;
    ++m_bitsConsumed;
    return bit;
}

int MxPEGReferenceScanReader::decodeHuffmanSymbol(const MxPEGHuffmanTree& tree) {
    std::int32_t node = MxPEGHuffmanTree::kRoot;
    for (;;) {
        if (m_remaining == 0) {
            fail(MxPEGScanFailure::EndOfScan);
            return -1;
        }
        const int bit = readBit();
        if (bit < 0)
            return -1;
        const std::int32_t child = tree.node(node).child[bit];
        // Only the kInvalid node is its own child. A missing branch leads there first, so the
        // failure is reported after one further bit has been read.
        if (child == node) {
            fail(MxPEGScanFailure::InvalidCodeword);
            return -1;
        }
        if (tree.node(child).leaf)
            return tree.node(child).symbol;
        node = child;
    }
}

bool MxPEGReferenceScanReader::consumeAdditionalBits(int size) {
    if (m_remaining == 0) {
        fail(MxPEGScanFailure::EndOfScan);
        return true;
    }
    const int first = readBit();
    if (first < 0)
        return true;
    if (size == 1) {
        m_value = first ? 1 : -1;
        return false;
    }
    std::int32_t rest = 0;
    for (int i = 1; i < size; ++i) {
        if (m_remaining == 0) {
            fail(MxPEGScanFailure::EndOfScan);
            return true;
        }
        const int bit = readBit();
        if (bit < 0)
            return true;
        rest = (rest << 1) | bit;
    }
    const std::int32_t offset = std::int32_t{1} << (size - 1);
    // A leading 0 means negative: with size 3, bits 010 give rest 2 and offset 4, so 2 + 1 - 8 =
    // -5; bits 101 give 4 + 1 = 5.
    m_value = first ? offset + rest : rest + 1 - 2 * offset;
    return false;
}

MxPEGBlockStatus MxPEGReferenceScanReader::decodeBlock(const MxPEGHuffmanTree& dc,
                                                       const MxPEGHuffmanTree& ac,
                                                       std::int16_t& predictor,
                                                       std::int16_t* coefficients) {
    const int dcSymbol = decodeHuffmanSymbol(dc);
    if (dcSymbol < 0)
        return MxPEGBlockStatus::NoDcSymbol;
    const int dcSize = dcSymbol & 0x0F;
    std::int32_t difference = 0;
    if (dcSize != 0) {
        if (consumeAdditionalBits(dcSize))
            return MxPEGBlockStatus::ValueUnreadable;
        difference = m_value;
    }
    coefficients[0] = static_cast<std::int16_t>(difference + predictor);
    // Updated before the AC symbols are read, so it stays changed even if the block fails later.
    predictor = coefficients[0];

    int k = 1;
    int left = 63;
    // k + left stays 64; a block filled to position 63 ends without an end-of-block symbol.
    while (left > 0) {
        const int symbol = decodeHuffmanSymbol(ac);
        if (symbol < 0)
            return MxPEGBlockStatus::NoAcSymbol;
        if (symbol == 0) {
            for (; k < 64; ++k)
                coefficients[kMxPEGZigZag[static_cast<std::size_t>(k)]] = 0;
            break;
        }
        const int size = symbol & 0x0F;
        const int run = symbol >> 4;
        std::int32_t v = 0;
        if (size != 0) {
            if (consumeAdditionalBits(size))
                return MxPEGBlockStatus::ValueUnreadable;
            v = m_value;
        } else {
            // A size of 0 still fills run + 1 positions with zeros, so 0xF0 writes 16.
            m_value = 0;
        }
        const int n = run + 1;
        // Checked after the value bits are consumed but before anything is written: at k = 60,
        // left is 4, so a run of 4 needs 5 places and fails.
        if (n > left)
            return MxPEGBlockStatus::TooManyAcCoefficients;
        for (int i = 0; i < n - 1; ++i)
            coefficients[kMxPEGZigZag[static_cast<std::size_t>(k + i)]] = 0;
        coefficients[kMxPEGZigZag[static_cast<std::size_t>(k + n - 1)]] =
            static_cast<std::int16_t>(v);
        k += n;
        left -= n;
    }
    return MxPEGBlockStatus::Ok;
}

} // namespace mx
