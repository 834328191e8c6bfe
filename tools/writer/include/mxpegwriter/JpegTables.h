#pragma once

#include <array>
#include <cstdint>
#include <span>

// The standard tables of ITU-T T.81 that the writer codes with. They are
// public so that tests can build expectations from the same numbers, not
// because a stream depends on them: every frame carries its own DQT and DHT.
namespace mxpegwriter {

// kZigZag[k] is the natural (row-major) index of zig-zag position k
// (T.81 Figure A.6).
extern const std::array<std::uint8_t, 64> kZigZag;

// Annex K Tables K.1 and K.2, natural order, the quality-50 tables.
extern const std::array<std::uint8_t, 64> kLuminanceQuantK1;
extern const std::array<std::uint8_t, 64> kChrominanceQuantK2;

// A Huffman table as a DHT segment stores it: 16 counts L1..L16 and the
// symbols in order of increasing code length.
struct HuffmanTable {
    std::array<std::uint8_t, 16> counts;
    std::span<const std::uint8_t> symbols;
};

// Annex K Tables K.3 (DC luminance), K.4 (DC chrominance), K.5 (AC luminance)
// and K.6 (AC chrominance).
extern const HuffmanTable kDcLuminanceK3;
extern const HuffmanTable kDcChrominanceK4;
extern const HuffmanTable kAcLuminanceK5;
extern const HuffmanTable kAcChrominanceK6;

// The IJG quality scaling: quality 1..100 (clamped) maps to a percentage,
// 5000 / q below 50 and 200 - 2q from 50 on, so 50 gives the Annex K table
// itself and 100 an all-ones table. Each entry is (base * percent + 50) / 100,
// clamped to 1..255 so that the table stays 8-bit (baseline). Natural order.
std::array<std::uint16_t, 64> scaledQuantTable(const std::array<std::uint8_t, 64>& base,
                                               int quality);

} // namespace mxpegwriter
