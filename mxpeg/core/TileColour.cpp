#include <mxpeg/TileColour.h>

#include <array>
#include <cstring>

#include <mxpeg/CpuFeatures.h>

namespace mx {

namespace {

constexpr int kBlockSize = 64;
constexpr int kTileRows = 16;
constexpr int kTileRowBytes = 48;

// (1024 Y + c) >> 10 equals Y + (c >> 10) for every integer c, because 1024 Y
// is a multiple of 1024 and the shift rounds toward minus infinity. So the
// chroma part of each channel is computed once per chroma sample (shared by 4
// pixels in Y22U11V11 and by 2 in Y21U11V11) and added to Y per pixel.
//
// Offset ranges, with U and V in -128..127: R: (1167 V) >> 10 in -146..144;
// G: (-403 U - 595 V) >> 10 in -124..124; B: (2081 U) >> 10 in -261..258. With
// Y in 0..255 every sum lies in -261..513, so a table of 1024 entries indexed
// by sum + 384 covers it with room on both sides. JFIF's offsets are smaller
// (B: -227..225 at most), and the same holds for them: Y + ((c + h) >> 16)
// equals (65536 Y + c + h) >> 16 for the same reason.
constexpr int kSaturateBias = 384;
constexpr int kSaturateSize = 1024;

constexpr std::array<unsigned char, kSaturateSize> makeSaturateTable() {
    std::array<unsigned char, kSaturateSize> table{};
    for (int i = 0; i < kSaturateSize; ++i) {
        const int v = i - kSaturateBias;
        table[static_cast<std::size_t>(i)] =
            static_cast<unsigned char>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
    return table;
}

constexpr std::array<unsigned char, kSaturateSize> kSaturate = makeSaturateTable();

// The factors of a formula in fixed point: offset = (factor terms + round)
// >> shift. The camera's has no rounding term; JFIF's rounds to nearest.
struct Factors {
    int rv, gu, gv, bu;
    int shift;
    int round;
};
constexpr Factors kCameraFactors{1167, -403, -595, 2081, 10, 0};
constexpr Factors kJfifFactors{91881, -22554, -46802, 116130, 16, 32768};

// Chroma offsets of one row of 8 chroma samples, already biased for kSaturate.
struct ChromaRow {
    int r[8];
    int g[8];
    int b[8];
};

template <const Factors& F>
inline void computeChromaRow(const std::int16_t* cb, const std::int16_t* cr, ChromaRow& row) {
    for (int x = 0; x < 8; ++x) {
        const int u = cb[x] - 128;
        const int v = cr[x] - 128;
        row.r[x] = ((F.rv * v + F.round) >> F.shift) + kSaturateBias;
        row.g[x] = ((F.gu * u + F.gv * v + F.round) >> F.shift) + kSaturateBias;
        row.b[x] = ((F.bu * u + F.round) >> F.shift) + kSaturateBias;
    }
}

inline void putPixel(unsigned char* out, int y, const ChromaRow& row, int cx) {
    out[0] = kSaturate[static_cast<std::size_t>(y + row.r[cx])];
    out[1] = kSaturate[static_cast<std::size_t>(y + row.g[cx])];
    out[2] = kSaturate[static_cast<std::size_t>(y + row.b[cx])];
}

// One pixel row of 16 pixels from two luma rows of 8 and one chroma row whose
// samples each cover two horizontally adjacent pixels.
inline void putRow(unsigned char* out, const std::int16_t* lumaLeft, const std::int16_t* lumaRight,
                   const ChromaRow& row) {
    for (int x = 0; x < 8; x += 2) {
        const int cx = x >> 1;
        putPixel(out + 3 * x, lumaLeft[x], row, cx);
        putPixel(out + 3 * x + 3, lumaLeft[x + 1], row, cx);
    }
    for (int x = 0; x < 8; x += 2) {
        const int cx = 4 + (x >> 1);
        putPixel(out + 24 + 3 * x, lumaRight[x], row, cx);
        putPixel(out + 24 + 3 * x + 3, lumaRight[x + 1], row, cx);
    }
}

// Rows of one Y21U11V11 MCU: 8 pixel rows, chroma row = pixel row.
template <const Factors& F>
inline void putHalfY21(const std::int16_t* mcu, unsigned char* pixels, std::ptrdiff_t rowAdvance) {
    ChromaRow row;
    for (int y = 0; y < 8; ++y) {
        computeChromaRow<F>(mcu + 2 * kBlockSize + 8 * y, mcu + 3 * kBlockSize + 8 * y, row);
        putRow(pixels + y * rowAdvance, mcu + 8 * y, mcu + kBlockSize + 8 * y, row);
    }
}

template <const Factors& F>
void writeY22Portable(const std::int16_t* blocks, unsigned char* pixels,
                      std::ptrdiff_t rowAdvance) {
    ChromaRow row;
    for (int cy = 0; cy < 8; ++cy) {
        computeChromaRow<F>(blocks + 4 * kBlockSize + 8 * cy, blocks + 5 * kBlockSize + 8 * cy,
                            row);
        for (int half = 0; half < 2; ++half) {
            const int y = 2 * cy + half;
            const std::int16_t* left = blocks + (y >= 8 ? 2 : 0) * kBlockSize + 8 * (y & 7);
            putRow(pixels + y * rowAdvance, left, left + kBlockSize, row);
        }
    }
}

template <const Factors& F>
void writeY21Portable(const std::int16_t* upper, const std::int16_t* lower, unsigned char* pixels,
                      std::ptrdiff_t rowAdvance) {
    putHalfY21<F>(upper, pixels, rowAdvance);
    if (lower != nullptr) {
        putHalfY21<F>(lower, pixels + 8 * rowAdvance, rowAdvance);
        return;
    }
    for (int y = 8; y < kTileRows; ++y)
        std::memset(pixels + y * rowAdvance, 0, kTileRowBytes);
}

using Convert = void (*)(int, int, int, unsigned char*);

template <Convert convert>
void writeY22Reference(const std::int16_t* blocks, unsigned char* pixels,
                       std::ptrdiff_t rowAdvance) {
    for (int y = 0; y < kTileRows; ++y) {
        unsigned char* out = pixels + y * rowAdvance;
        for (int x = 0; x < 16; ++x) {
            const int lumaBlock = (y >= 8 ? 2 : 0) + (x >= 8 ? 1 : 0);
            const int luma = blocks[lumaBlock * kBlockSize + 8 * (y % 8) + x % 8];
            const int chroma = 8 * (y >> 1) + (x >> 1);
            convert(luma, blocks[4 * kBlockSize + chroma], blocks[5 * kBlockSize + chroma],
                    out + 3 * x);
        }
    }
}

template <Convert convert>
void writeY21Reference(const std::int16_t* upper, const std::int16_t* lower, unsigned char* pixels,
                       std::ptrdiff_t rowAdvance) {
    for (int y = 0; y < kTileRows; ++y) {
        unsigned char* out = pixels + y * rowAdvance;
        const std::int16_t* mcu = y < 8 ? upper : lower;
        const int row = y % 8;
        for (int x = 0; x < 16; ++x) {
            if (mcu == nullptr) {
                out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = 0;
                continue;
            }
            const int luma = mcu[(x >= 8 ? 1 : 0) * kBlockSize + 8 * row + x % 8];
            const int chroma = 8 * row + (x >> 1);
            convert(luma, mcu[2 * kBlockSize + chroma], mcu[3 * kBlockSize + chroma], out + 3 * x);
        }
    }
}

} // namespace

bool tileColourUsesSsse3() {
    static const bool ssse3 = cpuHas(kCpuSsse3);
    return ssse3;
}

bool tileColourUsesAvx2() {
    static const bool avx2 = cpuHas(kCpuAvx2) && cpuHas(kCpuSsse3);
    return avx2;
}

const char* tileColourForm() {
    return tileColourUsesAvx2() ? "avx2" : (tileColourUsesSsse3() ? "ssse3" : "plain");
}

void writeTileY22U11V11(const std::int16_t* blocks, unsigned char* pixels,
                        std::ptrdiff_t rowAdvance) {
    if (tileColourUsesAvx2())
        writeTileY22U11V11Avx2(blocks, pixels, rowAdvance);
    else if (tileColourUsesSsse3())
        writeTileY22U11V11Ssse3(blocks, pixels, rowAdvance);
    else
        writeTileY22U11V11Portable(blocks, pixels, rowAdvance);
}

void writeTileY21U11V11(const std::int16_t* upper, const std::int16_t* lower, unsigned char* pixels,
                        std::ptrdiff_t rowAdvance) {
    if (tileColourUsesSsse3())
        writeTileY21U11V11Ssse3(upper, lower, pixels, rowAdvance);
    else
        writeTileY21U11V11Portable(upper, lower, pixels, rowAdvance);
}

void writeTileY22U11V11Portable(const std::int16_t* blocks, unsigned char* pixels,
                                std::ptrdiff_t rowAdvance) {
    writeY22Portable<kCameraFactors>(blocks, pixels, rowAdvance);
}

void writeTileY21U11V11Portable(const std::int16_t* upper, const std::int16_t* lower,
                                unsigned char* pixels, std::ptrdiff_t rowAdvance) {
    writeY21Portable<kCameraFactors>(upper, lower, pixels, rowAdvance);
}

void writeTileY22U11V11Reference(const std::int16_t* blocks, unsigned char* pixels,
                                 std::ptrdiff_t rowAdvance) {
    writeY22Reference<convertYCbCrToRgb>(blocks, pixels, rowAdvance);
}

void writeTileY21U11V11Reference(const std::int16_t* upper, const std::int16_t* lower,
                                 unsigned char* pixels, std::ptrdiff_t rowAdvance) {
    writeY21Reference<convertYCbCrToRgb>(upper, lower, pixels, rowAdvance);
}

// JFIF's formula has only the portable fast form: it is chosen by a user who
// wants pictures to match other viewers, not the capture's hot default.
void writeTileY22U11V11Jfif(const std::int16_t* blocks, unsigned char* pixels,
                            std::ptrdiff_t rowAdvance) {
    writeY22Portable<kJfifFactors>(blocks, pixels, rowAdvance);
}

void writeTileY22U11V11JfifPortable(const std::int16_t* blocks, unsigned char* pixels,
                                    std::ptrdiff_t rowAdvance) {
    writeY22Portable<kJfifFactors>(blocks, pixels, rowAdvance);
}

void writeTileY22U11V11JfifReference(const std::int16_t* blocks, unsigned char* pixels,
                                     std::ptrdiff_t rowAdvance) {
    writeY22Reference<convertYCbCrToRgbJfif>(blocks, pixels, rowAdvance);
}

void writeTileY21U11V11Jfif(const std::int16_t* upper, const std::int16_t* lower,
                            unsigned char* pixels, std::ptrdiff_t rowAdvance) {
    writeY21Portable<kJfifFactors>(upper, lower, pixels, rowAdvance);
}

void writeTileY21U11V11JfifPortable(const std::int16_t* upper, const std::int16_t* lower,
                                    unsigned char* pixels, std::ptrdiff_t rowAdvance) {
    writeY21Portable<kJfifFactors>(upper, lower, pixels, rowAdvance);
}

void writeTileY21U11V11JfifReference(const std::int16_t* upper, const std::int16_t* lower,
                                     unsigned char* pixels, std::ptrdiff_t rowAdvance) {
    writeY21Reference<convertYCbCrToRgbJfif>(upper, lower, pixels, rowAdvance);
}

} // namespace mx
