/*
 * Turns 8 x 8 sample blocks into quantised coefficients, and those into Huffman-coded bits.
 * forwardDctQuantize fills a Block; encodeBlock later walks it, sending symbols through putSymbol
 * and extra bits straight to the same BitWriter, so the order of calls is the order of bits in the
 * stream. The DC predictor lives with the caller, which passes the same variable for successive
 * blocks of a component. flush belongs after the last block.
 */
#include "Coding.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace mxpegwriter::detail {

namespace {

// basis[u][x] = C(u) / 2 * cos((2x + 1) u pi / 16), C(0) = 1 / sqrt(2), so
// that F(u, v) = sum over x, y of basis[u][x] basis[v][y] f(x, y).
struct DctBasis {
    std::array<std::array<double, 8>, 8> value{};
    DctBasis() {
        for (int u = 0; u < 8; ++u) {
            const double scale = u == 0 ? 0.5 / std::numbers::sqrt2 : 0.5;
            for (int x = 0; x < 8; ++x) {
                value[static_cast<std::size_t>(u)][static_cast<std::size_t>(x)] =
                    scale * std::cos((2.0 * x + 1.0) * u * std::numbers::pi / 16.0);
            }
        }
    }
};

const DctBasis& basis() {
    static const DctBasis instance;
    return instance;
}

// Counts the bits of a magnitude: 0 gives 0, 1 gives 1, 5 gives 3. The argument must not be
// negative, as shifting -1 right never reaches 0.
int bitSize(int magnitude) {
    int size = 0;
    while (magnitude != 0) {
        ++size;
        magnitude >>= 1;
    }
    return size;
}

// The extra bits of a value of the given size (T.81 F.1.2.1): the value
// itself when positive, value - 1 in size bits (the ones' complement) when negative.
std::uint32_t extraBits(int value, int size) {
    // For -5 in size 3, value - 1 is -6, whose low three bits are 010, the complement of 101.
    const int bits = value >= 0 ? value : value - 1;
    return static_cast<std::uint32_t>(bits) & ((1U << size) - 1U);
}

void putSymbol(BitWriter& bits, const HuffmanCode& table, int symbol) {
    const auto s = static_cast<std::uint8_t>(symbol);
    const int length = table.length(s);
    if (length == 0) {
        throw std::logic_error("Huffman table lacks a symbol the block needs");
    }
    bits.put(table.code(s), length);
}

} // namespace

void forwardDctQuantize(const std::array<double, 64>& samples,
                        const std::array<std::uint16_t, 64>& quant, Block& out) {
    const auto& b = basis().value;
    std::array<double, 64> rows{}; // rows[y * 8 + u]: row transform
    // The transform is separable: rows first, then columns over the row results, which takes 1024
    // multiplications instead of 4096.
    for (std::size_t y = 0; y < 8; ++y) {
        for (std::size_t u = 0; u < 8; ++u) {
            double sum = 0.0;
            for (std::size_t x = 0; x < 8; ++x) {
                sum += b[u][x] * samples[y * 8 + x];
            }
            rows[y * 8 + u] = sum;
        }
    }
    for (std::size_t v = 0; v < 8; ++v) {
        for (std::size_t u = 0; u < 8; ++u) {
            double sum = 0.0;
            for (std::size_t y = 0; y < 8; ++y) {
                sum += b[v][y] * rows[y * 8 + u];
            }
            const double q = static_cast<double>(quant[v * 8 + u]);
            // A flat block of -128 sums to a DC of -1024, so with a quantiser step of 1 the clamp
            // is what makes it -1023.
            const double level = std::clamp(std::round(sum / q), -1023.0, 1023.0);
            out[v * 8 + u] = static_cast<std::int16_t>(level);
        }
    }
}

HuffmanCode::HuffmanCode(const HuffmanTable& table) {
    // Codes count up within a length and gain a zero bit on the step to the next. Counts 0, 1, 5
    // give 00, then 010 to 110.
    std::uint32_t code = 0;
    std::size_t next = 0;
    for (int length = 1; length <= 16; ++length) {
        for (int i = 0; i < table.counts[static_cast<std::size_t>(length - 1)]; ++i) {
            const std::uint8_t symbol = table.symbols[next++];
            m_codes[symbol] = static_cast<std::uint16_t>(code);
            m_lengths[symbol] = static_cast<std::uint8_t>(length);
            ++code;
        }
        code <<= 1;
    }
}

void BitWriter::put(std::uint32_t value, int count) {
    m_accumulator = (m_accumulator << count) | (value & ((1U << count) - 1U));
    m_pendingBits += count;
    while (m_pendingBits >= 8) {
        m_pendingBits -= 8;
        const auto byte = static_cast<std::uint8_t>(m_accumulator >> m_pendingBits);
        m_out.push_back(byte);
        if (byte == 0xFF) {
            m_out.push_back(0x00);
        }
    }
    // Keep only the pending bits so that the next shift cannot overflow:
    // 7 pending + 24 new bits fit in 32.
    m_accumulator &= (1U << m_pendingBits) - 1U;
}

void BitWriter::flush() {
    // With 3 bits pending, five 1 bits are added; on a byte boundary nothing is written.
    if (m_pendingBits > 0) {
        const int fill = 8 - m_pendingBits;
        put((1U << fill) - 1U, fill);
    }
}

void encodeBlock(BitWriter& bits, const Block& block, int& predictor, const HuffmanCode& dc,
                 const HuffmanCode& ac) {
    const int diff = block[0] - predictor;
    predictor = block[0];
    const int dcSize = bitSize(diff < 0 ? -diff : diff);
    putSymbol(bits, dc, dcSize);
    if (dcSize > 0) {
        bits.put(extraBits(diff, dcSize), dcSize);
    }
    int run = 0;
    for (std::size_t k = 1; k < 64; ++k) {
        const int value = block[kZigZag[k]];
        if (value == 0) {
            ++run;
            continue;
        }
        // Long runs are split only once a non-zero value follows, so trailing zeros cost just the
        // end-of-block symbol. Twenty zeros before a 3 give 0xF0, then 0x42 and the bits 11.
        while (run > 15) {
            putSymbol(bits, ac, 0xF0); // sixteen zeros
            run -= 16;
        }
        const int size = bitSize(value < 0 ? -value : value);
        putSymbol(bits, ac, (run << 4) | size);
        bits.put(extraBits(value, size), size);
        run = 0;
    }
    if (run > 0) {
        putSymbol(bits, ac, 0x00); // end of block
    }
}

} // namespace mxpegwriter::detail
