// Arithmetic on one 8x8 block of 64 signed 16-bit values in natural
// (row-major) order: dequantisation, the Chen-Wang integer inverse DCT, the
// level shift to 8-bit samples and the single-precision forward DCT.
//
// Every function works in place on the caller's block, allocates nothing and
// touches no state but the read-only clip table, so blocks may be transformed
// on several threads at once.
#pragma once

#include <array>
#include <cstdint>

namespace mx {

// Saturation table of the inverse DCT: entry i + kClipTableOffset holds i
// saturated to -256..255, for i in -512..511. The 1024 entries are the
// output range -256..255 with a margin of 256 on either side, as in the
// MPEG-2 reference decoder; coefficients of real 8-bit pictures never leave
// it. Column-pass results beyond it arise only from coefficients wrapped by
// dequantisation and are saturated by comparison instead. The table is built
// at compile time, so it is never written at run time and needs no guard.
inline constexpr int kClipTableOffset = 512;
inline constexpr int kClipTableSize = 1024;

namespace detail {
constexpr std::array<std::int16_t, kClipTableSize> makeClipTable() {
    std::array<std::int16_t, kClipTableSize> table{};
    for (int i = -kClipTableOffset; i < kClipTableSize - kClipTableOffset; ++i)
        table[static_cast<std::size_t>(i + kClipTableOffset)] =
            static_cast<std::int16_t>(i < -256 ? -256 : (i > 255 ? 255 : i));
    return table;
}
} // namespace detail

inline constexpr std::array<std::int16_t, kClipTableSize> kIdctClipTable = detail::makeClipTable();

// block[j] = block[j] * table[j], truncated to 16 bits (two's complement wrap).
void dequantize(std::int16_t* block, const std::uint16_t* table);

// Chen-Wang integer IDCT (the MPEG-2 reference decoder's algorithm: 11-bit
// fixed-point constants, row pass then column pass, saturating clip), bit for
// bit. Results are in -256..255. This is the fast form: a shortcut for
// blocks that carry only a DC value, and both passes on all eight lines at
// once in vector registers, with AVX2 when the kernels may use it (chosen
// once, at the first call, from cpuFeatures(): MXPEG_CPU_MASK narrows it),
// else SSE2, else inverseDctScalar.
void inverseDct(std::int16_t* block);

// The form inverseDct runs: "avx2", "sse2" or "plain".
const char* inverseDctForm();

// The forms behind inverseDct, each bit for bit the same, for tests and
// benchmarks. The portable one: the DC-only shortcut, the row pass line by
// line, the column pass on all columns in one loop the compiler vectorises.
void inverseDctScalar(std::int16_t* block);
// SSE2 and AVX2 (BlockTransformsX86.cpp); where the processor lacks a form
// the next smaller one runs, and off x86 they are the plain form. The
// Samples forms include the level shift.
void inverseDctSse2(std::int16_t* block);
void inverseDctAvx2(std::int16_t* block);
void inverseDctSamplesSse2(std::int16_t* block);
void inverseDctSamplesAvx2(std::int16_t* block);
// Whether the processor has AVX2 (whatever MXPEG_CPU_MASK says).
bool inverseDctAvx2Available();

// The same transform written step by step, line by line, with the per-line
// zero shortcuts and the clip table: the reference that inverseDct is tested
// against. Intermediate arithmetic is 32-bit two's complement (wrapping),
// which only matters for coefficients far outside the range of 8-bit JPEG.
void inverseDctReference(std::int16_t* block);

// inverseDct followed by levelShift, in one pass where SSE2 is there: the
// saturation to -256..255 followed by the level shift equals a saturation to
// -128..127 plus 128.
void inverseDctSamples(std::int16_t* block);

// inverseDctSamples of `count` blocks that follow each other in memory (64
// values each): with AVX2 two blocks per vector pass. The same results as
// one block at a time, bit for bit.
void inverseDctSamplesBlocks(std::int16_t* blocks, int count);
// Its AVX2 form (the SSE2 one where the processor lacks AVX2).
void inverseDctSamplesBlocksAvx2(std::int16_t* blocks, int count);

// v -> min(max(v, -128), 127) + 128: IDCT output to 8-bit samples 0..255.
void levelShift(std::int16_t* block);

// Separable single-precision DCT of ITU-T T.81 A.3.3 (rows, then columns);
// each result is truncated toward zero and then to 16 bits.
void forwardDct(std::int16_t* block);

} // namespace mx
