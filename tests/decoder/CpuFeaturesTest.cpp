/*
 * Pins down how a CPU mask is read from text and how it steers the choice of kernel form. One test
 * feeds the parser fixed strings; the other reads the live environment and compares the features
 * in use with the forms the dispatchers report. Its outcome thus depends on the machine and on
 * MXPEG_CPU_MASK, which must be set before the process starts.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <mxpeg/BlockTransforms.h>
#include <mxpeg/CpuFeatures.h>
#include <mxpeg/TileColour.h>

namespace {

TEST(CpuFeatures, MaskTextIsAWholeUnsignedNumber) {
    struct Case {
        const char* text;
        std::optional<unsigned> mask;
    };
    // The prefix picks the base, so "010" is octal 8. Signs, spaces, trailing text and values
    // above 32 bits give no mask rather than a partial or wrapped number.
    const Case cases[] = {
        {"0", 0u},
        {"7", 7u},
        {"0x3", 3u},
        {"0X4", 4u},
        {"4294967295", ~0u},
        {"010", 8u},
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"+1", std::nullopt},
        {"1 ", std::nullopt},
        {"avx2", std::nullopt},
        {"0x", std::nullopt},
        {"4294967296", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text == nullptr ? "(null)" : c.text);
        EXPECT_EQ(mx::parseCpuMask(c.text), c.mask);
    }
}

// What the kernels use is what the processor has, narrowed by the
// environment; the dispatchers follow it. The suites run once as they are
// and once with MXPEG_CPU_MASK=0, where this shows the plain forms ran.
TEST(CpuFeatures, DispatchFollowsTheMask) {
    // An unset variable arrives as null and parses to no mask, so it takes the same branch as
    // malformed text: all detected features stay in use.
    const std::optional<unsigned> mask = mx::parseCpuMask(std::getenv("MXPEG_CPU_MASK"));
    const unsigned used = mx::cpuFeatures();
    EXPECT_EQ(used & ~mx::cpuFeaturesDetected(), 0u) << "a feature the processor lacks";
    if (mask)
        EXPECT_EQ(used & ~*mask, 0u) << "a feature the mask removes";
    else
        EXPECT_EQ(used, mx::cpuFeaturesDetected());

    const std::string idct = mx::inverseDctForm();
    const std::string colour = mx::tileColourForm();
    if (mask && *mask == 0) {
        EXPECT_EQ(idct, "plain");
        EXPECT_EQ(colour, "plain");
    }
    EXPECT_EQ(idct == "avx2", (used & mx::kCpuAvx2) != 0);
    EXPECT_EQ(idct == "sse2", (used & mx::kCpuAvx2) == 0 && (used & mx::kCpuSse2) != 0);
    const bool ssse3 = (used & mx::kCpuSsse3) != 0;
    // The colour kernel needs SSSE3 even for its AVX2 form, unlike the inverse DCT.
    EXPECT_EQ(colour == "avx2", ssse3 && (used & mx::kCpuAvx2) != 0);
    EXPECT_EQ(colour == "ssse3", ssse3 && (used & mx::kCpuAvx2) == 0);
}

} // namespace
