// The x86 forms of the inverse DCT: SSE2 (which every x86-64 processor has)
// and AVX2 (chosen at run time, compiled with the target attribute only, so
// the rest of the library keeps the baseline instruction set). Both are bit
// for bit the plain form of BlockTransforms.cpp.
#include "mxpeg/BlockTransforms.h"

#include <algorithm>
#include <cstdint>

#include <mxpeg/CpuFeatures.h>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace mx {

#if defined(__SSE2__)

namespace {

// Saturation by comparison.
constexpr int saturate(int v) {
    return std::min(std::max(v, -256), 255);
}

// The SSE2 form works on eight lines at once, lane l of register k holding
// value k of line l, so each pass is one transpose and straight-line vector
// code. It has no per-line zero shortcuts: for a line whose AC terms are zero
// the full formula gives the shortcut's value in both passes (the odd part
// and the rounding terms vanish: (2048 b0 + 128) >> 8 = 8 b0 and
// (256 c0 + 8192) >> 14 = (c0 + 32) >> 6).
//
// The factored products are expanded so that pmaddwd, which multiplies
// 16-bit pairs and adds them into 32 bits, computes each of them exactly:
//   W7 (x4 + x5) + (W1 - W7) x4 = W1 x4 + W7 x5
//   W7 (x4 + x5) - (W1 + W7) x5 = W7 x4 - W1 x5
//   W3 (x6 + x7) - (W3 - W5) x6 = W5 x6 + W3 x7
//   W3 (x6 + x7) - (W3 + W5) x7 = W3 x6 - W5 x7
//   W6 (x3 + x2) - (W2 + W6) x2 = W6 x3 - W2 x2
//   W6 (x3 + x2) + (W2 - W6) x3 = W2 x3 + W6 x2
// These are equal modulo 2^32, which is all the 32-bit arithmetic of the
// reference guarantees, so the results are bit for bit the same even for
// coefficients that overflow 32 bits.

inline __m128i pairs(std::int16_t a, std::int16_t b) {
    return _mm_set_epi16(b, a, b, a, b, a, b, a);
}

// 181 * v modulo 2^32 (181 = 128 + 32 + 16 + 4 + 1): SSE2 has no 32-bit
// multiply.
inline __m128i times181(__m128i v) {
    const __m128i a = _mm_add_epi32(_mm_slli_epi32(v, 7), _mm_slli_epi32(v, 5));
    const __m128i b = _mm_add_epi32(_mm_slli_epi32(v, 4), _mm_slli_epi32(v, 2));
    return _mm_add_epi32(_mm_add_epi32(a, b), v);
}

inline void transpose8x8(__m128i* r) {
    const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
    const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
    const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
    const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    r[0] = _mm_unpacklo_epi64(b0, b4);
    r[1] = _mm_unpackhi_epi64(b0, b4);
    r[2] = _mm_unpacklo_epi64(b1, b5);
    r[3] = _mm_unpackhi_epi64(b1, b5);
    r[4] = _mm_unpacklo_epi64(b2, b6);
    r[5] = _mm_unpackhi_epi64(b2, b6);
    r[6] = _mm_unpacklo_epi64(b3, b7);
    r[7] = _mm_unpackhi_epi64(b3, b7);
}

// One pass on four lines (the low or the high half of each register after
// interleaving): dcScale is 2048 (row) or 256 (column), dcRound 128 or 8192,
// oddShift 0 or 3 with oddRound 0 or 4, and the results are shifted right by
// outShift (8 or 14).
template <int DcScale, int DcRound, int OddShift, int OddRound, int OutShift>
inline void passHalf(__m128i p04, __m128i p17, __m128i p53, __m128i p26, __m128i* out) {
    const __m128i dcRound = _mm_set1_epi32(DcRound);
    const __m128i oddRound = _mm_set1_epi32(OddRound);
    const __m128i x8a = _mm_add_epi32(_mm_madd_epi16(p04, pairs(DcScale, DcScale)), dcRound);
    const __m128i x0a = _mm_add_epi32(_mm_madd_epi16(p04, pairs(DcScale, -DcScale)), dcRound);
    const __m128i x4a =
        _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(p17, pairs(2841, 565)), oddRound), OddShift);
    const __m128i x5a =
        _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(p17, pairs(565, -2841)), oddRound), OddShift);
    const __m128i x6a =
        _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(p53, pairs(1609, 2408)), oddRound), OddShift);
    const __m128i x7a =
        _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(p53, pairs(2408, -1609)), oddRound), OddShift);
    const __m128i x3a =
        _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(p26, pairs(2676, 1108)), oddRound), OddShift);
    const __m128i x2a =
        _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(p26, pairs(1108, -2676)), oddRound), OddShift);

    const __m128i x1 = _mm_add_epi32(x4a, x6a);
    const __m128i x4 = _mm_sub_epi32(x4a, x6a);
    const __m128i x6 = _mm_add_epi32(x5a, x7a);
    const __m128i x5 = _mm_sub_epi32(x5a, x7a);

    const __m128i x7 = _mm_add_epi32(x8a, x3a);
    const __m128i x8 = _mm_sub_epi32(x8a, x3a);
    const __m128i x3 = _mm_add_epi32(x0a, x2a);
    const __m128i x0 = _mm_sub_epi32(x0a, x2a);
    const __m128i r128 = _mm_set1_epi32(128);
    const __m128i x2 = _mm_srai_epi32(_mm_add_epi32(times181(_mm_add_epi32(x4, x5)), r128), 8);
    const __m128i x4b = _mm_srai_epi32(_mm_add_epi32(times181(_mm_sub_epi32(x4, x5)), r128), 8);

    out[0] = _mm_srai_epi32(_mm_add_epi32(x7, x1), OutShift);
    out[1] = _mm_srai_epi32(_mm_add_epi32(x3, x2), OutShift);
    out[2] = _mm_srai_epi32(_mm_add_epi32(x0, x4b), OutShift);
    out[3] = _mm_srai_epi32(_mm_add_epi32(x8, x6), OutShift);
    out[4] = _mm_srai_epi32(_mm_sub_epi32(x8, x6), OutShift);
    out[5] = _mm_srai_epi32(_mm_sub_epi32(x0, x4b), OutShift);
    out[6] = _mm_srai_epi32(_mm_sub_epi32(x3, x2), OutShift);
    out[7] = _mm_srai_epi32(_mm_sub_epi32(x7, x1), OutShift);
}

// 32-bit lanes to 16 bits by truncation (packs alone would saturate).
inline __m128i truncatingPack(__m128i low, __m128i high) {
    return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(low, 16), 16),
                           _mm_srai_epi32(_mm_slli_epi32(high, 16), 16));
}

// v[k] holds value k of eight lines; the results replace them.
// Row: the row pass (results truncated to 16 bits). Otherwise the column
// pass, saturated to -256..255, or with Samples to -128..127 plus 128.
template <bool Row, bool Samples = false>
inline void pass(__m128i* v) {
    constexpr int kDcScale = Row ? 2048 : 256;
    constexpr int kDcRound = Row ? 128 : 8192;
    constexpr int kOddShift = Row ? 0 : 3;
    constexpr int kOddRound = Row ? 0 : 4;
    constexpr int kOutShift = Row ? 8 : 14;
    __m128i low[8], high[8];
    passHalf<kDcScale, kDcRound, kOddShift, kOddRound, kOutShift>(
        _mm_unpacklo_epi16(v[0], v[4]), _mm_unpacklo_epi16(v[1], v[7]),
        _mm_unpacklo_epi16(v[5], v[3]), _mm_unpacklo_epi16(v[2], v[6]), low);
    passHalf<kDcScale, kDcRound, kOddShift, kOddRound, kOutShift>(
        _mm_unpackhi_epi16(v[0], v[4]), _mm_unpackhi_epi16(v[1], v[7]),
        _mm_unpackhi_epi16(v[5], v[3]), _mm_unpackhi_epi16(v[2], v[6]), high);
    if constexpr (Row) {
        for (int k = 0; k < 8; ++k)
            v[k] = truncatingPack(low[k], high[k]);
    } else {
        // Saturating to 16 bits first does not change the saturation to
        // -256..255 that follows.
        const __m128i lowest = _mm_set1_epi16(Samples ? -128 : -256);
        const __m128i highest = _mm_set1_epi16(Samples ? 127 : 255);
        for (int k = 0; k < 8; ++k) {
            v[k] = _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(low[k], high[k]), lowest), highest);
            if constexpr (Samples)
                v[k] = _mm_add_epi16(v[k], _mm_set1_epi16(128));
        }
    }
}

template <bool Samples>
inline void inverseDctSse2Form(std::int16_t* block) {
    __m128i v[8];
    for (int i = 0; i < 8; ++i)
        v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * i));
    // DC-only shortcut (see inverseDctDcOnly), tested on the loaded rows.
    const __m128i notDc = _mm_set_epi16(-1, -1, -1, -1, -1, -1, -1, 0);
    __m128i ac = _mm_and_si128(v[0], notDc);
    for (int i = 1; i < 8; ++i)
        ac = _mm_or_si128(ac, v[i]);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(ac, _mm_setzero_si128())) == 0xFFFF) {
        const int value = (static_cast<std::int16_t>(block[0] * 8) + 32) >> 6;
        const __m128i dc = _mm_set1_epi16(static_cast<std::int16_t>(
            Samples ? std::min(std::max(value, -128), 127) + 128 : saturate(value)));
        for (int i = 0; i < 8; ++i)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 8 * i), dc);
        return;
    }
    transpose8x8(v); // v[k]: value k of every row
    pass<true>(v);
    transpose8x8(v); // v[k]: row k, lane = column
    pass<false, Samples>(v);
    for (int i = 0; i < 8; ++i)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 8 * i), v[i]);
}

// The same passes with eight 32-bit lanes (AVX2 has a 32-bit multiply, so
// the factored products of the reference are used as they stand), for
// processors that have it; chosen at run time.
#define MX_TARGET_AVX2 __attribute__((target("avx2")))

MX_TARGET_AVX2 inline __m256i times(__m256i v, int constant) {
    return _mm256_mullo_epi32(v, _mm256_set1_epi32(constant));
}

MX_TARGET_AVX2 inline __m256i plus(__m256i a, __m256i b) {
    return _mm256_add_epi32(a, b);
}
MX_TARGET_AVX2 inline __m256i minus(__m256i a, __m256i b) {
    return _mm256_sub_epi32(a, b);
}
MX_TARGET_AVX2 inline __m256i plusConstant(__m256i a, int c) {
    return _mm256_add_epi32(a, _mm256_set1_epi32(c));
}

template <bool Row, bool Samples>
MX_TARGET_AVX2 inline void passAvx2(__m128i* v) {
    constexpr int kDcShift = Row ? 11 : 8;
    constexpr int kDcRound = Row ? 128 : 8192;
    constexpr int kOddRound = Row ? 0 : 4;
    constexpr int kOddShift = Row ? 0 : 3;
    constexpr int kOutShift = Row ? 8 : 14;
    __m256i x1 = _mm256_slli_epi32(_mm256_cvtepi16_epi32(v[4]), kDcShift);
    __m256i x2 = _mm256_cvtepi16_epi32(v[6]);
    __m256i x3 = _mm256_cvtepi16_epi32(v[2]);
    __m256i x4 = _mm256_cvtepi16_epi32(v[1]);
    __m256i x5 = _mm256_cvtepi16_epi32(v[7]);
    __m256i x6 = _mm256_cvtepi16_epi32(v[5]);
    __m256i x7 = _mm256_cvtepi16_epi32(v[3]);
    __m256i x0 = plusConstant(_mm256_slli_epi32(_mm256_cvtepi16_epi32(v[0]), kDcShift), kDcRound);

    __m256i x8 = plusConstant(times(plus(x4, x5), 565), kOddRound);
    x4 = _mm256_srai_epi32(plus(x8, times(x4, 2276)), kOddShift);
    x5 = _mm256_srai_epi32(minus(x8, times(x5, 3406)), kOddShift);
    x8 = plusConstant(times(plus(x6, x7), 2408), kOddRound);
    x6 = _mm256_srai_epi32(minus(x8, times(x6, 799)), kOddShift);
    x7 = _mm256_srai_epi32(minus(x8, times(x7, 4017)), kOddShift);

    x8 = plus(x0, x1);
    x0 = minus(x0, x1);
    x1 = plusConstant(times(plus(x3, x2), 1108), kOddRound);
    x2 = _mm256_srai_epi32(minus(x1, times(x2, 3784)), kOddShift);
    x3 = _mm256_srai_epi32(plus(x1, times(x3, 1568)), kOddShift);
    x1 = plus(x4, x6);
    x4 = minus(x4, x6);
    x6 = plus(x5, x7);
    x5 = minus(x5, x7);

    x7 = plus(x8, x3);
    x8 = minus(x8, x3);
    x3 = plus(x0, x2);
    x0 = minus(x0, x2);
    x2 = _mm256_srai_epi32(plusConstant(times(plus(x4, x5), 181), 128), 8);
    x4 = _mm256_srai_epi32(plusConstant(times(minus(x4, x5), 181), 128), 8);

    const __m256i out[8] = {plus(x7, x1),  plus(x3, x2),  plus(x0, x4),  plus(x8, x6),
                            minus(x8, x6), minus(x0, x4), minus(x3, x2), minus(x7, x1)};
    for (int k = 0; k < 8; ++k) {
        __m256i w = _mm256_srai_epi32(out[k], kOutShift);
        if constexpr (Row) // truncation to 16 bits, which packs alone would saturate
            w = _mm256_srai_epi32(_mm256_slli_epi32(w, 16), 16);
        v[k] = _mm_packs_epi32(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
        if constexpr (!Row) {
            v[k] = _mm_min_epi16(_mm_max_epi16(v[k], _mm_set1_epi16(Samples ? -128 : -256)),
                                 _mm_set1_epi16(Samples ? 127 : 255));
            if constexpr (Samples)
                v[k] = _mm_add_epi16(v[k], _mm_set1_epi16(128));
        }
    }
}

// As inverseDctSse2Form, with the AVX2 passes.
template <bool Samples>
MX_TARGET_AVX2 inline void inverseDctAvx2Body(std::int16_t* block) {
    __m128i v[8];
    for (int i = 0; i < 8; ++i)
        v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * i));
    const __m128i notDc = _mm_set_epi16(-1, -1, -1, -1, -1, -1, -1, 0);
    __m128i ac = _mm_and_si128(v[0], notDc);
    for (int i = 1; i < 8; ++i)
        ac = _mm_or_si128(ac, v[i]);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(ac, _mm_setzero_si128())) == 0xFFFF) {
        const int value = (static_cast<std::int16_t>(block[0] * 8) + 32) >> 6;
        const __m128i dc = _mm_set1_epi16(static_cast<std::int16_t>(
            Samples ? std::min(std::max(value, -128), 127) + 128 : saturate(value)));
        for (int i = 0; i < 8; ++i)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 8 * i), dc);
        return;
    }
    transpose8x8(v);
    passAvx2<true, false>(v);
    transpose8x8(v);
    passAvx2<false, Samples>(v);
    for (int i = 0; i < 8; ++i)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 8 * i), v[i]);
}

template <bool Samples>
MX_TARGET_AVX2 void inverseDctAvx2Form(std::int16_t* block) {
    inverseDctAvx2Body<Samples>(block);
}

// Two blocks per pass: the SSE2 form's passes on 256-bit registers, block a
// in the low and block b in the high 128 bits of each (every operation used
// works within 128-bit lanes), so the results are those of the SSE2 form,
// bit for bit. Blocks with a DC value alone take the single forms' DC
// shortcut, which is cheaper than the full transform.
namespace pair {

MX_TARGET_AVX2 inline __m256i pairs(std::int16_t a, std::int16_t b) {
    return _mm256_set1_epi32(
        static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(a)) |
                         (static_cast<std::uint32_t>(static_cast<std::uint16_t>(b)) << 16)));
}

// 181 * v modulo 2^32, as in the SSE2 form.
MX_TARGET_AVX2 inline __m256i times181(__m256i v) {
    const __m256i a = _mm256_add_epi32(_mm256_slli_epi32(v, 7), _mm256_slli_epi32(v, 5));
    const __m256i b = _mm256_add_epi32(_mm256_slli_epi32(v, 4), _mm256_slli_epi32(v, 2));
    return _mm256_add_epi32(_mm256_add_epi32(a, b), v);
}

MX_TARGET_AVX2 inline void transpose8x8(__m256i* r) {
    const __m256i a0 = _mm256_unpacklo_epi16(r[0], r[1]), a1 = _mm256_unpackhi_epi16(r[0], r[1]);
    const __m256i a2 = _mm256_unpacklo_epi16(r[2], r[3]), a3 = _mm256_unpackhi_epi16(r[2], r[3]);
    const __m256i a4 = _mm256_unpacklo_epi16(r[4], r[5]), a5 = _mm256_unpackhi_epi16(r[4], r[5]);
    const __m256i a6 = _mm256_unpacklo_epi16(r[6], r[7]), a7 = _mm256_unpackhi_epi16(r[6], r[7]);
    const __m256i b0 = _mm256_unpacklo_epi32(a0, a2), b1 = _mm256_unpackhi_epi32(a0, a2);
    const __m256i b2 = _mm256_unpacklo_epi32(a1, a3), b3 = _mm256_unpackhi_epi32(a1, a3);
    const __m256i b4 = _mm256_unpacklo_epi32(a4, a6), b5 = _mm256_unpackhi_epi32(a4, a6);
    const __m256i b6 = _mm256_unpacklo_epi32(a5, a7), b7 = _mm256_unpackhi_epi32(a5, a7);
    r[0] = _mm256_unpacklo_epi64(b0, b4);
    r[1] = _mm256_unpackhi_epi64(b0, b4);
    r[2] = _mm256_unpacklo_epi64(b1, b5);
    r[3] = _mm256_unpackhi_epi64(b1, b5);
    r[4] = _mm256_unpacklo_epi64(b2, b6);
    r[5] = _mm256_unpackhi_epi64(b2, b6);
    r[6] = _mm256_unpacklo_epi64(b3, b7);
    r[7] = _mm256_unpackhi_epi64(b3, b7);
}

// One pass on four lines (the low or the high half of each register after
// interleaving): dcScale is 2048 (row) or 256 (column), dcRound 128 or 8192,
// oddShift 0 or 3 with oddRound 0 or 4, and the results are shifted right by
// outShift (8 or 14).
template <int DcScale, int DcRound, int OddShift, int OddRound, int OutShift>
MX_TARGET_AVX2 inline void passHalf(__m256i p04, __m256i p17, __m256i p53, __m256i p26,
                                    __m256i* out) {
    const __m256i dcRound = _mm256_set1_epi32(DcRound);
    const __m256i oddRound = _mm256_set1_epi32(OddRound);
    const __m256i x8a = _mm256_add_epi32(_mm256_madd_epi16(p04, pairs(DcScale, DcScale)), dcRound);
    const __m256i x0a = _mm256_add_epi32(_mm256_madd_epi16(p04, pairs(DcScale, -DcScale)), dcRound);
    const __m256i x4a = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(p17, pairs(2841, 565)), oddRound), OddShift);
    const __m256i x5a = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(p17, pairs(565, -2841)), oddRound), OddShift);
    const __m256i x6a = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(p53, pairs(1609, 2408)), oddRound), OddShift);
    const __m256i x7a = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(p53, pairs(2408, -1609)), oddRound), OddShift);
    const __m256i x3a = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(p26, pairs(2676, 1108)), oddRound), OddShift);
    const __m256i x2a = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(p26, pairs(1108, -2676)), oddRound), OddShift);

    const __m256i x1 = _mm256_add_epi32(x4a, x6a);
    const __m256i x4 = _mm256_sub_epi32(x4a, x6a);
    const __m256i x6 = _mm256_add_epi32(x5a, x7a);
    const __m256i x5 = _mm256_sub_epi32(x5a, x7a);

    const __m256i x7 = _mm256_add_epi32(x8a, x3a);
    const __m256i x8 = _mm256_sub_epi32(x8a, x3a);
    const __m256i x3 = _mm256_add_epi32(x0a, x2a);
    const __m256i x0 = _mm256_sub_epi32(x0a, x2a);
    const __m256i r128 = _mm256_set1_epi32(128);
    const __m256i x2 =
        _mm256_srai_epi32(_mm256_add_epi32(times181(_mm256_add_epi32(x4, x5)), r128), 8);
    const __m256i x4b =
        _mm256_srai_epi32(_mm256_add_epi32(times181(_mm256_sub_epi32(x4, x5)), r128), 8);

    out[0] = _mm256_srai_epi32(_mm256_add_epi32(x7, x1), OutShift);
    out[1] = _mm256_srai_epi32(_mm256_add_epi32(x3, x2), OutShift);
    out[2] = _mm256_srai_epi32(_mm256_add_epi32(x0, x4b), OutShift);
    out[3] = _mm256_srai_epi32(_mm256_add_epi32(x8, x6), OutShift);
    out[4] = _mm256_srai_epi32(_mm256_sub_epi32(x8, x6), OutShift);
    out[5] = _mm256_srai_epi32(_mm256_sub_epi32(x0, x4b), OutShift);
    out[6] = _mm256_srai_epi32(_mm256_sub_epi32(x3, x2), OutShift);
    out[7] = _mm256_srai_epi32(_mm256_sub_epi32(x7, x1), OutShift);
}

// 32-bit lanes to 16 bits by truncation (packs alone would saturate).
MX_TARGET_AVX2 inline __m256i truncatingPack(__m256i low, __m256i high) {
    return _mm256_packs_epi32(_mm256_srai_epi32(_mm256_slli_epi32(low, 16), 16),
                              _mm256_srai_epi32(_mm256_slli_epi32(high, 16), 16));
}

// v[k] holds value k of eight lines; the results replace them.
// Row: the row pass (results truncated to 16 bits). Otherwise the column
// pass, saturated to -256..255, or with Samples to -128..127 plus 128.
template <bool Row, bool Samples = false>
MX_TARGET_AVX2 inline void pass(__m256i* v) {
    constexpr int kDcScale = Row ? 2048 : 256;
    constexpr int kDcRound = Row ? 128 : 8192;
    constexpr int kOddShift = Row ? 0 : 3;
    constexpr int kOddRound = Row ? 0 : 4;
    constexpr int kOutShift = Row ? 8 : 14;
    __m256i low[8], high[8];
    passHalf<kDcScale, kDcRound, kOddShift, kOddRound, kOutShift>(
        _mm256_unpacklo_epi16(v[0], v[4]), _mm256_unpacklo_epi16(v[1], v[7]),
        _mm256_unpacklo_epi16(v[5], v[3]), _mm256_unpacklo_epi16(v[2], v[6]), low);
    passHalf<kDcScale, kDcRound, kOddShift, kOddRound, kOutShift>(
        _mm256_unpackhi_epi16(v[0], v[4]), _mm256_unpackhi_epi16(v[1], v[7]),
        _mm256_unpackhi_epi16(v[5], v[3]), _mm256_unpackhi_epi16(v[2], v[6]), high);
    if constexpr (Row) {
        for (int k = 0; k < 8; ++k)
            v[k] = truncatingPack(low[k], high[k]);
    } else {
        // Saturating to 16 bits first does not change the saturation to
        // -256..255 that follows.
        const __m256i lowest = _mm256_set1_epi16(Samples ? -128 : -256);
        const __m256i highest = _mm256_set1_epi16(Samples ? 127 : 255);
        for (int k = 0; k < 8; ++k) {
            v[k] = _mm256_min_epi16(_mm256_max_epi16(_mm256_packs_epi32(low[k], high[k]), lowest),
                                    highest);
            if constexpr (Samples)
                v[k] = _mm256_add_epi16(v[k], _mm256_set1_epi16(128));
        }
    }
}

} // namespace pair

MX_TARGET_AVX2 inline bool dcOnly(const std::int16_t* block) {
    const __m256i notDc =
        _mm256_set_epi16(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0);
    const __m256i* rows = reinterpret_cast<const __m256i*>(block);
    __m256i ac = _mm256_and_si256(_mm256_loadu_si256(rows), notDc);
    ac = _mm256_or_si256(ac, _mm256_loadu_si256(rows + 1));
    ac = _mm256_or_si256(ac, _mm256_loadu_si256(rows + 2));
    ac = _mm256_or_si256(ac, _mm256_loadu_si256(rows + 3));
    return _mm256_testz_si256(ac, ac) != 0;
}

// The DC-only shortcut of the single forms, for a block known to be one.
template <bool Samples>
MX_TARGET_AVX2 inline void inverseDctDcOnlyAvx2(std::int16_t* block) {
    const int value = (static_cast<std::int16_t>(block[0] * 8) + 32) >> 6;
    const __m256i dc = _mm256_set1_epi16(static_cast<std::int16_t>(
        Samples ? std::min(std::max(value, -128), 127) + 128 : saturate(value)));
    __m256i* rows = reinterpret_cast<__m256i*>(block);
    for (int i = 0; i < 4; ++i)
        _mm256_storeu_si256(rows + i, dc);
}

// Two blocks that are not DC only.
template <bool Samples>
MX_TARGET_AVX2 void inverseDctPairAvx2(std::int16_t* a, std::int16_t* b) {
    __m256i v[8];
    for (int i = 0; i < 8; ++i)
        v[i] = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 8 * i))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 8 * i)), 1);
    pair::transpose8x8(v);
    pair::pass<true>(v);
    pair::transpose8x8(v);
    pair::pass<false, Samples>(v);
    for (int i = 0; i < 8; ++i) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(a + 8 * i), _mm256_castsi256_si128(v[i]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(b + 8 * i), _mm256_extracti128_si256(v[i], 1));
    }
}

// DC-only blocks take the shortcut wherever they are; the others are paired
// in order, so that one DC-only block does not leave its neighbour to the
// single form. A block left over takes the single AVX2 form, which measured
// faster than the SSE2 one on blocks of camera video.
MX_TARGET_AVX2 void inverseDctSamplesBlocksAvx2Form(std::int16_t* blocks, int count) {
    std::int16_t* waiting = nullptr;
    for (int i = 0; i < count; ++i) {
        std::int16_t* block = blocks + 64 * i;
        if (dcOnly(block)) {
            inverseDctDcOnlyAvx2<true>(block);
        } else if (waiting != nullptr) {
            inverseDctPairAvx2<true>(waiting, block);
            waiting = nullptr;
        } else {
            waiting = block;
        }
    }
    if (waiting != nullptr)
        inverseDctAvx2Body<true>(waiting);
}

} // namespace

bool inverseDctAvx2Available() {
    return (cpuFeaturesDetected() & kCpuAvx2) != 0;
}

void inverseDctSse2(std::int16_t* block) {
    inverseDctSse2Form<false>(block);
}

void inverseDctSamplesSse2(std::int16_t* block) {
    inverseDctSse2Form<true>(block);
}

void inverseDctAvx2(std::int16_t* block) {
    if (inverseDctAvx2Available())
        inverseDctAvx2Form<false>(block);
    else
        inverseDctSse2Form<false>(block);
}

void inverseDctSamplesAvx2(std::int16_t* block) {
    if (inverseDctAvx2Available())
        inverseDctAvx2Form<true>(block);
    else
        inverseDctSse2Form<true>(block);
}

void inverseDctSamplesBlocksAvx2(std::int16_t* blocks, int count) {
    if (inverseDctAvx2Available()) {
        inverseDctSamplesBlocksAvx2Form(blocks, count);
        return;
    }
    for (int i = 0; i < count; ++i)
        inverseDctSamplesSse2(blocks + 64 * i);
}

#else

// Elsewhere the vector forms are the plain one.
bool inverseDctAvx2Available() {
    return false;
}
void inverseDctSse2(std::int16_t* block) {
    inverseDctScalar(block);
}
void inverseDctSamplesSse2(std::int16_t* block) {
    inverseDctScalar(block);
    levelShift(block);
}
void inverseDctAvx2(std::int16_t* block) {
    inverseDctScalar(block);
}
void inverseDctSamplesAvx2(std::int16_t* block) {
    inverseDctSamplesSse2(block);
}
void inverseDctSamplesBlocksAvx2(std::int16_t* blocks, int count) {
    for (int i = 0; i < count; ++i)
        inverseDctSamplesSse2(blocks + 64 * i);
}

#endif

} // namespace mx
