// SSSE3 forms of the tile writers, and an AVX2 form of the Y22U11V11 one
// that writes the two pixel rows sharing a chroma row in one pass, with the
// same operations on both 128-bit halves (so the same bytes as the SSSE3
// form). They are compiled for SSSE3 or AVX2 through the target attribute
// only, so the rest of the library keeps the baseline instruction set; the
// dispatcher calls them only when the processor has it.
#include <mxpeg/TileColour.h>

#include <cstring>

#include <mxpeg/CpuFeatures.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define MXPEG_TILE_SSSE3 1
#endif

namespace mx {

#if MXPEG_TILE_SSSE3

namespace {

constexpr int kBlockSize = 64;

// pshufb masks that interleave 16 R, 16 G and 16 B bytes into 48 bytes of
// R, G, B pixels: output byte j of vector k (j = 0..15) is pixel (16k + j) / 3,
// channel (16k + j) % 3; 0x80 writes a zero, to be filled by another channel.
struct InterleaveMasks {
    alignas(16) unsigned char bytes[3][3][16]; // [output vector][channel][byte]
};

constexpr InterleaveMasks makeInterleaveMasks() {
    InterleaveMasks m{};
    for (int k = 0; k < 3; ++k)
        for (int ch = 0; ch < 3; ++ch)
            for (int i = 0; i < 16; ++i) {
                const int j = 16 * k + i;
                m.bytes[k][ch][i] = static_cast<unsigned char>(j % 3 == ch ? j / 3 : 0x80);
            }
    return m;
}

constexpr InterleaveMasks kMasks = makeInterleaveMasks();

// The chroma offsets of one row of 8 chroma samples, each repeated for its
// two horizontally adjacent pixels: lo covers pixels 0..7, hi pixels 8..15.
struct Offsets {
    __m128i rLo, rHi, gLo, gHi, bLo, bHi;
};

// (1024 Y + c) >> 10 = Y + (c >> 10) for every integer c, and the factors
// split into a multiple of 1024 and a small rest so that the products fit
// 16 bits: 1167 V >> 10 = V + (143 V >> 10) and 2081 U >> 10 =
// 2 U + (33 U >> 10), with |143 V| <= 18304 and |33 U| <= 4224. G needs
// -403 U - 595 V, up to 127744 in magnitude: 32-bit sums of pairs (pmaddwd).
__attribute__((target("ssse3"))) inline Offsets chromaOffsets(const std::int16_t* cb,
                                                              const std::int16_t* cr) {
    const __m128i bias = _mm_set1_epi16(128);
    const __m128i u = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cb)), bias);
    const __m128i v = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cr)), bias);
    const __m128i r = _mm_add_epi16(v, _mm_srai_epi16(_mm_mullo_epi16(v, _mm_set1_epi16(143)), 10));
    const __m128i b = _mm_add_epi16(_mm_add_epi16(u, u),
                                    _mm_srai_epi16(_mm_mullo_epi16(u, _mm_set1_epi16(33)), 10));
    const __m128i factors = _mm_set_epi16(-595, -403, -595, -403, -595, -403, -595, -403);
    const __m128i gLo32 = _mm_srai_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(u, v), factors), 10);
    const __m128i gHi32 = _mm_srai_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(u, v), factors), 10);
    const __m128i g = _mm_packs_epi32(gLo32, gHi32);
    return {_mm_unpacklo_epi16(r, r), _mm_unpackhi_epi16(r, r), _mm_unpacklo_epi16(g, g),
            _mm_unpackhi_epi16(g, g), _mm_unpacklo_epi16(b, b), _mm_unpackhi_epi16(b, b)};
}

__attribute__((target("ssse3"))) inline __m128i shuffle(__m128i v, int k, int ch) {
    return _mm_shuffle_epi8(v,
                            _mm_load_si128(reinterpret_cast<const __m128i*>(kMasks.bytes[k][ch])));
}

// One pixel row of 16 pixels: luma from two rows of 8, chroma offsets o.
// Y + offset lies in -261..513, inside 16 bits; packus saturates to 0..255.
__attribute__((target("ssse3"))) inline void putRow(unsigned char* out, const std::int16_t* left,
                                                    const std::int16_t* right, const Offsets& o) {
    const __m128i yLo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(left));
    const __m128i yHi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(right));
    const __m128i r = _mm_packus_epi16(_mm_add_epi16(yLo, o.rLo), _mm_add_epi16(yHi, o.rHi));
    const __m128i g = _mm_packus_epi16(_mm_add_epi16(yLo, o.gLo), _mm_add_epi16(yHi, o.gHi));
    const __m128i b = _mm_packus_epi16(_mm_add_epi16(yLo, o.bLo), _mm_add_epi16(yHi, o.bHi));
    for (int k = 0; k < 3; ++k) {
        const __m128i rgb =
            _mm_or_si128(_mm_or_si128(shuffle(r, k, 0), shuffle(g, k, 1)), shuffle(b, k, 2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * k), rgb);
    }
}

__attribute__((target("ssse3"))) inline void
putHalfY21(const std::int16_t* mcu, unsigned char* pixels, std::ptrdiff_t rowAdvance) {
    for (int y = 0; y < 8; ++y) {
        const Offsets o = chromaOffsets(mcu + 2 * kBlockSize + 8 * y, mcu + 3 * kBlockSize + 8 * y);
        putRow(pixels + y * rowAdvance, mcu + 8 * y, mcu + kBlockSize + 8 * y, o);
    }
}

#define MX_TARGET_AVX2 __attribute__((target("avx2")))

MX_TARGET_AVX2 inline __m256i both(__m128i v) {
    return _mm256_broadcastsi128_si256(v);
}

MX_TARGET_AVX2 inline __m256i shuffle2(__m256i v, int k, int ch) {
    return _mm256_shuffle_epi8(
        v, both(_mm_load_si128(reinterpret_cast<const __m128i*>(kMasks.bytes[k][ch]))));
}

// Pixel rows y (low half) and y + 1 (high half): luma from the left and the
// right block, two rows of 8 each, which lie next to each other in a block.
MX_TARGET_AVX2 inline void putRowPair(unsigned char* out, std::ptrdiff_t rowAdvance,
                                      const std::int16_t* left, const std::int16_t* right,
                                      const Offsets& o) {
    const __m256i yLo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(left));
    const __m256i yHi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(right));
    const __m256i r =
        _mm256_packus_epi16(_mm256_add_epi16(yLo, both(o.rLo)), _mm256_add_epi16(yHi, both(o.rHi)));
    const __m256i g =
        _mm256_packus_epi16(_mm256_add_epi16(yLo, both(o.gLo)), _mm256_add_epi16(yHi, both(o.gHi)));
    const __m256i b =
        _mm256_packus_epi16(_mm256_add_epi16(yLo, both(o.bLo)), _mm256_add_epi16(yHi, both(o.bHi)));
    for (int k = 0; k < 3; ++k) {
        const __m256i rgb = _mm256_or_si256(_mm256_or_si256(shuffle2(r, k, 0), shuffle2(g, k, 1)),
                                            shuffle2(b, k, 2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * k), _mm256_castsi256_si128(rgb));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + rowAdvance + 16 * k),
                         _mm256_extracti128_si256(rgb, 1));
    }
}

} // namespace

bool tileColourHasSsse3() {
    return (cpuFeaturesDetected() & kCpuSsse3) != 0;
}

bool tileColourHasAvx2() {
    return (cpuFeaturesDetected() & kCpuAvx2) != 0;
}

MX_TARGET_AVX2 void writeTileY22U11V11Avx2(const std::int16_t* blocks, unsigned char* pixels,
                                           std::ptrdiff_t rowAdvance) {
    for (int cy = 0; cy < 8; ++cy) {
        const Offsets o =
            chromaOffsets(blocks + 4 * kBlockSize + 8 * cy, blocks + 5 * kBlockSize + 8 * cy);
        const int y = 2 * cy;
        const std::int16_t* left = blocks + (y >= 8 ? 2 : 0) * kBlockSize + 8 * (y & 7);
        putRowPair(pixels + y * rowAdvance, rowAdvance, left, left + kBlockSize, o);
    }
}

__attribute__((target("ssse3"))) void writeTileY22U11V11Ssse3(const std::int16_t* blocks,
                                                              unsigned char* pixels,
                                                              std::ptrdiff_t rowAdvance) {
    for (int cy = 0; cy < 8; ++cy) {
        const Offsets o =
            chromaOffsets(blocks + 4 * kBlockSize + 8 * cy, blocks + 5 * kBlockSize + 8 * cy);
        for (int half = 0; half < 2; ++half) {
            const int y = 2 * cy + half;
            const std::int16_t* left = blocks + (y >= 8 ? 2 : 0) * kBlockSize + 8 * (y & 7);
            putRow(pixels + y * rowAdvance, left, left + kBlockSize, o);
        }
    }
}

__attribute__((target("ssse3"))) void writeTileY21U11V11Ssse3(const std::int16_t* upper,
                                                              const std::int16_t* lower,
                                                              unsigned char* pixels,
                                                              std::ptrdiff_t rowAdvance) {
    putHalfY21(upper, pixels, rowAdvance);
    if (lower != nullptr) {
        putHalfY21(lower, pixels + 8 * rowAdvance, rowAdvance);
        return;
    }
    for (int y = 8; y < 16; ++y)
        std::memset(pixels + y * rowAdvance, 0, 48);
}

#else

bool tileColourHasSsse3() {
    return false;
}

bool tileColourHasAvx2() {
    return false;
}

void writeTileY22U11V11Avx2(const std::int16_t* blocks, unsigned char* pixels,
                            std::ptrdiff_t rowAdvance) {
    writeTileY22U11V11Portable(blocks, pixels, rowAdvance);
}

// Never called where the processor lacks SSSE3; the portable forms stand in.
void writeTileY22U11V11Ssse3(const std::int16_t* blocks, unsigned char* pixels,
                             std::ptrdiff_t rowAdvance) {
    writeTileY22U11V11Portable(blocks, pixels, rowAdvance);
}

void writeTileY21U11V11Ssse3(const std::int16_t* upper, const std::int16_t* lower,
                             unsigned char* pixels, std::ptrdiff_t rowAdvance) {
    writeTileY21U11V11Portable(upper, lower, pixels, rowAdvance);
}

#endif

} // namespace mx
