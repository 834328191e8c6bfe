// Huffman decoding tables built from the bytes of a DHT table (16 counts
// L1..L16, then the symbol values in order of increasing code length), and
// the JPEG zig-zag order.
//
// MxPEGHuffmanTable is the table-driven decoder the scan reader uses.
// MxPEGHuffmanTree is the plain binary tree built by inserting each symbol at
// the leftmost free place of its depth; it is the reference the table is
// tested against. Both assign the canonical codes of ITU-T T.81 Annex C and
// treat the same bit strings as invalid.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mx {

// kMxPEGZigZag[k] is the natural (row-major) position of zig-zag position k
// (T.81 Figure A.6).
inline constexpr std::array<int, 64> kMxPEGZigZag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Number of bytes of a DHT table: the 16 counts plus one byte per code.
std::size_t mxpegHuffmanTableLength(const std::uint8_t* counts);

// Whether the counts fit the code space of 16-bit codes:
// sum of L_l * 2^(16 - l) <= 2^16 (Kraft). Inserting the symbols in order of
// length at the leftmost free place fails exactly when they do not.
bool mxpegHuffmanCountsFit(const std::uint8_t* counts);

// Result of following a bit string from the root of a code tree.
struct MxPEGHuffmanMatch {
    int depth = 0;        // bits followed: the code length, or the depth of the free branch
    int symbol = -1;      // the symbol of the code, -1 for a free branch
    bool invalid = false; // the bits lead into a free (unassigned) branch at depth
};

class MxPEGHuffmanTable {
public:
    // Codes of up to 11 bits, nearly all codes of real streams, are found by
    // one lookup of the next 11 bits; longer codes and free branches take
    // walk(). The two lookup tables take 20 KiB (2048 entries of 2 and of 8
    // bytes); a frame uses four tables (DC and AC, luma and chroma), of which
    // the AC ones are hot, and 11 bits let more codes decode together with
    // their value in one lookup than 9 did (full frames about 5 % faster),
    // often two of them.
    static constexpr int kLookaheadBits = 11;
    // A table that fits the code space holds at most 2041 codes: 255 codes
    // of each length 9..16 use 255 * 255 of the 65536 units of 16-bit code
    // space, leaving room for one code of length 8.
    static constexpr int kMaxSymbols = 2048;

    // Builds the table; returns false, leaving it empty of codes, when the
    // counts over-fill the code space. Reads exactly
    // mxpegHuffmanTableLength(table) bytes. An all-zero count list is valid:
    // every bit string is then a free branch.
    bool build(const std::uint8_t* table);

    // (length << 8) | symbol for the code that begins the kLookaheadBits bits
    // peekLookahead (first bit most significant) when that code fits in them; 0
    // otherwise.
    std::uint16_t lookup(unsigned peekLookahead) const { return m_lookup[peekLookahead]; }

    // When the kLookaheadBits bits peekLookahead begin a code whose value
    // bits end within them, that coefficient, and the next one too when its
    // code and value bits also end within them:
    //   bits  0..7   length of the bits the entry covers (one or both)
    //   bits  8..13  run of zeros before the first value; bit 14 end of block
    //   bits 16..23  length of the first code and its value bits
    //   bits 24..29  run before the second value; bit 30 its end of block;
    //   bit  31      a second coefficient is there
    //   bits 32..47  the first value; bits 48..63 the second (16-bit signed)
    // A size of 0 (a run of zeros) has the value 0; symbol 0 (an AC table's
    // end of block) has a run of kRunMask and kEndOfBlock set, and nothing
    // follows it in the entry. 0 when the first code or its value bits do
    // not fit. A DC table's entries give the difference the same way (first
    // length and value; its runs and end-of-block bits do not apply).
    static constexpr std::int32_t kRunMask = 0x3F;
    static constexpr std::int32_t kEndOfBlock = 0x40;
    static constexpr std::uint64_t kEndOfBlockFirst = std::uint64_t{kEndOfBlock} << 8;
    static constexpr std::uint64_t kEndOfBlockSecond = std::uint64_t{kEndOfBlock} << 24;
    static constexpr std::uint64_t kSecond = std::uint64_t{1} << 31;
    std::uint64_t lookupCoefficients(unsigned peekLookahead) const {
        return m_coefficients[peekLookahead];
    }
    // The steps of the MCU decoder (see decodeMcuDequantized): for each
    // kLookaheadBits bits, what one lookup decodes, in a form that needs no
    // branch on the end of a block. Built for the table's class (a DC
    // table's symbol is a size, never an end of block, and nothing pairs
    // with it). 0 when no code of at most kLookaheadBits bits begins them.
    //   bits  0..5   bits the step consumes (codes and value bits, up to 26)
    //   bits  6..9   run of zeros before the first value (0 for an end of block)
    //   bits 10..14  distance from the first value's position to the second's
    //                (1 + its run; 1 when there is no second value)
    //   bits 15..20  positions the step advances (first and second value)
    //   bit  21      the step ends the block (an end of block in it)
    //   bit  22      the first value's bits pass the lookahead: they are read
    //                from the bit buffer (size in bits 23..26, after the
    //                code's bits 27..31); the step has no second value
    //   bits 27..31  otherwise the bits of the first code and its value
    //   bits 32..47  the first value, 48..63 the second (16-bit signed)
    // An end of block stores its 0 at the position it ends at, and a missing
    // second value its 0 after the first; both positions are still zero.
    static constexpr unsigned kStepLengthMask = 0x3F;
    static constexpr int kStepRunShift = 6;
    static constexpr int kStepDistanceShift = 10;
    static constexpr int kStepAdvanceShift = 15;
    static constexpr int kStepEndsBlockShift = 21;
    static constexpr std::uint64_t kStepComputed = std::uint64_t{1} << 22;
    static constexpr int kStepSizeShift = 23;
    static constexpr int kStepFirstLengthShift = 27;
    const std::uint64_t* steps() const { return m_steps; }
    // Builds the steps for a DC (dc true) or AC table; build() leaves them
    // empty.
    void buildSteps(bool dc);

    // Follows bits16 (16 bits, first bit most significant) from the root:
    // the code it begins, or the depth at which it leaves the assigned codes.
    MxPEGHuffmanMatch walk(std::uint32_t bits16) const;

private:
    std::uint16_t m_lookup[1u << kLookaheadBits] = {};
    std::uint64_t m_coefficients[1u << kLookaheadBits] = {};
    std::uint64_t m_steps[1u << kLookaheadBits] = {};
    // For each code length l (1..16): the largest code of that length (-1
    // when there is none), the offset from a code to its symbol's index, and
    // the number of l-bit prefixes that lie inside the assigned code space.
    // Because every code is placed at the leftmost free place, the assigned
    // prefixes of each length are exactly 0 .. m_assigned[l] - 1.
    std::int32_t m_maxCode[17] = {};
    std::int32_t m_valueOffset[17] = {};
    std::uint32_t m_assigned[17] = {};
    std::uint8_t m_symbols[kMaxSymbols] = {};
};

// The reference: a binary tree of nodes held in one vector (allocated when a
// table arrives, never while decoding). Node kInvalid stands for every absent
// child and has itself as both children.
class MxPEGHuffmanTree {
public:
    static constexpr std::int32_t kInvalid = 0;
    static constexpr std::int32_t kRoot = 1;

    struct Node {
        std::int32_t child[2] = {-1, -1}; // -1 only while building
        std::int32_t symbol = -1;
        bool leaf = false;
    };

    MxPEGHuffmanTree();

    // Clears the tree and inserts every symbol; on an over-full table the
    // tree is cleared again (root without children) and false returned.
    bool build(const std::uint8_t* table);

    const Node& node(std::int32_t index) const { return m_nodes[static_cast<std::size_t>(index)]; }

private:
    void clear();
    bool insert(std::int32_t node, int depth, int symbol);
    std::int32_t newNode(bool leaf, int symbol);

    std::vector<Node> m_nodes;
};

} // namespace mx
