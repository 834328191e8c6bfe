// The fast tile writers against their plain references, bit for bit, and the
// colour formula at values that catch a wrong factor, a truncating instead of
// a flooring shift, or a missing saturation.
#include <mxpeg/TileColour.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

constexpr int kTileRows = 16;
constexpr int kRowBytes = 48;
constexpr int kBlock = 64;
constexpr unsigned char kGuard = 0xA5;

// One tile's destination with guard bytes around and between its rows, laid
// out top-down or bottom-up, so that a write outside the 16 x 48 bytes or a
// wrong row order shows up.
class TileArea {
public:
    static constexpr std::ptrdiff_t kGap = 16;
    static constexpr std::ptrdiff_t kStride = kRowBytes + kGap;

    explicit TileArea(bool bottomUp)
        : m_bottomUp(bottomUp),
          m_bytes(static_cast<std::size_t>(kStride * (kTileRows + 2)), kGuard) {}

    unsigned char* top() {
        return m_bytes.data() + kGap / 2 + (m_bottomUp ? kStride * kTileRows : kStride);
    }
    std::ptrdiff_t advance() const { return m_bottomUp ? -kStride : kStride; }
    const std::vector<unsigned char>& bytes() const { return m_bytes; }

    // Every byte outside the tile's rows still holds the guard value.
    bool guardsIntact() {
        std::vector<bool> inside(m_bytes.size(), false);
        for (int row = 0; row < kTileRows; ++row) {
            const std::ptrdiff_t start = (top() - m_bytes.data()) + row * advance();
            for (int i = 0; i < kRowBytes; ++i)
                inside[static_cast<std::size_t>(start + i)] = true;
        }
        for (std::size_t i = 0; i < m_bytes.size(); ++i)
            if (!inside[i] && m_bytes[i] != kGuard)
                return false;
        return true;
    }

private:
    bool m_bottomUp;
    std::vector<unsigned char> m_bytes;
};

using Samples = std::vector<std::int16_t>;

using Y22Writer = void (*)(const std::int16_t*, unsigned char*, std::ptrdiff_t);
using Y21Writer = void (*)(const std::int16_t*, const std::int16_t*, unsigned char*,
                           std::ptrdiff_t);

// The fast forms under test: the portable one, the SSSE3 and AVX2 ones where
// the processor runs them, and the dispatching entry point.
struct FastForms {
    std::vector<std::pair<const char*, Y22Writer>> y22;
    std::vector<std::pair<const char*, Y21Writer>> y21;
};

FastForms fastForms() {
    FastForms forms;
    forms.y22.emplace_back("portable", &mx::writeTileY22U11V11Portable);
    forms.y21.emplace_back("portable", &mx::writeTileY21U11V11Portable);
    if (mx::tileColourHasSsse3()) {
        forms.y22.emplace_back("ssse3", &mx::writeTileY22U11V11Ssse3);
        forms.y21.emplace_back("ssse3", &mx::writeTileY21U11V11Ssse3);
    }
    if (mx::tileColourHasAvx2())
        forms.y22.emplace_back("avx2", &mx::writeTileY22U11V11Avx2);
    forms.y22.emplace_back("dispatch", &mx::writeTileY22U11V11);
    forms.y21.emplace_back("dispatch", &mx::writeTileY21U11V11);
    return forms;
}

// Each colour formula: its references, its per-pixel formula and its fast
// forms.
struct Formula {
    const char* name;
    Y22Writer y22Reference;
    Y21Writer y21Reference;
    void (*convert)(int, int, int, unsigned char*);
    FastForms fast;
};

std::vector<Formula> formulas() {
    FastForms jfif;
    jfif.y22 = {{"jfif portable", &mx::writeTileY22U11V11JfifPortable},
                {"jfif dispatch", &mx::writeTileY22U11V11Jfif}};
    jfif.y21 = {{"jfif portable", &mx::writeTileY21U11V11JfifPortable},
                {"jfif dispatch", &mx::writeTileY21U11V11Jfif}};
    return {{"camera", &mx::writeTileY22U11V11Reference, &mx::writeTileY21U11V11Reference,
             &mx::convertYCbCrToRgb, fastForms()},
            {"jfif", &mx::writeTileY22U11V11JfifReference, &mx::writeTileY21U11V11JfifReference,
             &mx::convertYCbCrToRgbJfif, jfif}};
}

void fillRandom(Samples& samples, std::mt19937& rng) {
    // Mostly uniform samples, with a share of the extremes that drive the
    // saturation paths.
    std::uniform_int_distribution<int> sample(0, 255);
    std::uniform_int_distribution<int> pick(0, 9);
    for (auto& v : samples) {
        const int p = pick(rng);
        v = static_cast<std::int16_t>(p == 0 ? 0 : (p == 1 ? 255 : sample(rng)));
    }
}

TEST(TileColour, FormulaAtKnownValues) {
    struct Case {
        int y, cb, cr;
        unsigned char r, g, b;
    };
    // Derivations (U = Cb - 128, V = Cr - 128, >> floors):
    const Case cases[] = {
        {128, 128, 128, 128, 128, 128}, // no chroma: grey stays grey
        {255, 128, 255, 255, 181, 255}, // R = 409329 >> 10 = 399 saturates; G = 185555 >> 10
        {0, 255, 0, 0, 24, 255},    // R -146 -> 0; G = 24979 >> 10; B = 264287 >> 10 = 258 -> 255
        {100, 0, 128, 100, 150, 0}, // G = 153984 >> 10; B = -163968 >> 10 -> 0
        {10, 128, 0, 0, 84, 10},    // R = -139136 >> 10 -> 0; G = 86400 >> 10
        {200, 128, 100, 168, 216, 200}, // R = 172124 >> 10; G = 221460 >> 10
    };
    for (const Case& c : cases) {
        unsigned char rgb[3];
        mx::convertYCbCrToRgb(c.y, c.cb, c.cr, rgb);
        EXPECT_EQ(rgb[0], c.r) << c.y << " " << c.cb << " " << c.cr;
        EXPECT_EQ(rgb[1], c.g) << c.y << " " << c.cb << " " << c.cr;
        EXPECT_EQ(rgb[2], c.b) << c.y << " " << c.cb << " " << c.cr;
    }
}

// Every (Y, Cb, Cr) triple: one tile per (Cb, Cr) pair, all chroma samples
// equal, the 256 luma samples 0..255. In Y22U11V11 a tile has 256 luma samples,
// so 65536 tiles cover all 2^24 triples; the reference tile writer must give
// the formula's value at each pixel and the fast one the same bytes.
TEST(TileColour, Y22FastMatchesReferenceOnEveryTriple) {
    for (const Formula& formula : formulas()) {
        SCOPED_TRACE(formula.name);
        const FastForms& forms = formula.fast;
        Samples blocks(6 * kBlock);
        for (int i = 0; i < 4 * kBlock; ++i)
            blocks[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(i % 256);
        std::array<unsigned char, kTileRows * kRowBytes> fast{}, reference{};
        for (int cb = 0; cb < 256; ++cb) {
            for (int cr = 0; cr < 256; ++cr) {
                for (int i = 0; i < kBlock; ++i) {
                    blocks[static_cast<std::size_t>(4 * kBlock + i)] =
                        static_cast<std::int16_t>(cb);
                    blocks[static_cast<std::size_t>(5 * kBlock + i)] =
                        static_cast<std::int16_t>(cr);
                }
                formula.y22Reference(blocks.data(), reference.data(), kRowBytes);
                for (auto [form, write] : forms.y22) {
                    write(blocks.data(), fast.data(), kRowBytes);
                    ASSERT_EQ(fast, reference) << form << " cb " << cb << " cr " << cr;
                }
            }
            // The reference against the formula itself, for this Cb and one Cr.
            unsigned char expected[3];
            formula.convert(blocks[0], cb, 255, expected);
            ASSERT_EQ(reference[0], expected[0]);
            ASSERT_EQ(reference[1], expected[1]);
            ASSERT_EQ(reference[2], expected[2]);
        }
    }
}

TEST(TileColour, Y21FastMatchesReferenceOnEveryTriple) {
    for (const Formula& formula : formulas()) {
        SCOPED_TRACE(formula.name);
        const FastForms& forms = formula.fast;
        // An MCU has 128 luma samples; two MCUs (upper and lower) give 256.
        Samples upper(4 * kBlock), lower(4 * kBlock);
        for (int i = 0; i < 2 * kBlock; ++i) {
            upper[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(i);
            lower[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(128 + i);
        }
        std::array<unsigned char, kTileRows * kRowBytes> fast{}, reference{};
        for (int cb = 0; cb < 256; ++cb) {
            for (int cr = 0; cr < 256; ++cr) {
                for (int i = 2 * kBlock; i < 4 * kBlock; ++i) {
                    const bool isCb = i < 3 * kBlock;
                    upper[static_cast<std::size_t>(i)] = lower[static_cast<std::size_t>(i)] =
                        static_cast<std::int16_t>(isCb ? cb : cr);
                }
                formula.y21Reference(upper.data(), lower.data(), reference.data(), kRowBytes);
                for (auto [form, write] : forms.y21) {
                    write(upper.data(), lower.data(), fast.data(), kRowBytes);
                    ASSERT_EQ(fast, reference) << form << " cb " << cb << " cr " << cr;
                }
            }
        }
    }
}

// Random tiles into guarded areas, top-down and bottom-up: same bytes, the
// right rows, nothing written outside.
TEST(TileColour, RandomTilesMatchAndStayInside) {
    for (const Formula& formula : formulas()) {
        SCOPED_TRACE(formula.name);
        const FastForms& forms = formula.fast;
        std::mt19937 rng(20261222);
        Samples blocks(6 * kBlock), upper(4 * kBlock), lower(4 * kBlock);
        for (int round = 0; round < 2000; ++round) {
            fillRandom(blocks, rng);
            fillRandom(upper, rng);
            fillRandom(lower, rng);
            for (bool bottomUp : {false, true}) {
                TileArea reference(bottomUp);
                formula.y22Reference(blocks.data(), reference.top(), reference.advance());
                ASSERT_TRUE(reference.guardsIntact());
                for (auto [form, write] : forms.y22) {
                    TileArea fast(bottomUp);
                    write(blocks.data(), fast.top(), fast.advance());
                    ASSERT_EQ(fast.bytes(), reference.bytes()) << form;
                }

                // Y21 with both halves and with the lower half missing.
                for (const std::int16_t* low : {static_cast<const std::int16_t*>(lower.data()),
                                                static_cast<const std::int16_t*>(nullptr)}) {
                    TileArea reference21(bottomUp);
                    formula.y21Reference(upper.data(), low, reference21.top(),
                                         reference21.advance());
                    ASSERT_TRUE(reference21.guardsIntact());
                    for (auto [form, write] : forms.y21) {
                        TileArea fast21(bottomUp);
                        write(upper.data(), low, fast21.top(), fast21.advance());
                        ASSERT_EQ(fast21.bytes(), reference21.bytes()) << form;
                    }
                }
            }
        }
    }
}

// JFIF's fixed-point formula against its real factors, on every triple: no
// channel more than one level off the exactly rounded value (only a wrong or
// swapped factor, a missing rounding term or saturation gets further), and
// at known values exactly.
TEST(TileColour, JfifFormulaFollowsItsFactors) {
    auto clamp = [](double v) { return v < 0 ? 0.0 : (v > 255 ? 255.0 : v); };
    int worst = 0;
    for (int y = 0; y < 256; ++y) {
        for (int cb = 0; cb < 256; ++cb) {
            for (int cr = 0; cr < 256; ++cr) {
                unsigned char rgb[3];
                mx::convertYCbCrToRgbJfif(y, cb, cr, rgb);
                const double u = cb - 128;
                const double v = cr - 128;
                const double exact[3] = {clamp(y + 1.402 * v),
                                         clamp(y - 0.344136 * u - 0.714136 * v),
                                         clamp(y + 1.772 * u)};
                for (int c = 0; c < 3; ++c) {
                    const int d = std::abs(rgb[c] - static_cast<int>(std::lround(exact[c])));
                    worst = std::max(worst, d);
                }
            }
        }
    }
    EXPECT_LE(worst, 1);
    struct Case {
        int y, cb, cr;
        unsigned char r, g, b;
    };
    const Case cases[] = {
        {128, 128, 128, 128, 128, 128}, // no chroma: grey stays grey
        {100, 228, 28, 0, 137, 255},    // R = 100 - 140.2 -> 0; G = 100 - 34.4 + 71.4; B 277 -> 255
        {120, 160, 200, 221, 58, 177},  // R = 120 + 100.9; G = 120 - 11.0 - 51.4; B = 120 + 56.7
    };
    for (const Case& c : cases) {
        unsigned char rgb[3];
        mx::convertYCbCrToRgbJfif(c.y, c.cb, c.cr, rgb);
        EXPECT_EQ(rgb[0], c.r) << c.y << " " << c.cb << " " << c.cr;
        EXPECT_EQ(rgb[1], c.g) << c.y << " " << c.cb << " " << c.cr;
        EXPECT_EQ(rgb[2], c.b) << c.y << " " << c.cb << " " << c.cr;
    }
}

// Where each sample lands: Y22 luma block order and 2 x 2 chroma, Y21 upper
// and lower halves with 2 x 1 chroma, and black lower rows for a missing half.
TEST(TileColour, SamplesLandOnTheirPixels) {
    Samples blocks(6 * kBlock, 0);
    // Luma: block index * 50 + 20, chroma neutral, so R = G = B = Y.
    for (int b = 0; b < 4; ++b)
        for (int i = 0; i < kBlock; ++i)
            blocks[static_cast<std::size_t>(b * kBlock + i)] =
                static_cast<std::int16_t>(b * 50 + 20);
    for (int i = 4 * kBlock; i < 6 * kBlock; ++i)
        blocks[static_cast<std::size_t>(i)] = 128;
    // One distinct luma sample: block 3 (bottom right), row 5, column 6 ->
    // pixel (14, 13).
    blocks[3 * kBlock + 5 * 8 + 6] = 250;
    std::array<unsigned char, kTileRows * kRowBytes> tile{};
    mx::writeTileY22U11V11(blocks.data(), tile.data(), kRowBytes);
    auto at = [&](int x, int y) { return tile[static_cast<std::size_t>(y * kRowBytes + 3 * x)]; };
    EXPECT_EQ(at(0, 0), 20);
    EXPECT_EQ(at(15, 0), 70);
    EXPECT_EQ(at(0, 15), 120);
    EXPECT_EQ(at(13, 13), 170);
    EXPECT_EQ(at(14, 13), 250);

    // Chroma sample (row 3, column 2) of Cr at 255 covers pixels x 4..5, y 6..7.
    blocks[5 * kBlock + 3 * 8 + 2] = 255;
    mx::writeTileY22U11V11(blocks.data(), tile.data(), kRowBytes);
    for (int y = 5; y <= 7; ++y) // all inside luma block 0 (value 20)
        for (int x = 3; x <= 6; ++x) {
            const bool covered = x >= 4 && x <= 5 && y >= 6 && y <= 7;
            EXPECT_EQ(at(x, y) != 20, covered) << x << "," << y;
        }

    Samples upper(4 * kBlock, 128), lower(4 * kBlock, 128);
    for (int i = 0; i < 2 * kBlock; ++i) {
        upper[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(i < kBlock ? 10 : 30);
        lower[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(i < kBlock ? 50 : 70);
    }
    // Cr of the lower MCU at row 2, column 7 covers pixels x 14..15 of y 10.
    lower[3 * kBlock + 2 * 8 + 7] = 255;
    mx::writeTileY21U11V11(upper.data(), lower.data(), tile.data(), kRowBytes);
    EXPECT_EQ(at(0, 0), 10);
    EXPECT_EQ(at(8, 7), 30);
    EXPECT_EQ(at(7, 8), 50);
    EXPECT_EQ(at(15, 15), 70);
    EXPECT_EQ(at(14, 10), 214); // R = (71680 + 1167 * 127) >> 10
    EXPECT_EQ(at(13, 10), 70);
    EXPECT_EQ(at(14, 9), 70);

    tile.fill(0x77);
    mx::writeTileY21U11V11(upper.data(), nullptr, tile.data(), kRowBytes);
    EXPECT_EQ(at(8, 7), 30);
    for (std::size_t i = 8 * kRowBytes; i < tile.size(); ++i)
        ASSERT_EQ(tile[i], 0) << i;
}

} // namespace
