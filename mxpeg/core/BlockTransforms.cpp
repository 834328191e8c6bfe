#include "mxpeg/BlockTransforms.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include <mxpeg/CpuFeatures.h>

namespace mx {

namespace {

// The inverse DCT is defined on 32-bit two's complement integers. Hostile
// coefficients (any 16-bit value after the wrap of dequantisation) overflow
// 32 bits in the products of the odd part, so all arithmetic is done on
// unsigned values, which wrap, and only the right shifts reinterpret the bits
// as signed (C++20 makes that conversion and the arithmetic shift exact).
using u32 = std::uint32_t;
using i32 = std::int32_t;

constexpr u32 wrap(i32 v) {
    return static_cast<u32>(v);
}
constexpr u32 sra(u32 v, int n) {
    return static_cast<u32>(static_cast<i32>(v) >> n);
}
constexpr u32 shl(u32 v, int n) {
    return v << n;
}
constexpr std::int16_t low16(u32 v) {
    return static_cast<std::int16_t>(static_cast<i32>(v));
}

// The constants 2048 * sqrt(2) * cos(k * pi / 16), rounded, and the sums and
// differences that the factored products use.
constexpr u32 W1 = 2841, W2 = 2676, W3 = 2408, W5 = 1609, W6 = 1108, W7 = 565;
constexpr u32 W1mW7 = W1 - W7; // 2276
constexpr u32 W1pW7 = W1 + W7; // 3406
constexpr u32 W3mW5 = W3 - W5; // 799
constexpr u32 W3pW5 = W3 + W5; // 4017
constexpr u32 W2pW6 = W2 + W6; // 3784
constexpr u32 W2mW6 = W2 - W6; // 1568
constexpr u32 R2 = 181;        // 256 / sqrt(2), rounded

// Saturation of a column-pass result through the clip table, with a
// comparison for the results that lie beyond the table.
std::int16_t clipLookup(u32 bits) {
    const i32 v = static_cast<i32>(bits);
    if (v < -kClipTableOffset)
        return -256;
    if (v >= kClipTableSize - kClipTableOffset)
        return 255;
    return kIdctClipTable[static_cast<std::size_t>(v + kClipTableOffset)];
}

// Saturation by comparison; branch-free so that the column loop vectorises.
constexpr i32 saturate(i32 v) {
    return std::min(std::max(v, -256), 255);
}

void referenceRow(std::int16_t* b) {
    u32 x1 = shl(wrap(b[4]), 11), x2 = wrap(b[6]), x3 = wrap(b[2]), x4 = wrap(b[1]),
        x5 = wrap(b[7]), x6 = wrap(b[5]), x7 = wrap(b[3]);
    if ((x1 | x2 | x3 | x4 | x5 | x6 | x7) == 0) {
        const std::int16_t dc = low16(shl(wrap(b[0]), 3));
        for (int i = 0; i < 8; ++i)
            b[i] = dc;
        return;
    }
    u32 x0 = shl(wrap(b[0]), 11) + 128;
    u32 x8 = W7 * (x4 + x5);
    x4 = x8 + W1mW7 * x4;
    x5 = x8 - W1pW7 * x5;
    x8 = W3 * (x6 + x7);
    x6 = x8 - W3mW5 * x6;
    x7 = x8 - W3pW5 * x7;

    x8 = x0 + x1;
    x0 -= x1;
    x1 = W6 * (x3 + x2);
    x2 = x1 - W2pW6 * x2;
    x3 = x1 + W2mW6 * x3;
    x1 = x4 + x6;
    x4 -= x6;
    x6 = x5 + x7;
    x5 -= x7;

    x7 = x8 + x3;
    x8 -= x3;
    x3 = x0 + x2;
    x0 -= x2;
    x2 = sra(R2 * (x4 + x5) + 128, 8);
    x4 = sra(R2 * (x4 - x5) + 128, 8);

    b[0] = low16(sra(x7 + x1, 8));
    b[1] = low16(sra(x3 + x2, 8));
    b[2] = low16(sra(x0 + x4, 8));
    b[3] = low16(sra(x8 + x6, 8));
    b[4] = low16(sra(x8 - x6, 8));
    b[5] = low16(sra(x0 - x4, 8));
    b[6] = low16(sra(x3 - x2, 8));
    b[7] = low16(sra(x7 - x1, 8));
}

void referenceColumn(std::int16_t* c) {
    u32 x1 = shl(wrap(c[8 * 4]), 8), x2 = wrap(c[8 * 6]), x3 = wrap(c[8 * 2]), x4 = wrap(c[8 * 1]),
        x5 = wrap(c[8 * 7]), x6 = wrap(c[8 * 5]), x7 = wrap(c[8 * 3]);
    if ((x1 | x2 | x3 | x4 | x5 | x6 | x7) == 0) {
        const std::int16_t dc = clipLookup(sra(wrap(c[0]) + 32, 6));
        for (int i = 0; i < 8; ++i)
            c[8 * i] = dc;
        return;
    }
    u32 x0 = shl(wrap(c[0]), 8) + 8192;
    u32 x8 = W7 * (x4 + x5) + 4;
    x4 = sra(x8 + W1mW7 * x4, 3);
    x5 = sra(x8 - W1pW7 * x5, 3);
    x8 = W3 * (x6 + x7) + 4;
    x6 = sra(x8 - W3mW5 * x6, 3);
    x7 = sra(x8 - W3pW5 * x7, 3);

    x8 = x0 + x1;
    x0 -= x1;
    x1 = W6 * (x3 + x2) + 4;
    x2 = sra(x1 - W2pW6 * x2, 3);
    x3 = sra(x1 + W2mW6 * x3, 3);
    x1 = x4 + x6;
    x4 -= x6;
    x6 = x5 + x7;
    x5 -= x7;

    x7 = x8 + x3;
    x8 -= x3;
    x3 = x0 + x2;
    x0 -= x2;
    x2 = sra(R2 * (x4 + x5) + 128, 8);
    x4 = sra(R2 * (x4 - x5) + 128, 8);

    c[8 * 0] = clipLookup(sra(x7 + x1, 14));
    c[8 * 1] = clipLookup(sra(x3 + x2, 14));
    c[8 * 2] = clipLookup(sra(x0 + x4, 14));
    c[8 * 3] = clipLookup(sra(x8 + x6, 14));
    c[8 * 4] = clipLookup(sra(x8 - x6, 14));
    c[8 * 5] = clipLookup(sra(x0 - x4, 14));
    c[8 * 6] = clipLookup(sra(x3 - x2, 14));
    c[8 * 7] = clipLookup(sra(x7 - x1, 14));
}

} // namespace

void dequantize(std::int16_t* block, const std::uint16_t* table) {
    for (int j = 0; j < 64; ++j)
        block[j] = static_cast<std::int16_t>(static_cast<std::uint16_t>(
            static_cast<std::uint32_t>(static_cast<std::uint16_t>(block[j])) * table[j]));
}

void inverseDctReference(std::int16_t* block) {
    for (int row = 0; row < 8; ++row)
        referenceRow(block + 8 * row);
    for (int column = 0; column < 8; ++column)
        referenceColumn(block + column);
}

namespace {

// Most blocks of camera video carry a DC value alone. Then the row pass
// turns row 0 into eight copies of (DC << 3), truncated to 16 bits, and
// leaves the zero rows zero, and every column takes its own zero shortcut:
// all 64 results are clip((int16(DC << 3) + 32) >> 6). Returns false when
// the block has AC terms.
bool inverseDctDcOnly(std::int16_t* block) {
    // Values 4..63 as fifteen 64-bit words, values 1..3 one by one.
    std::uint64_t words[16];
    std::memcpy(words, block, sizeof words);
    std::uint64_t ac = 0;
    for (int i = 1; i < 16; ++i)
        ac |= words[i];
    if (ac != 0 || block[1] != 0 || block[2] != 0 || block[3] != 0)
        return false;
    const std::int16_t dc =
        static_cast<std::int16_t>(saturate((static_cast<std::int16_t>(block[0] * 8) + 32) >> 6));
    for (int i = 0; i < 64; ++i)
        block[i] = dc;
    return true;
}

} // namespace

void inverseDctScalar(std::int16_t* block) {
    if (inverseDctDcOnly(block))
        return;

    // Row pass line by line: most rows hold a DC term at most and take the
    // shortcut, which makes the scalar form the fast one here.
    for (int row = 0; row < 8; ++row)
        referenceRow(block + 8 * row);

    // Column pass on all eight columns at once, lane j being column j, so the
    // loads are whole rows and the loop body maps onto vector registers. The
    // per-column zero shortcut is left out: for a column whose AC terms are
    // zero the full formula gives the same value, ((c0 << 8) + 8192) >> 14 =
    // (c0 + 32) >> 6, because the odd part and the rounding terms (4 >> 3,
    // 128 >> 8) all vanish.
    for (int j = 0; j < 8; ++j) {
        const std::int16_t* c = block + j;
        u32 x0 = shl(wrap(c[0]), 8) + 8192;
        u32 x1 = shl(wrap(c[8 * 4]), 8), x2 = wrap(c[8 * 6]), x3 = wrap(c[8 * 2]),
            x4 = wrap(c[8 * 1]), x5 = wrap(c[8 * 7]), x6 = wrap(c[8 * 5]), x7 = wrap(c[8 * 3]);
        u32 x8 = W7 * (x4 + x5) + 4;
        x4 = sra(x8 + W1mW7 * x4, 3);
        x5 = sra(x8 - W1pW7 * x5, 3);
        x8 = W3 * (x6 + x7) + 4;
        x6 = sra(x8 - W3mW5 * x6, 3);
        x7 = sra(x8 - W3pW5 * x7, 3);

        x8 = x0 + x1;
        x0 -= x1;
        x1 = W6 * (x3 + x2) + 4;
        x2 = sra(x1 - W2pW6 * x2, 3);
        x3 = sra(x1 + W2mW6 * x3, 3);
        x1 = x4 + x6;
        x4 -= x6;
        x6 = x5 + x7;
        x5 -= x7;

        x7 = x8 + x3;
        x8 -= x3;
        x3 = x0 + x2;
        x0 -= x2;
        x2 = sra(R2 * (x4 + x5) + 128, 8);
        x4 = sra(R2 * (x4 - x5) + 128, 8);

        std::int16_t* out = block + j;
        out[8 * 0] = static_cast<std::int16_t>(saturate(static_cast<i32>(sra(x7 + x1, 14))));
        out[8 * 1] = static_cast<std::int16_t>(saturate(static_cast<i32>(sra(x3 + x2, 14))));
        out[8 * 2] = static_cast<std::int16_t>(saturate(static_cast<i32>(sra(x0 + x4, 14))));
        out[8 * 3] = static_cast<std::int16_t>(saturate(static_cast<i32>(sra(x8 + x6, 14))));
        out[8 * 4] = static_cast<std::int16_t>(saturate(static_cast<i32>(sra(x8 - x6, 14))));
        out[8 * 5] = static_cast<std::int16_t>(saturate(static_cast<i32>(sra(x0 - x4, 14))));
        out[8 * 6] = static_cast<std::int16_t>(saturate(static_cast<i32>(sra(x3 - x2, 14))));
        out[8 * 7] = static_cast<std::int16_t>(saturate(static_cast<i32>(sra(x7 - x1, 14))));
    }
}

namespace {

using Transform = void (*)(std::int16_t*);

void inverseDctSamplesScalar(std::int16_t* block) {
    inverseDctScalar(block);
    levelShift(block);
}

// The forms are chosen once, from the features the kernels may use.
Transform chosenInverseDct() {
    if (cpuHas(kCpuAvx2))
        return inverseDctAvx2;
    if (cpuHas(kCpuSse2))
        return inverseDctSse2;
    return inverseDctScalar;
}

Transform chosenInverseDctSamples() {
    if (cpuHas(kCpuAvx2))
        return inverseDctSamplesAvx2;
    if (cpuHas(kCpuSse2))
        return inverseDctSamplesSse2;
    return inverseDctSamplesScalar;
}

} // namespace

void inverseDct(std::int16_t* block) {
    static const Transform form = chosenInverseDct();
    form(block);
}

void inverseDctSamples(std::int16_t* block) {
    static const Transform form = chosenInverseDctSamples();
    form(block);
}

void inverseDctSamplesBlocks(std::int16_t* blocks, int count) {
    static const bool avx2 = cpuHas(kCpuAvx2);
    if (avx2) {
        inverseDctSamplesBlocksAvx2(blocks, count);
        return;
    }
    for (int i = 0; i < count; ++i)
        inverseDctSamples(blocks + 64 * i);
}

const char* inverseDctForm() {
    const Transform form = chosenInverseDct();
    return form == inverseDctAvx2 ? "avx2" : (form == inverseDctSse2 ? "sse2" : "plain");
}

void levelShift(std::int16_t* block) {
    for (int i = 0; i < 64; ++i)
        block[i] = static_cast<std::int16_t>(std::min(std::max<int>(block[i], -128), 127) + 128);
}

namespace {

// K_k = cos(k * pi / 16) / 2, K0 = cos(pi / 4) / 2, C4 = cos(pi / 4).
constexpr float C4 = 0.7071068f;
constexpr float K0 = 0.3535534f;
constexpr float K1 = 0.4903926f;
constexpr float K2 = 0.4619398f;
constexpr float K3 = 0.4157348f;
constexpr float K5 = 0.2777851f;
constexpr float K6 = 0.1913417f;
constexpr float K7 = 0.0975452f;

// One-dimensional DCT of in[0], in[step], ..., in[7 * step] into out likewise.
void fdct1d(const float* in, float* out, int step) {
    const float x0 = in[0 * step], x1 = in[1 * step], x2 = in[2 * step], x3 = in[3 * step];
    const float x4 = in[4 * step], x5 = in[5 * step], x6 = in[6 * step], x7 = in[7 * step];
    const float s07 = x0 + x7, d07 = x0 - x7, s16 = x1 + x6, d16 = x1 - x6;
    const float s25 = x2 + x5, d25 = x2 - x5, s34 = x3 + x4, d34 = x3 - x4;
    const float a = s07 + s34, b = s07 - s34, c = s16 + s25, d = s16 - s25;
    out[0 * step] = (a + c) * K0;
    out[4 * step] = (a - c) * K0;
    out[2 * step] = b * K2 + d * K6;
    out[6 * step] = b * K6 - d * K2;
    const float e = (d16 - d25) * C4, f = (d25 + d16) * C4;
    const float g = d34 + e, h = d34 - e, i = d07 + f, j = d07 - f;
    out[1 * step] = i * K1 + g * K7;
    out[7 * step] = i * K7 - g * K1;
    out[5 * step] = h * K3 + j * K5;
    out[3 * step] = j * K3 - h * K5;
}

} // namespace

void forwardDct(std::int16_t* block) {
    float samples[64];
    float rows[64];
    float result[64];
    for (int i = 0; i < 64; ++i)
        samples[i] = static_cast<float>(block[i]);
    for (int row = 0; row < 8; ++row)
        fdct1d(samples + 8 * row, rows + 8 * row, 1);
    for (int column = 0; column < 8; ++column)
        fdct1d(rows + column, result + column, 8);
    // |result| <= 8 * 64 * 32768 * 0.5, far inside 32 bits, so the conversion
    // to int32 is defined; the truncation to 16 bits follows.
    for (int i = 0; i < 64; ++i)
        block[i] = static_cast<std::int16_t>(static_cast<std::int32_t>(result[i]));
}

} // namespace mx
