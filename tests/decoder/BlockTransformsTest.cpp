/*
 * Tests the 8x8 block transforms: inverse and forward DCT, level shift and dequantisation.
 * Hand-computed blocks pin down rounding, wrapping and clamping, and double-precision sums check
 * the forward DCT and the reference IDCT. The faster IDCT forms must then equal that reference
 * exactly, so its own accuracy test is what gives the comparisons their meaning. Transforms work
 * in place, so each form gets its own copy of the input. Random tests use fixed seeds and take
 * their number of rounds from coretest::scaled.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "mxpeg/BlockTransforms.h"

namespace {

using Block = std::array<std::int16_t, 64>;

// The empty initialiser zeroes the 63 AC values, so the inverse transform of this block is flat:
// one value in all 64 places.
Block filled(std::int16_t dc) {
    Block b{};
    b[0] = dc;
    return b;
}

// Flat in the sample domain, the counterpart of a DC-only block in the coefficient domain.
Block uniform(std::int16_t v) {
    Block b;
    b.fill(v);
    return b;
}

// One IDCT run through every form, with guard values around the block so
// that a write outside the 64 values shows.
struct IdctRun {
    // The special-block test level-shifts this member in place after comparing its plain values.
    Block fast;
    Block scalar;
    Block sse2;
    Block avx2; // the SSE2 result again where AVX2 is missing
    // The result that the random test holds the other forms to, directly or after a level shift.
    Block reference;
    Block samples; // inverseDctSamples: the IDCT with the level shift
    Block samplesSse2;
    Block samplesAvx2;
};

IdctRun runAll(const Block& in) {
    // 23130 lies outside both result ranges, -256..255 and 0..255, so a stray result written over
    // a guard cannot pass for it.
    constexpr std::int16_t kGuard = 0x5A5A;
    // Left uninitialised: each member gets its value only through its entry in the list below, so
    // a new member needs an entry too.
    IdctRun run;
    struct Form {
        void (*transform)(std::int16_t*);
        Block* out;
    };
    for (const Form form :
         {Form{mx::inverseDct, &run.fast}, Form{mx::inverseDctScalar, &run.scalar},
          Form{mx::inverseDctSse2, &run.sse2}, Form{mx::inverseDctAvx2, &run.avx2},
          Form{mx::inverseDctReference, &run.reference}, Form{mx::inverseDctSamples, &run.samples},
          Form{mx::inverseDctSamplesSse2, &run.samplesSse2},
          Form{mx::inverseDctSamplesAvx2, &run.samplesAvx2}}) {
        // Values 0 to 7 are guards, 8 to 71 the block and 72 to 79 guards again. Eight values are
        // 16 bytes, the width of one SSE2 register. The array promises no more than the alignment
        // of int16_t.
        std::int16_t buffer[64 + 16];
        std::fill(std::begin(buffer), std::end(buffer), kGuard);
        std::copy(in.begin(), in.end(), buffer + 8);
        form.transform(buffer + 8);
        for (int i = 0; i < 8; ++i) {
            // EXPECT and not ASSERT, because the fatal assertions return without a value and do
            // not compile in a function that returns one.
            EXPECT_EQ(buffer[i], kGuard);
            EXPECT_EQ(buffer[72 + i], kGuard);
        }
        std::copy(buffer + 8, buffer + 72, form.out->begin());
    }
    return run;
}

TEST(BlockTransforms, ClipTableSaturatesItsWholeRange) {
    // Here i is the value to be clipped; adding the offset turns it into an index that runs from 0
    // to kClipTableSize - 1.
    for (int i = -mx::kClipTableOffset; i < mx::kClipTableSize - mx::kClipTableOffset; ++i)
        ASSERT_EQ(mx::kIdctClipTable[static_cast<std::size_t>(i + mx::kClipTableOffset)],
                  std::clamp(i, -256, 255))
            << i;
}

// Known results of single blocks, through both IDCT forms and the level
// shift.
TEST(BlockTransforms, InverseDctAndLevelShiftOfSpecialBlocks) {
    struct Case {
        const char* name;
        Block in;
        std::int16_t idct; // every one of the 64 results
        std::int16_t shifted;
    };
    // More worked results: 1016 gives (8128 + 32) >> 6 = 127, and 2047 gives 16408 >> 6 = 256,
    // clamped to 255. For -1024 the shift rounds down: -8160 >> 6 = -128. Both -4096 and the
    // wrapped 4096 enter the second pass as -32768, giving -512, clamped to -256.
    const Case cases[] = {
        {"dc 8: (8 << 3 + 32) >> 6", filled(8), 1, 129},
        {"zeros", filled(0), 0, 128},
        {"dc -4096 saturates", filled(-4096), -256, 0},
        {"dc -1024", filled(-1024), -128, 0},
        // 4096 << 3 = 32768 wraps to -32768 in the 16-bit row result.
        {"dc 4096 wraps in the row pass", filled(4096), -256, 0},
        {"dc 1016", filled(1016), 127, 255},
        {"dc 2047", filled(2047), 255, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IdctRun run = runAll(c.in);
        for (int i = 0; i < 64; ++i) {
            ASSERT_EQ(run.reference[static_cast<std::size_t>(i)], c.idct) << i;
            ASSERT_EQ(run.fast[static_cast<std::size_t>(i)], c.idct) << i;
            ASSERT_EQ(run.scalar[static_cast<std::size_t>(i)], c.idct) << i;
            ASSERT_EQ(run.sse2[static_cast<std::size_t>(i)], c.idct) << i;
            ASSERT_EQ(run.avx2[static_cast<std::size_t>(i)], c.idct) << i;
        }
        // Must come after the loop above, since it overwrites the plain IDCT results. From here on
        // fast should hold what the samples form produced in one go.
        mx::levelShift(run.fast.data());
        for (std::size_t i = 0; i < 64; ++i) {
            ASSERT_EQ(run.fast[i], c.shifted);
            ASSERT_EQ(run.samples[i], c.shifted);
        }
    }
}

TEST(BlockTransforms, LevelShiftClampsToEightBits) {
    Block b{};
    // The inputs sit on both sides of each bound: -128 + 128 is exactly 0 and 127 + 128 exactly
    // 255. At the top end 32767 + 128 no longer fits 16 bits, so a sum that wrapped before
    // clamping would give 0 instead of 255.
    const std::int16_t in[] = {-32768, -129, -128, -1, 0, 1, 127, 128, 32767};
    const std::int16_t out[] = {0, 0, 0, 127, 128, 129, 255, 255, 255};
    std::copy(std::begin(in), std::end(in), b.begin());
    mx::levelShift(b.data());
    for (std::size_t i = 0; i < std::size(in); ++i)
        EXPECT_EQ(b[i], out[i]) << in[i];
}

TEST(BlockTransforms, DequantizeMultipliesAndWrapsInSixteenBits) {
    Block b{};
    std::uint16_t table[64];
    for (int i = 0; i < 64; ++i)
        table[i] = static_cast<std::uint16_t>(i + 1);
    // With factors of index + 1, position 1 gives -7 * 2 = -14 and position 63 gives 1000 * 64 =
    // 64000, which wraps to -1536. The other positions stay zero whatever their factor.
    b[0] = 300;
    b[1] = -7;
    b[63] = 1000;
    table[0] = 300; // 90000 wraps to 24464
    mx::dequantize(b.data(), table);
    EXPECT_EQ(b[0], 24464);
    EXPECT_EQ(b[1], -14);
    EXPECT_EQ(b[63], static_cast<std::int16_t>(64000 - 65536));
    for (int i = 2; i < 63; ++i)
        EXPECT_EQ(b[static_cast<std::size_t>(i)], 0);
}

// The DC weight is 1/8 over 64 equal samples, hence 8 * v: 100 gives 800. The AC sums cancel, and
// what rounding error remains must truncate to 0 for either sign.
TEST(BlockTransforms, ForwardDctOfFlatBlocks) {
    for (std::int16_t v : {std::int16_t{100}, std::int16_t{-100}}) {
        Block b = uniform(v);
        mx::forwardDct(b.data());
        EXPECT_EQ(b[0], 8 * v);
        for (int i = 1; i < 64; ++i)
            EXPECT_EQ(b[static_cast<std::size_t>(i)], 0) << i;
    }
}

// The forward DCT against the exact DCT in double precision: truncation
// toward zero of a single-precision result can differ from that of the exact
// value by one where the value lies close to an integer, never more.
TEST(BlockTransforms, ForwardDctMatchesExactDctWithinTruncation) {
    // The fixed seed makes a failure repeat with the same standard library; the mapping done by
    // the distributions may differ between libraries.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> sample(-256, 255);
    const double pi = std::acos(-1.0);
    for (int n = 0; n < coretest::scaled(2000); ++n) {
        Block b;
        for (auto& v : b)
            v = static_cast<std::int16_t>(sample(random));
        Block out = b;
        mx::forwardDct(out.data());
        // Here u is the vertical frequency and v the horizontal one, stored row by row at 8 * u +
        // v.
        for (int u = 0; u < 8; ++u) {
            for (int v = 0; v < 8; ++v) {
                double sum = 0;
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x)
                        sum += b[static_cast<std::size_t>(8 * y + x)] *
                               std::cos((2 * x + 1) * v * pi / 16) *
                               std::cos((2 * y + 1) * u * pi / 16);
                // Zero frequency takes a factor of sqrt(1/2) in each direction; with the division
                // by 4 the DC weight becomes 1/8.
                const double cu = u == 0 ? std::sqrt(0.5) : 1.0;
                const double cv = v == 0 ? std::sqrt(0.5) : 1.0;
                const double exact = sum * cu * cv / 4;
                // An exact 3.0 computed as 2.9999998 truncates to 2 against 3, which the tolerance
                // of one allows.
                ASSERT_LE(std::abs(out[static_cast<std::size_t>(8 * u + v)] - std::trunc(exact)),
                          1.0)
                    << "u=" << u << " v=" << v << " exact=" << exact;
            }
        }
    }
}

// The reference against the exact IDCT, IEEE 1180 style: blocks of random
// samples are transformed exactly, rounded and clamped to -2048..2047, then
// inverse transformed; a conforming integer IDCT is off by at most 1 and on
// average by far less. This checks the reference itself, independently of
// the fast form.
TEST(BlockTransforms, ReferenceInverseDctIsAccurate) {
    std::mt19937 random(11);
    const double pi = std::acos(-1.0);
    // Orthonormal DCT basis, frequency by position. Because it is orthonormal, the same table
    // serves the forward sum and the inverse sum below.
    double c[8][8];
    for (int k = 0; k < 8; ++k)
        for (int x = 0; x < 8; ++x)
            c[k][x] = (k == 0 ? std::sqrt(0.125) : 0.5) * std::cos((2 * x + 1) * k * pi / 16);
    int peak = 0;
    long long squared = 0;
    const int blocks = coretest::scaled(10000);
    for (int n = 0; n < blocks; ++n) {
        // Odd blocks draw from -256..255, even ones from -5..4.
        const int range = (n % 2) ? 256 : 5; // the two ranges of IEEE 1180
        std::uniform_int_distribution<int> sample(-range, range - 1);
        double pixels[64];
        for (double& p : pixels)
            p = sample(random);
        Block coefficients;
        for (int u = 0; u < 8; ++u)
            for (int v = 0; v < 8; ++v) {
                double sum = 0;
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x)
                        sum += pixels[8 * y + x] * c[u][y] * c[v][x];
                coefficients[static_cast<std::size_t>(8 * u + v)] =
                    static_cast<std::int16_t>(std::clamp(std::lround(sum), -2048L, 2047L));
            }
        // Computed from the rounded coefficients, not taken from the original pixels, so the loss
        // from rounding them is not charged to the reference.
        double exact[64];
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                double sum = 0;
                for (int u = 0; u < 8; ++u)
                    for (int v = 0; v < 8; ++v)
                        sum +=
                            coefficients[static_cast<std::size_t>(8 * u + v)] * c[u][y] * c[v][x];
                exact[8 * y + x] = std::clamp(std::round(sum), -256.0, 255.0);
            }
        Block out = coefficients;
        mx::inverseDctReference(out.data());
        for (int i = 0; i < 64; ++i) {
            const int error = out[static_cast<std::size_t>(i)] - static_cast<int>(exact[i]);
            peak = std::max(peak, std::abs(error));
            squared += error * error;
        }
    }
    EXPECT_LE(peak, 1);
    // Mean squared error per sample. With errors of at most 1 it equals the share of samples that
    // are off, so fewer than 6 in 100 may differ.
    EXPECT_LT(static_cast<double>(squared) / (64.0 * blocks), 0.06);
}

// Every fast IDCT form against the reference on random blocks of several
// kinds.
TEST(BlockTransforms, FastInverseDctMatchesReferenceBitForBit) {
    // Only a notice: the AVX2 form is still called and compared.
    if (!mx::inverseDctAvx2Available())
        std::printf("AVX2 not available: its form falls back to SSE2\n");
    std::mt19937 random(1234);
    std::uniform_int_distribution<int> any(-32768, 32767);
    std::uniform_int_distribution<int> baseline(-2048, 2047);
    std::uniform_int_distribution<int> small(-40, 40);
    std::uniform_int_distribution<int> position(0, 63);
    std::uniform_int_distribution<int> kindOf(0, 5);
    // Besides the ends of the 16-bit range, 4096 is the smallest positive value whose shift by 3
    // wraps, while -4096 shifts to exactly -32768.
    const std::int16_t extremes[] = {-32768, -32767, 32767, 32766, -1, 0, 1, 4096, -4096};
    std::uniform_int_distribution<int> extreme(0, static_cast<int>(std::size(extremes)) - 1);

    const int blocks = coretest::scaled(2000000);
    for (int n = 0; n < blocks; ++n) {
        Block b{};
        const int kind = kindOf(random);
        switch (kind) {
        case 0: // any 16-bit values: what the wrap of dequantisation can give
            for (auto& v : b)
                v = static_cast<std::int16_t>(any(random));
            break;
        case 1: // baseline range, dense
            for (auto& v : b)
                v = static_cast<std::int16_t>(baseline(random));
            break;
        case 2: // camera-like: a DC and a few small AC terms
            b[0] = static_cast<std::int16_t>(baseline(random));
            // Zero to five draws. Positions may repeat, and position 0 may come up and replace the
            // DC.
            for (int i = position(random) % 6; i > 0; --i)
                b[static_cast<std::size_t>(position(random))] =
                    static_cast<std::int16_t>(small(random));
            break;
        case 3: // DC only, any value
            b[0] = static_cast<std::int16_t>(any(random));
            break;
        case 4: // extreme values at random places, the rest zero
            // Counts down to 0 inclusive, so one to ten values are placed, fewer distinct ones if
            // positions coincide.
            for (int i = position(random) % 10; i >= 0; --i)
                b[static_cast<std::size_t>(position(random))] = extremes[extreme(random)];
            break;
        default: // one row or one column of extremes
            for (int i = 0; i < 8; ++i) {
                // The low three bits of n choose the line and the next bit its direction: n = 11
                // fills row 3 (24 to 31), n = 3 fills column 3 (3, 11, up to 59).
                const int line = n % 8;
                const std::size_t at =
                    static_cast<std::size_t>((n & 8) ? 8 * line + i : 8 * i + line);
                b[at] = extremes[extreme(random)];
            }
            break;
        }
        const IdctRun run = runAll(b);
        // Expected output of the samples forms: they must equal the reference followed by a
        // separate level shift.
        Block shifted = run.reference;
        mx::levelShift(shifted.data());
        if (run.fast != run.reference || run.scalar != run.reference || run.sse2 != run.reference ||
            run.avx2 != run.reference || run.samples != shifted || run.samplesSse2 != shifted ||
            run.samplesAvx2 != shifted) {
            // Prints the whole input in storage order, so that the failing block can be replayed
            // by itself.
            std::string text;
            for (std::int16_t v : b)
                text += std::to_string(v) + " ";
            FAIL() << "block " << n << " (kind " << kind << "): " << text;
        }
        // Fast equals the reference by now, so this range holds for the other plain forms as well.
        for (std::int16_t v : run.fast)
            ASSERT_TRUE(v >= -256 && v <= 255);
    }
}

// The forms that transform several consecutive blocks (two per AVX2 pass)
// against the reference one block at a time, with guards around the run:
// pairs of dense, camera-like, DC-only and extreme blocks, and odd counts.
TEST(BlockTransforms, SeveralBlocksAtOnceMatchTheReference) {
    std::mt19937 random(99);
    std::uniform_int_distribution<int> any(-32768, 32767);
    std::uniform_int_distribution<int> baseline(-2048, 2047);
    std::uniform_int_distribution<int> small(-40, 40);
    std::uniform_int_distribution<int> position(0, 63);
    std::uniform_int_distribution<int> kindOf(0, 3);
    // Odd counts leave a last block without a partner, and a count of 1 has no pair at all.
    std::uniform_int_distribution<int> countOf(1, 6);
    // Captures the generator by reference, so each call moves the shared sequence on. Neighbouring
    // blocks get independent kinds, which puts unlike blocks into one pair.
    auto makeBlock = [&](int kind) {
        Block b{};
        switch (kind) {
        case 0:
            for (auto& v : b)
                v = static_cast<std::int16_t>(any(random));
            break;
        case 1:
            for (auto& v : b)
                v = static_cast<std::int16_t>(baseline(random));
            break;
        case 2:
            b[0] = static_cast<std::int16_t>(baseline(random));
            for (int i = position(random) % 6; i > 0; --i)
                b[static_cast<std::size_t>(position(random))] =
                    static_cast<std::int16_t>(small(random));
            break;
        default:
            b[0] = static_cast<std::int16_t>(any(random));
            break;
        }
        return b;
    };
    constexpr std::int16_t kGuard = 0x3C3C;
    using Many = void (*)(std::int16_t*, int);
    const int runs = coretest::scaled(200000);
    for (int n = 0; n < runs; ++n) {
        const int count = countOf(random);
        std::vector<std::int16_t> in(static_cast<std::size_t>(64 * count));
        for (int k = 0; k < count; ++k) {
            const Block b = makeBlock(kindOf(random));
            std::copy(b.begin(), b.end(), in.begin() + 64 * k);
        }
        // The reference handles one block at a time, so nothing can leak between neighbours in the
        // expected values.
        std::vector<std::int16_t> expected = in;
        for (int k = 0; k < count; ++k) {
            mx::inverseDctReference(expected.data() + 64 * k);
            mx::levelShift(expected.data() + 64 * k);
        }
        for (const Many form :
             {Many{mx::inverseDctSamplesBlocks}, Many{mx::inverseDctSamplesBlocksAvx2}}) {
            // Sixteen guards on each side are 32 bytes, a full AVX2 register, so a store one whole
            // register too far still lands inside the vector and is noticed.
            std::vector<std::int16_t> buffer(in.size() + 32, kGuard);
            std::copy(in.begin(), in.end(), buffer.begin() + 16);
            form(buffer.data() + 16, count);
            for (int g = 0; g < 16; ++g) {
                ASSERT_EQ(buffer[static_cast<std::size_t>(g)], kGuard);
                ASSERT_EQ(buffer[buffer.size() - 1 - static_cast<std::size_t>(g)], kGuard);
            }
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin() + 16))
                << "run " << n << ", " << count << " blocks";
        }
    }
}

} // namespace
