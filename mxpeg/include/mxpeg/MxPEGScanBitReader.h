// Reader of the entropy-coded scan data of one frame: bits most significant
// first, the stuffed 0x00 after each 0xFF data byte removed, and a marker
// (0xFF followed by anything but 0x00) or the end of the scan ending the bits.
//
// It never reads a byte outside the scan length it was started with. Bits are
// gathered 64 at a time: a fast refill loads eight bytes at once while at
// least eight remain and none of them is 0xFF, a careful one takes the other
// bytes one by one. The reader also knows where the next 0xFF byte is (or
// the end of the scan), so that the MCU decoder can refill a word at a time
// without looking at the bytes (refillWord). The first failure is sticky: it empties the reader, so
// every later read fails too and callers may test once per block instead of
// after every call.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "mxpeg/MxPEGHuffmanTable.h"

namespace mx {

// Why the bits of a scan ran out, or why a read failed.
enum class MxPEGScanFailure : std::uint8_t {
    None,               // no failure (yet)
    EndOfScan,          // every byte of the scan has been read; reported silently
    MissingStuffedByte, // the scan ends at a 0xFF byte: "not more scan bytes!"
    MarkerInScan,       // 0xFF followed by a non-zero byte: "unexpected marker encountered!"
    InvalidCodeword,    // the bits lead into no code: " !!! invalid codeword !!!"
};

// Outcome of decoding one block of the scan. The reader reports its own
// failures (invalid codeword, marker, missing stuffed byte) as status
// messages; the texts for these block-level outcomes are the callers'.
enum class MxPEGBlockStatus : std::uint8_t {
    Ok,
    NoDcSymbol,            // no DC code could be decoded
    NoAcSymbol,            // no AC code could be decoded
    ValueUnreadable,       // the bits of a coefficient value are not there
    TooManyAcCoefficients, // a run and size pass the 64th coefficient
    NoBlockPlan,           // no prepared frame, or a position outside the block plan
};

class MxPEGScanBitReader {
public:
    // data (not owned) must hold length bytes and stay valid while the scan
    // is read. A null pointer or a length of 0 gives a scan without bits.
    void start(const std::uint8_t* data, std::uint32_t length) {
        m_next = data;
        m_remaining = data ? length : 0;
        m_fastEnd = nextMarkerByte(m_next, m_remaining);
        m_bits = 0;
        m_count = 0;
        m_loaded = 0;
        m_end = MxPEGScanFailure::None;
        m_failure = MxPEGScanFailure::None;
    }

    // The next bit (0 or 1), or -1 when the scan has no more bits.
    int readBit() {
        if (m_count < 1)
            refill();
        if (m_count < 1)
            return fail(m_end), -1;
        const int bit = static_cast<int>(m_bits >> 63);
        consume(1);
        return bit;
    }

    // The symbol (0..255) of the next code of table, or -1.
    int decodeSymbol(const MxPEGHuffmanTable& table) {
        if (m_count < 16)
            refill();
        const unsigned entry = table.lookup(peek(MxPEGHuffmanTable::kLookaheadBits));
        const unsigned length = entry >> 8;
        if (entry != 0 && length <= m_count) {
            consume(length);
            return static_cast<int>(entry & 0xFFu);
        }
        return decodeSlow(table);
    }

    // RECEIVE and EXTEND of T.81 F.2.2.1 for size 1..15: reads size bits and
    // stores the signed value they code in value. false when the bits are
    // not there. The offset 2^(size - 1) is computed, so every size up to 15
    // is handled (DC differences of 8-bit JPEG need up to 11).
    bool receive(int size, std::int32_t& value) {
        const auto bits = static_cast<unsigned>(size);
        if (m_count < bits)
            refill();
        if (m_count < bits)
            return fail(m_end), false;
        const auto raw = static_cast<std::int32_t>(peek(bits));
        consume(bits);
        // A leading 0 bit marks a negative value: raw + 1 - 2^size.
        value = raw < (std::int32_t{1} << (size - 1)) ? raw + 1 - (std::int32_t{1} << size) : raw;
        return true;
    }

    // Makes sure that at least 32 bits are buffered unless the scan ends
    // first: enough for one code (16) and its value (15) without a refill.
    void prefetch() {
        if (m_count < 32)
            refill();
    }

    // The next kLookaheadBits bits (zeros beyond the buffered ones) and the number of
    // buffered bits, for table lookups done by the caller; skip() consumes
    // n <= buffered() of them.
    unsigned peekLookahead() const { return peek(MxPEGHuffmanTable::kLookaheadBits); }
    unsigned buffered() const { return m_count; }
    void skip(unsigned n) { consume(n); }

    // For the MCU decoder: all 64 buffered bits (beyond buffered() they are
    // either 0 or the bits that follow); a refill that takes whole bytes
    // without a branch on them wherever eight bytes without a 0xFF follow
    // (the careful one, whenever fewer than 32 bits are left, elsewhere).
    // Needs buffered() < 64, as after any skip.
    std::uint64_t window() const { return m_bits; }
    // lookahead is peekLookahead() before the refill; it is set again when
    // the refill could change it (fewer than kLookaheadBits bits buffered:
    // the word only adds bits after the buffered ones).
    void refillWord(unsigned& lookahead) {
        if (m_fastEnd - m_next >= 8 && m_count >= MxPEGHuffmanTable::kLookaheadBits) [[likely]] {
            std::uint64_t word;
            std::memcpy(&word, m_next, 8);
            // The bytes past the ones taken go in too: they are the bits that
            // follow, and the next refill puts the same bits in the same place.
            m_bits |= fromBigEndian(word) >> m_count;
            const unsigned take = (63 - m_count) >> 3;
            m_next += take;
            m_remaining -= take;
            m_loaded += take * 8;
            m_count += take * 8;
        } else {
            if (m_count < 32)
                *this = refilledCarefully(*this);
            lookahead = peekLookahead();
        }
    }
    // The code of table at the reader, with its value bits, read without a
    // lookup table and without recording a failure: false (the reader as it
    // was, apart from bytes buffered) when the code is invalid or its bits,
    // or its value's, are not there.
    struct Symbol;
    // (By value, so that a caller's reader can stay in registers.)
    static Symbol decodedQuietly(MxPEGScanBitReader reader, const MxPEGHuffmanTable& table);

    bool failed() const { return m_failure != MxPEGScanFailure::None; }
    MxPEGScanFailure failure() const { return m_failure; }
    // Bits handed out so far (stuffed bytes do not count).
    std::uint64_t bitsConsumed() const { return m_loaded - m_count; }
    // Records a failure found by the caller (the first one stays).
    void setFailure(MxPEGScanFailure failure) { fail(failure); }

private:
    // The next n (1..16 here, up to 32 allowed) bits without consuming them;
    // bits beyond m_count read as 0.
    std::uint32_t peek(unsigned n) const { return static_cast<std::uint32_t>(m_bits >> (64 - n)); }
    void consume(unsigned n) {
        m_bits <<= n;
        m_count -= n;
    }
    // Fast path inline: eight bytes at once while at least eight remain and
    // none of them is 0xFF; refillCarefully otherwise.
    void refill() {
        if (m_remaining >= 8 && m_count <= 56) {
            std::uint64_t word;
            std::memcpy(&word, m_next, 8);
            word = fromBigEndian(word);
            // "Has a zero byte" applied to the complement: any 0xFF byte.
            const std::uint64_t inverted = ~word;
            if (((inverted - 0x0101010101010101ull) & ~inverted & 0x8080808080808080ull) == 0) {
                // As many whole bytes as fit: at least one, as m_count <= 56.
                const unsigned take = (64 - m_count) >> 3;
                const unsigned takenBits = take * 8;
                // Keep only the bytes taken; the others are loaded again later.
                const std::uint64_t taken =
                    takenBits == 64 ? word : (word >> (64 - takenBits)) << (64 - takenBits);
                m_bits |= taken >> m_count;
                m_count += takenBits;
                m_loaded += takenBits;
                m_next += take;
                m_remaining -= take;
                return;
            }
        }
        *this = refilledCarefully(*this);
    }
    static std::uint64_t fromBigEndian(std::uint64_t word) {
        if constexpr (std::endian::native == std::endian::little)
            return __builtin_bswap64(word);
        else
            return word;
    }
    int decodeSlow(const MxPEGHuffmanTable& table);
    void fail(MxPEGScanFailure failure) { *this = failed(*this, failure); }

    // The rare paths, out of line, taking the reader by value and returning
    // the new one (see the class comment).
    struct SlowSymbol;
    static MxPEGScanBitReader refilledCarefully(MxPEGScanBitReader reader);
    static SlowSymbol decodedSlowly(MxPEGScanBitReader reader, const MxPEGHuffmanTable& table);
    static MxPEGScanBitReader failed(MxPEGScanBitReader reader, MxPEGScanFailure failure);
    // Their bodies, working on the copy.
    void refillCarefully();
    int decodeSlowInPlace(const MxPEGHuffmanTable& table);
    void failInPlace(MxPEGScanFailure failure);

    // The first 0xFF byte at or after p among the remaining bytes, or their end.
    static const std::uint8_t* nextMarkerByte(const std::uint8_t* p, std::uint32_t remaining) {
        if (remaining == 0)
            return p;
        const void* found = std::memchr(p, 0xFF, remaining);
        return found ? static_cast<const std::uint8_t*>(found) : p + remaining;
    }
    bool decodeQuietlyInPlace(const MxPEGHuffmanTable& table, int& symbol, std::int32_t& value);

    const std::uint8_t* m_next = nullptr; // next scan byte not yet in m_bits (not owned)
    // No 0xFF byte lies in [m_next, m_fastEnd); m_fastEnd is one or the end.
    const std::uint8_t* m_fastEnd = nullptr;
    std::uint32_t m_remaining = 0; // scan bytes from m_next to the end
    // Buffered bits, the next one in bit 63. Invariant: the 64 - m_count low
    // bits are zero, so that peek() past the end reads zeros.
    std::uint64_t m_bits = 0;
    unsigned m_count = 0;       // 0..64
    std::uint64_t m_loaded = 0; // bits ever put into m_bits
    // Set once the bytes are used up: why no more bits follow m_bits.
    MxPEGScanFailure m_end = MxPEGScanFailure::None;
    MxPEGScanFailure m_failure = MxPEGScanFailure::None; // sticky
};

struct MxPEGScanBitReader::Symbol {
    MxPEGScanBitReader reader; // after the code and its value bits
    std::int32_t value = 0;
    int symbol = -1; // -1: not read
};

struct MxPEGScanBitReader::SlowSymbol {
    MxPEGScanBitReader reader;
    int symbol;
};

inline int MxPEGScanBitReader::decodeSlow(const MxPEGHuffmanTable& table) {
    const SlowSymbol result = decodedSlowly(*this, table);
    *this = result.reader;
    return result.symbol;
}

} // namespace mx
