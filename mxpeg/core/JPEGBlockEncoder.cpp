#include "mxpeg/JPEGBlockEncoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

// MXPEG_NO_SIMD selects the portable code everywhere (a test builds it so).
#if defined(__SSE2__) && !defined(MXPEG_NO_SIMD)
#include <emmintrin.h>
#endif

namespace mx {

const std::uint8_t kAnnexKLuminanceDC[28] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0,  0, 0, 0, 0, 0, //
                                             0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

const std::uint8_t kAnnexKChrominanceDC[28] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1,  0, 0, 0, 0, 0, //
                                               0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

const std::uint8_t kAnnexKLuminanceAC[178] = {
    0,    2,    1,    3,    3,    2,    4,    3,    5,    5,    4,    4,    0,    0,    1,
    0x7d, //
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

const std::uint8_t kAnnexKChrominanceAC[178] = {
    0,    2,    1,    2,    4,    4,    3,    4,    7,    5,    4,    4,    0,    1,    2,
    0x77, //
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

bool addJPEGCodes(JPEGCodeTable& set, const std::uint8_t* countsAndSymbols, bool dcTable) {
    const std::uint8_t* symbols = countsAndSymbols + 16;
    std::uint32_t code = 0;
    for (unsigned length = 1; length <= 16; ++length) {
        for (unsigned n = 0; n < countsAndSymbols[length - 1]; ++n) {
            // A code of `length` bits must stay below 2^length.
            if (code >= (1u << length)) {
                return false;
            }
            const unsigned symbol = *symbols++;
            const unsigned size = symbol & 0x0Fu;
            const unsigned run = symbol >> 4;
            unsigned index = 0;
            if (dcTable) {
                if (size > 11) {
                    return false;
                }
                index = size + 1;
            } else {
                if (size > 10) {
                    return false;
                }
                index = 16 * size + run;
            }
            set.entries[index] = ((length + size) << 27) | (code << size);
            ++code;
        }
        code <<= 1;
    }
    return true;
}

JPEGCodeTable makeAnnexKLuminanceCodes() {
    JPEGCodeTable set;
    addJPEGCodes(set, kAnnexKLuminanceDC, true);
    addJPEGCodes(set, kAnnexKLuminanceAC, false);
    return set;
}

JPEGCodeTable makeAnnexKChrominanceCodes() {
    JPEGCodeTable set;
    addJPEGCodes(set, kAnnexKChrominanceDC, true);
    addJPEGCodes(set, kAnnexKChrominanceAC, false);
    return set;
}

namespace {

// Writes a 32-bit word most significant byte first; a 0xFF byte is followed
// by a stuffed 0x00 (T.81 F.1.2.3). Words without any 0xFF byte, nearly all
// of them, are stored in one go.
inline std::uint8_t* putWord(std::uint8_t* out, std::uint32_t word) {
    // Some byte of `word` is 0xFF exactly when some byte of ~word is zero.
    const std::uint32_t inverted = ~word;
    if (((inverted - 0x01010101u) & ~inverted & 0x80808080u) == 0) {
        const std::uint32_t bigEndian =
            std::endian::native == std::endian::little ? __builtin_bswap32(word) : word;
        std::memcpy(out, &bigEndian, 4);
        return out + 4;
    }
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = static_cast<std::uint8_t>(word >> shift);
        *out++ = byte;
        if (byte == 0xFF) {
            *out++ = 0x00;
        }
    }
    return out;
}

// Number of significant bits of a magnitude below 2^16.
inline unsigned bitSize(unsigned magnitude) {
    return static_cast<unsigned>(std::bit_width(magnitude));
}

// For every codable value v in -1023..1023, at index v + 1023: its size s
// (bits 10-13) and its s extra bits (bits 0-9; v itself, or v - 1 in s bits
// for negative v, T.81 F.1.2.1). One load instead of abs, bit scan and mask
// per coefficient.
struct ValueBitsTable {
    std::uint16_t entries[2 * kJPEGMaxACMagnitude + 1];
    constexpr ValueBitsTable() : entries() {
        for (int v = -kJPEGMaxACMagnitude; v <= kJPEGMaxACMagnitude; ++v) {
            const unsigned magnitude = static_cast<unsigned>(v < 0 ? -v : v);
            const unsigned size = static_cast<unsigned>(std::bit_width(magnitude));
            const unsigned extra = static_cast<unsigned>(v < 0 ? v - 1 : v) & ((1u << size) - 1);
            entries[v + kJPEGMaxACMagnitude] = static_cast<std::uint16_t>((size << 10) | extra);
        }
    }
};
constexpr ValueBitsTable kValueBits;

// kZigZagBits[j][b]: for the natural positions 8j..8j+7 whose bits are set
// in b, the corresponding zig-zag positions as a 64-bit mask. Eight lookups
// turn a mask in natural order into one in zig-zag order, which is much
// cheaper than gathering the 64 coefficients into zig-zag order (16 KiB).
struct ZigZagBitsTable {
    std::uint64_t bits[8][256];
    constexpr ZigZagBitsTable() : bits() {
        int zigZagOf[64] = {};
        for (int k = 0; k < 64; ++k) {
            zigZagOf[kJPEGZigZagToNatural[k]] = k;
        }
        for (int j = 0; j < 8; ++j) {
            for (int b = 0; b < 256; ++b) {
                std::uint64_t mask = 0;
                for (int i = 0; i < 8; ++i) {
                    if ((b >> i) & 1) {
                        mask |= std::uint64_t{1} << zigZagOf[8 * j + i];
                    }
                }
                bits[j][b] = mask;
            }
        }
    }
};
constexpr ZigZagBitsTable kZigZagBits;

// Bit set at zig-zag position k when the coefficient at natural position
// Z(k) is non-zero.
inline std::uint64_t nonZeroZigZagMask(const std::int16_t* natural) {
    std::uint64_t mask = 0;
#if defined(__SSE2__) && !defined(MXPEG_NO_SIMD)
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < 4; ++i) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(natural + 16 * i));
        const __m128i high =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(natural + 16 * i + 8));
        const __m128i zeros =
            _mm_packs_epi16(_mm_cmpeq_epi16(low, zero), _mm_cmpeq_epi16(high, zero));
        const auto bits = static_cast<std::uint32_t>(_mm_movemask_epi8(zeros)) ^ 0xFFFFu;
        mask |= static_cast<std::uint64_t>(bits) << (16 * i);
    }
#else
    for (int j = 0; j < 64; ++j) {
        mask |= static_cast<std::uint64_t>(natural[j] != 0) << j;
    }
#endif
    std::uint64_t zigZag = 0;
    for (int j = 0; j < 8; ++j) {
        zigZag |= kZigZagBits.bits[j][(mask >> (8 * j)) & 0xFF];
    }
    return zigZag;
}

} // namespace

namespace {

// Stores the 32-bit word at out, most significant byte first.
inline void storeWord(std::uint8_t* out, std::uint32_t word) {
    const std::uint32_t bigEndian =
        std::endian::native == std::endian::little ? __builtin_bswap32(word) : word;
    std::memcpy(out, &bigEndian, 4);
}

// Appends `length` (1..26) bits to the writer's pending bits and writes the
// complete 32-bit word, if any. With Stuff, 0xFF bytes get their stuffed
// zero. Whether 32 bits are complete is data, as unpredictable as the
// symbols, so the word is stored every time and kept (out advanced) only
// when it is complete: no branch but the rare one for a word holding a 0xFF
// byte. The caller's room covers the 4 bytes stored ahead.
template <bool Stuff>
inline void emitBits(std::uint8_t*& out, std::uint64_t& accumulator, unsigned& pending,
                     std::uint32_t bits, unsigned length) {
    // pending < 32 before and length <= 26, so at most 57 bits are pending
    // now: none is lost, and pending is never 0, so both shifts stay below 64.
    accumulator = (accumulator << length) | bits;
    pending += length;
    const auto word = static_cast<std::uint32_t>((accumulator << (64 - pending)) >> 32);
    const unsigned complete = pending >> 5; // 1 when 32 bits are pending
    if constexpr (Stuff) {
        const std::uint32_t inverted = ~word;
        const bool hasFF = ((inverted - 0x01010101u) & ~inverted & 0x80808080u) != 0;
        if (hasFF && complete != 0) [[unlikely]] {
            out = putWord(out, word);
            pending -= 32;
            return;
        }
    }
    storeWord(out, word);
    out += complete << 2;
    pending -= complete << 5;
}

template <bool Stuff>
bool encodeBlock(JPEGBitWriter& writer, const std::int16_t* coefficients, std::int16_t& predictor,
                 const JPEGCodeTable& codes) {
    const auto diff = static_cast<std::int16_t>(coefficients[0] - predictor);
    predictor = coefficients[0];
    if (diff < -kJPEGMaxDCDifference || diff > kJPEGMaxDCDifference) {
        return false;
    }

    std::uint8_t* out = writer.position;
    std::uint64_t accumulator = writer.accumulator;
    unsigned pending = writer.pendingBits;
    // Every emission is at most 26 bits (16 code + 10 extra).
    auto emit = [&](std::uint32_t bits, unsigned length) {
        emitBits<Stuff>(out, accumulator, pending, bits, length);
    };

    {
        const int value = diff;
        const unsigned magnitude = static_cast<unsigned>(value < 0 ? -value : value);
        const unsigned size = bitSize(magnitude);
        // Negative values are sent as value - 1 in `size` bits (T.81 F.1.2.1).
        const auto extra =
            static_cast<std::uint32_t>(value < 0 ? value - 1 : value) & ((1u << size) - 1);
        const std::uint32_t entry = codes.entries[size + 1];
        emit((entry & 0x03FFFFFFu) | extra, entry >> 27);
    }

    std::uint64_t remaining = nonZeroZigZagMask(coefficients) & ~std::uint64_t{1};
    unsigned last = 0;
    while (remaining != 0) {
        const auto k = static_cast<unsigned>(std::countr_zero(remaining));
        remaining &= remaining - 1;
        unsigned run = k - last - 1;
        last = k;
        while (run > 15) {
            const std::uint32_t zrl = codes.entries[15];
            emit(zrl & 0x03FFFFFFu, zrl >> 27);
            run -= 16;
        }
        const int value = std::clamp<int>(coefficients[kJPEGZigZagToNatural[k]],
                                          -kJPEGMaxACMagnitude, kJPEGMaxACMagnitude);
        const unsigned valueBits = kValueBits.entries[value + kJPEGMaxACMagnitude];
        const std::uint32_t entry = codes.entries[16 * (valueBits >> 10) + run];
        emit((entry & 0x03FFFFFFu) | (valueBits & 0x3FFu), entry >> 27);
    }
    if (last != 63) {
        const std::uint32_t eob = codes.entries[0];
        emit(eob & 0x03FFFFFFu, eob >> 27);
    }

    writer.position = out;
    writer.accumulator = accumulator;
    writer.pendingBits = pending;
    return true;
}

template <bool Stuff>
void flushBits(JPEGBitWriter& writer) {
    unsigned pending = writer.pendingBits;
    std::uint64_t accumulator = writer.accumulator;
    const unsigned pad = (8 - pending % 8) % 8;
    accumulator = (accumulator << pad) | ((std::uint64_t{1} << pad) - 1);
    pending += pad;
    std::uint8_t* out = writer.position;
    while (pending >= 8) {
        pending -= 8;
        const auto byte = static_cast<std::uint8_t>(accumulator >> pending);
        *out++ = byte;
        if (Stuff && byte == 0xFF) {
            *out++ = 0x00;
        }
    }
    writer.position = out;
    writer.accumulator = 0;
    writer.pendingBits = 0;
}

} // namespace

bool encodeJPEGBlock(JPEGBitWriter& writer, const std::int16_t* coefficients,
                     std::int16_t& predictor, const JPEGCodeTable& codes) {
    return encodeBlock<true>(writer, coefficients, predictor, codes);
}

void flushJPEGBits(JPEGBitWriter& writer) {
    flushBits<true>(writer);
}

bool encodeJPEGBlockUnstuffed(JPEGBitWriter& writer, const std::int16_t* coefficients,
                              std::int16_t& predictor, const JPEGCodeTable& codes) {
    return encodeBlock<false>(writer, coefficients, predictor, codes);
}

void flushJPEGBitsUnstuffed(JPEGBitWriter& writer) {
    flushBits<false>(writer);
}

void appendJPEGBits(JPEGBitWriter& writer, const std::uint8_t* source, std::uint64_t firstBit,
                    std::uint64_t count) {
    std::uint8_t* out = writer.position;
    std::uint64_t accumulator = writer.accumulator;
    unsigned pending = writer.pendingBits;
    while (count > 0) {
        // 24 bits at a time: after a shift of up to 7 the 32-bit window
        // still holds 25 of them.
        const auto length = static_cast<unsigned>(std::min<std::uint64_t>(count, 24));
        const std::uint8_t* at = source + (firstBit >> 3);
        const std::uint32_t window = (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) |
                                     (std::uint32_t{at[2]} << 8) | std::uint32_t{at[3]};
        const std::uint32_t bits = (window << (firstBit & 7)) >> (32 - length);
        emitBits<false>(out, accumulator, pending, bits, length);
        firstBit += length;
        count -= length;
    }
    writer.position = out;
    writer.accumulator = accumulator;
    writer.pendingBits = pending;
}

std::size_t stuffJPEGBytes(const std::uint8_t* in, std::size_t count, std::uint8_t* out,
                           std::size_t room) {
    std::size_t written = 0;
    while (count > 0) {
        const void* ff = std::memchr(in, 0xFF, count);
        const std::size_t run =
            ff == nullptr ? count
                          : static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - in) + 1;
        const std::size_t needed = run + (ff == nullptr ? 0 : 1);
        if (room - written < needed) {
            return kJPEGStuffingOverflow;
        }
        std::memcpy(out + written, in, run);
        written += run;
        if (ff != nullptr) {
            out[written++] = 0x00;
        }
        in += run;
        count -= run;
    }
    return written;
}

// --- plain reference ------------------------------------------------------

namespace {

// T.81 Annex C: Figure C.1 (HUFFSIZE), C.2 (HUFFCODE) and C.3 (ordering by
// symbol) in one pass.
void buildReferenceCodes(const std::uint8_t* table, std::uint16_t* codes, std::uint8_t* lengths) {
    std::uint8_t sizes[257] = {};
    int count = 0;
    for (int length = 1; length <= 16; ++length) {
        for (int i = 0; i < table[length - 1] && count < 256; ++i) {
            sizes[count++] = static_cast<std::uint8_t>(length);
        }
    }
    unsigned code = 0;
    int size = count > 0 ? sizes[0] : 0;
    for (int k = 0; k < count;) {
        while (k < count && sizes[k] == size) {
            const std::uint8_t symbol = table[16 + k];
            codes[symbol] = static_cast<std::uint16_t>(code);
            lengths[symbol] = static_cast<std::uint8_t>(size);
            ++code;
            ++k;
        }
        code <<= 1;
        ++size;
    }
}

int referenceSize(int value) {
    int magnitude = value < 0 ? -value : value;
    int size = 0;
    while (magnitude != 0) {
        ++size;
        magnitude >>= 1;
    }
    return size;
}

} // namespace

JPEGReferenceBlockEncoder::JPEGReferenceBlockEncoder(const std::uint8_t* dcTable,
                                                     const std::uint8_t* acTable) {
    buildReferenceCodes(dcTable, m_dcCode, m_dcLength);
    buildReferenceCodes(acTable, m_acCode, m_acLength);
}

void JPEGReferenceBlockEncoder::putBits(std::uint32_t value, int length) {
    for (int i = length - 1; i >= 0; --i) {
        m_partial = (m_partial << 1) | ((value >> i) & 1u);
        if (++m_partialBits == 8) {
            m_bytes.push_back(static_cast<std::uint8_t>(m_partial));
            if (m_partial == 0xFF) {
                m_bytes.push_back(0x00);
            }
            m_partial = 0;
            m_partialBits = 0;
        }
    }
}

void JPEGReferenceBlockEncoder::putSymbol(const std::uint16_t* codes, const std::uint8_t* lengths,
                                          int symbol) {
    putBits(codes[symbol], lengths[symbol]);
}

bool JPEGReferenceBlockEncoder::encodeBlock(const std::int16_t* coefficients,
                                            std::int16_t& predictor) {
    const int diff = static_cast<std::int16_t>(coefficients[0] - predictor);
    predictor = coefficients[0];
    if (diff < -2046 || diff > 2046) {
        return false;
    }
    int size = referenceSize(diff);
    putSymbol(m_dcCode, m_dcLength, size);
    if (size > 0) {
        putBits(static_cast<std::uint32_t>(diff < 0 ? diff - 1 : diff) & ((1u << size) - 1), size);
    }
    int run = 0;
    for (int k = 1; k < 64; ++k) {
        int value = coefficients[kJPEGZigZagToNatural[k]];
        if (value == 0) {
            ++run;
            continue;
        }
        value = value > 1023 ? 1023 : (value < -1023 ? -1023 : value);
        while (run > 15) {
            putSymbol(m_acCode, m_acLength, 0xF0);
            run -= 16;
        }
        size = referenceSize(value);
        putSymbol(m_acCode, m_acLength, (run << 4) | size);
        putBits(static_cast<std::uint32_t>(value < 0 ? value - 1 : value) & ((1u << size) - 1),
                size);
        run = 0;
    }
    if (coefficients[kJPEGZigZagToNatural[63]] == 0) {
        putSymbol(m_acCode, m_acLength, 0x00);
    }
    return true;
}

void JPEGReferenceBlockEncoder::flush() {
    if (m_partialBits > 0) {
        putBits((1u << (8 - m_partialBits)) - 1, 8 - m_partialBits);
    }
}

} // namespace mx
