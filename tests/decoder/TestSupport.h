// Helpers shared by the decoding-kernel tests: a deterministic random source,
// the iteration scale for sanitizer builds, and a JPEG bit writer.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "support/CountingAllocator.h"

namespace coretest {

// Allocations made through operator new in this test binary so far (the
// binary links halden_counting_new, which replaces the global operator new).
using haldentest::allocationCount;

// Randomised tests run count / divisor iterations. Sanitizer builds are 10 to
// 50 times slower, so they run a twentieth; HALDEN_TEST_SCALE (a further
// divisor) can cut them further.
inline int scaled(int count) {
    int divisor = 1;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    divisor = 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer) ||             \
    __has_feature(thread_sanitizer)
    divisor = 20;
#endif
#endif
    if (const char* env = std::getenv("HALDEN_TEST_SCALE")) {
        const int value = std::atoi(env);
        if (value > 0)
            divisor *= value;
    }
    return count / divisor > 0 ? count / divisor : 1;
}

// Writes bits most significant first, stuffing a 0x00 after every 0xFF
// byte, and pads the last byte with 1 bits as a JPEG encoder does.
class BitWriter {
public:
    void put(std::uint32_t code, int length) {
        for (int i = length - 1; i >= 0; --i) {
            m_byte = static_cast<std::uint8_t>((m_byte << 1) | ((code >> i) & 1u));
            if (++m_bits == 8)
                flushByte();
        }
    }
    // Raw bytes with no stuffing (markers, hostile data). Pads first.
    void raw(std::initializer_list<std::uint8_t> bytes) {
        pad();
        m_out.insert(m_out.end(), bytes.begin(), bytes.end());
    }
    void pad() {
        while (m_bits != 0)
            put(1, 1);
    }
    std::vector<std::uint8_t> finish() {
        pad();
        return m_out;
    }

private:
    void flushByte() {
        m_out.push_back(m_byte);
        if (m_byte == 0xFF)
            m_out.push_back(0x00);
        m_byte = 0;
        m_bits = 0;
    }
    std::vector<std::uint8_t> m_out;
    std::uint8_t m_byte = 0;
    int m_bits = 0;
};

// Canonical codes of a DHT table (T.81 Annex C, written out independently of
// the decoder): code[symbolIndex], length[symbolIndex].
struct CanonicalCodes {
    std::vector<std::uint32_t> code;
    std::vector<int> length;
    std::vector<int> symbol;
};

inline CanonicalCodes canonicalCodes(const std::vector<std::uint8_t>& table) {
    CanonicalCodes codes;
    std::uint32_t next = 0;
    std::size_t index = 16;
    for (int l = 1; l <= 16; ++l) {
        for (int i = 0; i < table[static_cast<std::size_t>(l - 1)]; ++i) {
            codes.code.push_back(next++);
            codes.length.push_back(l);
            codes.symbol.push_back(table[index++]);
        }
        next <<= 1;
    }
    return codes;
}

// The typical tables of T.81 Annex K (K.3 DC luminance, K.5 AC luminance).
inline std::vector<std::uint8_t> annexK3() {
    return {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
}

inline std::vector<std::uint8_t> annexK5() {
    return {0,    2,    1,    3,    3,    2,    4,    3,    5,    5,    4,    4,    0,    0,
            1,    0x7d, 0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06,
            0x13, 0x51, 0x61, 0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42,
            0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16,
            0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
            0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55,
            0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73,
            0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
            0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5,
            0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
            0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6,
            0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea,
            0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
}

} // namespace coretest
