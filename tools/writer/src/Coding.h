#pragma once

// Internal: the block-level coding steps of the writer (forward DCT with
// quantisation, Huffman code tables, the bit writer with byte stuffing).

#include "mxpegwriter/JpegTables.h"

#include <array>
#include <cstdint>
#include <vector>

namespace mxpegwriter::detail {

using Block = std::array<std::int16_t, 64>;

// samples: 64 level-shifted values (sample - 128), natural order. Computes the
// T.81 A.3.3 DCT in double precision and quantises each coefficient to the
// nearest integer (halves away from zero). Results are clamped to -1023..1023
// so that every AC value has a size of at most 10 and a DC difference at most
// 11, the largest sizes the Annex K tables code.
void forwardDctQuantize(const std::array<double, 64>& samples,
                        const std::array<std::uint16_t, 64>& quant, Block& out);

// The canonical codes of a DHT table (T.81 Annex C): code and length per symbol.
class HuffmanCode {
public:
    explicit HuffmanCode(const HuffmanTable& table);
    std::uint16_t code(std::uint8_t symbol) const { return m_codes[symbol]; }
    int length(std::uint8_t symbol) const { return m_lengths[symbol]; }

private:
    std::array<std::uint16_t, 256> m_codes{};
    std::array<std::uint8_t, 256> m_lengths{}; // 0 = symbol not in the table
};

// Appends entropy-coded bits to a byte vector it does not own, most
// significant bit first, writing 0x00 after every 0xFF byte.
class BitWriter {
public:
    explicit BitWriter(std::vector<std::uint8_t>& out) : m_out(out) {}
    // count 0..24 bits, taken from the low end of value.
    void put(std::uint32_t value, int count);
    // Completes the last byte with 1 bits, as T.81 F.1.2.3 asks.
    void flush();

private:
    std::vector<std::uint8_t>& m_out;
    // Invariant: m_pendingBits < 8 between calls; the pending bits sit in the
    // low end of m_accumulator.
    std::uint32_t m_accumulator = 0;
    int m_pendingBits = 0;
};

// Codes one block: the DC difference against predictor (which then takes the
// block's DC), the AC run/size symbols in zig-zag order, and end-of-block
// unless the last coefficient is non-zero.
void encodeBlock(BitWriter& bits, const Block& block, int& predictor, const HuffmanCode& dc,
                 const HuffmanCode& ac);

} // namespace mxpegwriter::detail
