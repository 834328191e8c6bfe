#pragma once

// Baseline JPEG entropy coding of quantized 8x8 blocks with the typical
// Huffman tables of ITU-T T.81 Annex K: code tables, the bit accumulator with
// byte stuffing and the final flush. Used by the MxPEG-to-JPEG converter to
// re-encode its coefficient buffer; nothing here allocates.
//
// Two implementations that must agree bit for bit: the fast one
// (encodeJPEGBlock / flushJPEGBits, writing into caller-owned memory) and the
// plain reference (JPEGReferenceBlockEncoder), which follows T.81 Annex C and
// F.1.2 literally, one bit at a time.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mx {

/// The DHT table bytes (16 code counts L1..L16, then the symbols) of T.81
/// Annex K: K.3 luminance DC, K.4 chrominance DC (16 + 12 symbols each),
/// K.5 luminance AC, K.6 chrominance AC (16 + 162 symbols each).
extern const std::uint8_t kAnnexKLuminanceDC[28];
extern const std::uint8_t kAnnexKChrominanceDC[28];
extern const std::uint8_t kAnnexKLuminanceAC[178];
extern const std::uint8_t kAnnexKChrominanceAC[178];

/// Zig-zag position k -> natural (row-major) position, T.81 Figure A.6.
inline constexpr std::uint8_t kJPEGZigZagToNatural[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  //
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28, //
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, //
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

/// Number of entries of a code table set: AC symbols (run r, size s) sit at
/// 16 * s + r with s <= 10, so the largest index is 16 * 10 + 15 = 175.
inline constexpr int kJPEGCodeTableEntries = 176;

/// One DC and one AC code table merged into one set, indexed as above; the
/// DC entry for size c (0..11) sits at c + 1, which no AC symbol of a
/// baseline table uses (sizes 0 are only EOB at 0 and ZRL at 15).
///
/// Entry layout: bits 0-25 the Huffman code shifted left by the symbol's
/// size s (so that the s extra bits are ORed in below it), bit 26 zero,
/// bits 27-31 the total length in bits (code length + s, at most 16 + 10).
/// An entry of 0 means the symbol has no code.
struct JPEGCodeTable {
    std::uint32_t entries[kJPEGCodeTableEntries] = {};
};

/// Adds the codes of one DHT table (16 counts, then the symbols) to a set by
/// the canonical assignment of T.81 Annex C. `dcTable` selects the DC index
/// rule (size + 1) over the AC rule (16 * size + run). Returns false, leaving
/// the set partly filled, when the counts over-fill the code space or a
/// symbol has no index (AC size above 10, DC size above 11).
bool addJPEGCodes(JPEGCodeTable& set, const std::uint8_t* countsAndSymbols, bool dcTable);

/// The luminance set (K.3 + K.5) and the chrominance set (K.4 + K.6).
JPEGCodeTable makeAnnexKLuminanceCodes();
JPEGCodeTable makeAnnexKChrominanceCodes();

/// Largest DC difference that the encoder codes: with every stored DC value
/// kept within +-1023, two neighbours differ by at most 2046.
inline constexpr int kJPEGMaxDCDifference = 2046;

/// Largest AC magnitude a baseline code table has a symbol for (size 10).
/// Larger values are saturated to it: they can only come from a faulty scan
/// or from requantizing with a tiny quantizer, and saturating keeps every
/// output image decodable.
inline constexpr int kJPEGMaxACMagnitude = 1023;

/// Upper bound of the bytes one encodeJPEGBlock call writes, derived: a DC
/// symbol takes at most 11 code + 11 extra bits, each of at most 63 AC
/// symbols (or EOB) at most 16 + 10 bits, so 22 + 63 * 26 = 1660 bits; with
/// up to 31 bits pending from before that is at most 52 whole 32-bit words,
/// 208 bytes, and byte stuffing at most doubles it.
inline constexpr std::size_t kJPEGMaxBlockBytes = 416;

/// Upper bound of the bytes flushJPEGBits writes: at most 31 pending bits
/// padded to 32 are 4 bytes, doubled by stuffing.
inline constexpr std::size_t kJPEGMaxFlushBytes = 8;

/// The state of one entropy-coded segment being written. Does not own the
/// memory `position` points into; the caller guarantees kJPEGMaxBlockBytes
/// of room before every block and kJPEGMaxFlushBytes before the flush.
///
/// Invariant between calls: `pendingBits` < 32 and the pending bits are the
/// lowest `pendingBits` bits of `accumulator` (higher bits are stale and
/// ignored).
struct JPEGBitWriter {
    std::uint8_t* position = nullptr;
    std::uint64_t accumulator = 0;
    unsigned pendingBits = 0;
};

/// Codes one block of 64 quantized coefficients in natural order against a
/// DC predictor, which then holds coefficients[0]. Returns false, having
/// written nothing of the block, when the DC difference lies outside
/// +-kJPEGMaxDCDifference. The last coefficient being non-zero ends the
/// block without an end-of-block code.
bool encodeJPEGBlock(JPEGBitWriter& writer, const std::int16_t* coefficients,
                     std::int16_t& predictor, const JPEGCodeTable& codes);

/// Writes every pending bit, padding the last byte with 1 bits (T.81
/// F.1.2.3), with byte stuffing; afterwards nothing is pending.
void flushJPEGBits(JPEGBitWriter& writer);

// --- Without stuffing: for images assembled from coded and kept tiles --------
//
// The same coding, into a plain bit stream (no stuffed bytes), so that bit
// ranges of an earlier image can be appended at any bit position; the image
// is stuffed in one pass at the end.

/// encodeJPEGBlock without byte stuffing; needs the same room.
bool encodeJPEGBlockUnstuffed(JPEGBitWriter& writer, const std::int16_t* coefficients,
                              std::int16_t& predictor, const JPEGCodeTable& codes);

/// flushJPEGBits without byte stuffing (padding with 1 bits as well).
void flushJPEGBitsUnstuffed(JPEGBitWriter& writer);

/// Appends `count` bits of the unstuffed bit stream `source`, starting at
/// bit `firstBit` (most significant bit of each byte first). Reads up to 3
/// bytes beyond the last bit; writes (count + 7) / 8 + 4 bytes at most.
void appendJPEGBits(JPEGBitWriter& writer, const std::uint8_t* source, std::uint64_t firstBit,
                    std::uint64_t count);

/// Bits written so far by an unstuffing writer that started at `start`.
inline std::uint64_t jpegBitPosition(const JPEGBitWriter& writer, const std::uint8_t* start) {
    return 8 * static_cast<std::uint64_t>(writer.position - start) + writer.pendingBits;
}

/// Result of stuffJPEGBytes when `room` is too small.
inline constexpr std::size_t kJPEGStuffingOverflow = ~std::size_t{0};

/// Copies `count` bytes from `in` to `out`, a stuffed 0x00 after each 0xFF;
/// returns the bytes written, or kJPEGStuffingOverflow (having written part)
/// when they would exceed `room`.
std::size_t stuffJPEGBytes(const std::uint8_t* in, std::size_t count, std::uint8_t* out,
                           std::size_t room);

/// The plain reference: codes and lengths from T.81 Annex C (C.1 sizes, C.2
/// codes, C.3 ordering), bits appended one at a time to a growing vector,
/// stuffing per byte. Same results and same rules (DC bound, AC saturation,
/// 1-bit padding) as the fast path.
class JPEGReferenceBlockEncoder {
public:
    /// Both pointers are DHT table bytes (16 counts, then symbols), read at
    /// construction only.
    JPEGReferenceBlockEncoder(const std::uint8_t* dcTable, const std::uint8_t* acTable);

    bool encodeBlock(const std::int16_t* coefficients, std::int16_t& predictor);
    void flush();
    const std::vector<std::uint8_t>& bytes() const { return m_bytes; }

private:
    void putBits(std::uint32_t value, int length);
    void putSymbol(const std::uint16_t* codes, const std::uint8_t* lengths, int symbol);

    std::uint16_t m_dcCode[256] = {};
    std::uint8_t m_dcLength[256] = {};
    std::uint16_t m_acCode[256] = {};
    std::uint8_t m_acLength[256] = {};
    std::vector<std::uint8_t> m_bytes;
    unsigned m_partial = 0; // bits of the byte being filled
    int m_partialBits = 0;  // how many, 0..7
};

} // namespace mx
