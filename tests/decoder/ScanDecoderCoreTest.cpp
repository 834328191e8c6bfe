// Table slots, the block plan and block decoding of the core, on small
// hand-made scans coded with the T.81 Annex K tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "TestSupport.h"
#include "mxm/mxmMediaDescriptors.h"
#include "mxpeg/MxPEGScanDecoderSoftwareOnlyCore.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Status = mx::MxPEGBlockStatus;
using mx::kMxPEGZigZag;

void putSymbol(coretest::BitWriter& writer, const coretest::CanonicalCodes& codes, int symbol) {
    for (std::size_t i = 0; i < codes.symbol.size(); ++i)
        if (codes.symbol[i] == symbol) {
            writer.put(codes.code[i], codes.length[i]);
            return;
        }
    ADD_FAILURE() << "no code for symbol " << symbol;
}

// The JPEG coding of a value of `size` bits: v itself when positive, else
// v - 1 in the low bits.
void putValue(coretest::BitWriter& writer, int value, int size) {
    const auto bits =
        static_cast<std::uint32_t>(value >= 0 ? value : value - 1) & ((1u << size) - 1);
    writer.put(bits, size);
}

int sizeOf(int value) {
    int size = 0;
    for (int magnitude = std::abs(value); magnitude; magnitude >>= 1)
        ++size;
    return size;
}

class CoreTest : public testing::Test {
protected:
    void SetUp() override {
        std::uint8_t quantization[64];
        for (int i = 0; i < 64; ++i)
            quantization[i] = static_cast<std::uint8_t>(i + 1);
        for (int q = 0; q < 4; ++q)
            core.setQuantizationTable(q, quantization);
        core.setHuffmanTable(mxmHuffmanTableId(0, 0), dcTable.data());
        core.setHuffmanTable(mxmHuffmanTableId(1, 0), acTable.data());
        frame.setComponentCount(3);
    }

    // DC difference (any size up to 11) then (run, value) pairs, then an
    // end-of-block unless the last value sits at position 63.
    void putBlock(int dcDifference, const std::vector<std::pair<int, int>>& acs,
                  bool endOfBlock = true) {
        const int dcSize = sizeOf(dcDifference);
        putSymbol(writer, dcCodes, dcSize);
        if (dcSize)
            putValue(writer, dcDifference, dcSize);
        for (auto [run, value] : acs) {
            while (run > 15) {
                putSymbol(writer, acCodes, 0xF0);
                run -= 16;
            }
            const int size = sizeOf(value);
            putSymbol(writer, acCodes, (run << 4) | size);
            if (size)
                putValue(writer, value, size);
        }
        if (endOfBlock)
            putSymbol(writer, acCodes, 0x00);
    }

    void start() {
        scan = writer.finish();
        ASSERT_TRUE(core.prepareFrame(frame));
        core.startScan(scan.data(), static_cast<std::uint32_t>(scan.size()));
    }

    Status decode(int position) {
        std::fill(std::begin(block), std::end(block), std::int16_t{0x2222});
        return core.decodeBlock(position, block);
    }

    mx::MxPEGScanDecoderSoftwareOnlyCore core;
    mxmUndecodedMxPEGFrameDescriptor frame;
    Bytes dcTable = coretest::annexK3();
    Bytes acTable = coretest::annexK5();
    coretest::CanonicalCodes dcCodes = coretest::canonicalCodes(dcTable);
    coretest::CanonicalCodes acCodes = coretest::canonicalCodes(acTable);
    coretest::BitWriter writer;
    Bytes scan;
    std::int16_t block[64];
};

TEST_F(CoreTest, QuantizationTablesAreStoredInNaturalOrderAndSlotsSaturate) {
    std::uint8_t zigzag[64];
    for (int k = 0; k < 64; ++k)
        zigzag[k] = static_cast<std::uint8_t>(200 + k % 50);
    struct Case {
        int given;
        int slot;
    };
    for (const Case c : {Case{7, 3}, Case{-1, 0}, Case{2, 2}}) {
        zigzag[0] = static_cast<std::uint8_t>(c.given + 10);
        core.setQuantizationTable(c.given, zigzag);
        const std::uint16_t* table = core.quantizationTable(c.slot);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(table[0], c.given + 10) << c.given;
        for (int k = 1; k < 64; ++k)
            EXPECT_EQ(table[kMxPEGZigZag[static_cast<std::size_t>(k)]], zigzag[k]) << k;
    }
    // Zig-zag 2 is row 1, column 0; zig-zag 5 is row 0, column 2.
    EXPECT_EQ(core.quantizationTable(2)[8], zigzag[2]);
    EXPECT_EQ(core.quantizationTable(2)[2], zigzag[5]);
}

TEST_F(CoreTest, BlockPlanNeedsThreeComponentsAndEveryTable) {
    const Bytes overFull = [] {
        Bytes t(16, 0);
        t[0] = 3; // three codes of length 1
        t.insert(t.end(), {1, 2, 3});
        return t;
    }();
    struct Case {
        const char* name;
        int components;
        std::uint32_t mode;
        int cbDcTable;      // component 1's DC table
        int crQuantization; // component 2's quantisation table
        bool overFullInSlot1;
        int blocks; // 0: prepareFrame fails
    };
    const Case cases[] = {
        {"4:2:0", 3, 0, 0, 0, false, 6},
        {"4:2:2", 3, 1, 0, 0, false, 4},
        {"unknown modes are 4:2:0", 3, 7, 0, 0, false, 6},
        {"one component", 1, 0, 0, 0, false, 0},
        {"missing DC table 1", 3, 0, 1, 0, false, 0},
        {"over-full DC table 1", 3, 1, 1, 0, true, 0},
        {"missing quantisation table", 3, 0, 0, 3, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mx::MxPEGScanDecoderSoftwareOnlyCore fresh;
        std::uint8_t q[64] = {};
        fresh.setQuantizationTable(0, q);
        fresh.setHuffmanTable(mxmHuffmanTableId(0, 0), dcTable.data());
        fresh.setHuffmanTable(mxmHuffmanTableId(1, 0), acTable.data());
        if (c.overFullInSlot1)
            fresh.setHuffmanTable(mxmHuffmanTableId(0, 1), overFull.data());
        EXPECT_EQ(fresh.huffmanTable(1), nullptr);
        mxmUndecodedMxPEGFrameDescriptor f;
        f.setComponentCount(c.components);
        f.setSamplingMode(c.mode);
        if (c.components == 3) {
            f.setComponentHuffmanTables(1, c.cbDcTable, 0);
            f.setComponent(2, 1, 1, c.crQuantization);
        }
        EXPECT_EQ(fresh.prepareFrame(f), c.blocks != 0);
        EXPECT_EQ(fresh.blocksPerMcu(), c.blocks);
        if (c.overFullInSlot1) {
            // A valid table for the slot makes the frame decodable again.
            fresh.setHuffmanTable(mxmHuffmanTableId(0, 1), dcTable.data());
            EXPECT_TRUE(fresh.prepareFrame(f));
        }
    }
}

TEST_F(CoreTest, ReplacingATableInvalidatesThePlan) {
    start();
    EXPECT_EQ(core.blocksPerMcu(), 6);
    core.setHuffmanTable(mxmHuffmanTableId(1, 0), acTable.data());
    EXPECT_EQ(core.blocksPerMcu(), 0);
    EXPECT_EQ(decode(0), Status::NoBlockPlan);
    EXPECT_EQ(core.blockQuantizationTable(0), nullptr);
    // A null table empties its slot.
    core.setQuantizationTable(0, nullptr);
    EXPECT_EQ(core.quantizationTable(0), nullptr);
    EXPECT_FALSE(core.prepareFrame(frame));
    core.setHuffmanTable(mxmHuffmanTableId(1, 0), nullptr);
    EXPECT_EQ(core.huffmanTable(4), nullptr);
}

// Tables repeated with every frame are not built again; a table of the same
// length with other bytes must be, and so must the first one given back.
TEST_F(CoreTest, TablesGivenAgainAndTablesWithOtherBytes) {
    Bytes swapped = acTable;
    std::swap(swapped[16], swapped[16 + 3]); // 0x01 takes a 4-bit code, the end of block 2 bits
    const std::vector<std::pair<int, int>> acs = {{0, 1}, {0, 1}, {2, -1}, {0, 5}};
    for (const Bytes* table : {&acTable, &swapped, &acTable}) {
        SCOPED_TRACE(table == &swapped ? "swapped" : "Annex K");
        core.setHuffmanTable(mxmHuffmanTableId(1, 0), table->data());
        acCodes = coretest::canonicalCodes(*table);
        writer = coretest::BitWriter();
        putBlock(4, acs);
        putBlock(0, acs);
        start();
        for (int b = 0; b < 2; ++b) {
            ASSERT_EQ(decode(0), Status::Ok);
            EXPECT_EQ(block[0], 4);
            EXPECT_EQ(block[kMxPEGZigZag[1]], 1);
            EXPECT_EQ(block[kMxPEGZigZag[2]], 1);
            EXPECT_EQ(block[kMxPEGZigZag[5]], -1);
            EXPECT_EQ(block[kMxPEGZigZag[6]], 5);
            EXPECT_EQ(std::count(block, block + 64, 0), 59);
        }
    }
}

TEST_F(CoreTest, RunsEndOfBlockAndThePositionSixtyThree) {
    putBlock(5, {});                     // 1: DC only
    putBlock(-3, {{16, 1}, {0, -2}});    // 2: ZRL, then positions 17, 18
    putBlock(1, {{62, 7}}, false);       // 3: value at 63, no end-of-block
    putBlock(2, {{1, 300}, {5, -1023}}); // 4: the next symbol belongs here
    start();

    ASSERT_EQ(decode(0), Status::Ok);
    EXPECT_EQ(block[0], 5);
    EXPECT_TRUE(std::all_of(block + 1, block + 64, [](std::int16_t v) { return v == 0; }));

    ASSERT_EQ(decode(1), Status::Ok);
    EXPECT_EQ(block[0], 2); // 5 - 3: Y0 and Y1 share the predictor
    EXPECT_EQ(block[kMxPEGZigZag[17]], 1);
    EXPECT_EQ(block[kMxPEGZigZag[18]], -2);
    for (int k = 1; k < 64; ++k) {
        if (k != 17 && k != 18) {
            EXPECT_EQ(block[kMxPEGZigZag[static_cast<std::size_t>(k)]], 0) << k;
        }
    }

    ASSERT_EQ(decode(2), Status::Ok);
    EXPECT_EQ(block[0], 3);
    EXPECT_EQ(block[63], 7);
    EXPECT_EQ(std::count(block, block + 64, 0), 62);

    ASSERT_EQ(decode(3), Status::Ok);
    EXPECT_EQ(block[0], 5);
    EXPECT_EQ(block[kMxPEGZigZag[2]], 300);
    EXPECT_EQ(block[kMxPEGZigZag[8]], -1023);
}

TEST_F(CoreTest, DcPredictorsArePerComponentAndResetPerFrame) {
    // Mode 1: Y0, Y1, Cb, Cr.
    frame.setSamplingMode(1);
    putBlock(10, {});
    putBlock(10, {});
    putBlock(-7, {});
    putBlock(100, {});
    start();
    const std::int16_t expected[] = {10, 20, -7, 100};
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(decode(i), Status::Ok);
            EXPECT_EQ(block[0], expected[i]) << "round " << round << " block " << i;
        }
        // The next frame: same scan, predictors from 0 again.
        ASSERT_TRUE(core.prepareFrame(frame));
        core.startScan(scan.data(), static_cast<std::uint32_t>(scan.size()));
    }
}

TEST_F(CoreTest, RunPastTheLastCoefficientFails) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> acs; // (run, value) before the offending symbol
        int symbol;
    };
    const Case cases[] = {
        // Positions 1..62 used, one left.
        {"run 2 with one left (0x21)", {{61, 5}}, 0x21},
        {"run 1 with one left (0x11)", {{61, 5}}, 0x11},
        // Positions 1..48 used, 15 left: a run of sixteen zeros does not fit.
        {"ZRL with fifteen left", {{47, 5}}, 0xF0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writer = coretest::BitWriter();
        putBlock(0, c.acs, false);
        putSymbol(writer, acCodes, c.symbol);
        if (c.symbol & 0x0F)
            putValue(writer, 1, c.symbol & 0x0F);
        putBlock(0, {});
        start();
        EXPECT_EQ(decode(0), Status::TooManyAcCoefficients);
    }
}

TEST_F(CoreTest, MarkerAndTruncationFailTheBlock) {
    struct Case {
        const char* name;
        Bytes tail;    // after one good block
        Status second; // outcome of the next block
        mx::MxPEGScanFailure failure;
    };
    const Case cases[] = {
        {"end of image inside the scan",
         {0xFF, 0xD9},
         Status::NoDcSymbol,
         mx::MxPEGScanFailure::MarkerInScan},
        {"scan ends", {}, Status::NoDcSymbol, mx::MxPEGScanFailure::EndOfScan},
        {"scan ends at FF", {0xFF}, Status::NoDcSymbol, mx::MxPEGScanFailure::MissingStuffedByte},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writer = coretest::BitWriter();
        // 2 + 3 + 3 + 4 + 4 = 16 bits: the block ends on a byte boundary, so
        // no padding bits stand before the tail.
        putBlock(0, {{0, 1}, {0, 1}, {0, 3}});
        Bytes bytes = writer.finish();
        ASSERT_EQ(bytes.size(), 2u);
        bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
        scan = bytes;
        ASSERT_TRUE(core.prepareFrame(frame));
        core.startScan(scan.data(), static_cast<std::uint32_t>(scan.size()));
        ASSERT_EQ(decode(0), Status::Ok);
        EXPECT_EQ(decode(1), c.second);
        EXPECT_EQ(static_cast<int>(core.scanFailure()), static_cast<int>(c.failure));
        EXPECT_EQ(decode(2), c.second) << "failure is sticky";
    }
}

TEST_F(CoreTest, InvalidCodewordIsFoundOneBitLate) {
    // Nine 1 bits begin no code of the DC table; a tenth bit must be read
    // before the code counts as invalid. Seven bits are used up by readBit
    // first, so that the ninth 1 is the fifteenth bit of the scan.
    struct Case {
        const char* name;
        Bytes scan;
        mx::MxPEGScanFailure failure;
    };
    const Case cases[] = {
        {"tenth bit there", {0x01, 0xFF, 0x00, 0x00}, mx::MxPEGScanFailure::InvalidCodeword},
        {"marker takes the tenth bit", {0x01, 0xFF, 0xD9}, mx::MxPEGScanFailure::MarkerInScan},
        {"scan ends after nine", {0x01, 0xFF, 0x00}, mx::MxPEGScanFailure::EndOfScan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scan = c.scan;
        ASSERT_TRUE(core.prepareFrame(frame));
        core.startScan(scan.data(), static_cast<std::uint32_t>(scan.size()));
        for (int i = 0; i < 7; ++i)
            ASSERT_EQ(core.readBit(), 0);
        EXPECT_EQ(decode(0), Status::NoDcSymbol);
        EXPECT_EQ(static_cast<int>(core.scanFailure()), static_cast<int>(c.failure));
    }
}

// Sizes up to 15: the offset 2^(size - 1) is computed, never looked up.
TEST_F(CoreTest, CoefficientValuesOfEverySize) {
    const int values[] = {1, -1, 2, -3, 1023, -1024, 2047, -2047, 16384, -16384, 32767, -32767};
    for (int value : values)
        putValue(writer, value, sizeOf(value));
    writer.put(0x2A, 6);
    start();
    for (int value : values) {
        ASSERT_FALSE(core.consumeAdditionalBits(sizeOf(value))) << value;
        EXPECT_EQ(core.value(), value);
    }
    EXPECT_TRUE(core.consumeAdditionalBits(0));
    EXPECT_TRUE(core.consumeAdditionalBits(16));
    ASSERT_FALSE(core.consumeAdditionalBits(6));
    EXPECT_EQ(core.value(), 0x2A);
}

TEST_F(CoreTest, DcDifferencesOfElevenToFifteenBitsAndTheSixteenBitWrap) {
    // A DC table with the sizes 11 and 15 (codes 00 and 01).
    const Bytes wide = {0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 11, 15};
    core.setHuffmanTable(mxmHuffmanTableId(0, 0), wide.data());
    dcCodes = coretest::canonicalCodes(wide);
    auto put = [&](int difference) {
        putSymbol(writer, dcCodes, sizeOf(difference) <= 11 ? 11 : 15);
        putValue(writer, difference, sizeOf(difference) <= 11 ? 11 : 15);
        putSymbol(writer, acCodes, 0x00);
    };
    put(2047);
    put(-1500);
    put(32767);
    put(32767); // 547 + 32767 + 32767 wraps
    start();
    const std::int16_t expected[] = {2047, 547, static_cast<std::int16_t>(547 + 32767),
                                     static_cast<std::int16_t>(547 + 32767 + 32767 - 65536)};
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(decode(0), Status::Ok) << i;
        EXPECT_EQ(block[0], expected[i]) << i;
    }
}

TEST_F(CoreTest, DecodingAllocatesNothing) {
    std::mt19937 random(3);
    std::uniform_int_distribution<int> value(1, 200); // zero has no code with a run below 15
    for (int b = 0; b < 600; ++b)
        putBlock(value(random) % 50 - 25,
                 {{0, value(random)}, {3, -value(random)}, {20, value(random)}});
    start();
    std::int16_t samples[64];
    const long before = coretest::allocationCount();
    bool ok = true;
    for (int b = 0; b < 600; ++b) {
        ok = ok && core.decodeBlockSamples(b % 6, samples) == Status::Ok;
        mx::MxPEGScanDecoderSoftwareOnlyCore::forwardDct(samples);
        mx::inverseDctReference(samples);
    }
    const long after = coretest::allocationCount();
    EXPECT_TRUE(ok);
    EXPECT_EQ(after - before, 0);
    // Tables that arrive again reuse their slots' memory.
    const std::vector<std::uint8_t> quantization(64, 3);
    const long tablesBefore = coretest::allocationCount();
    core.setHuffmanTable(mxmHuffmanTableId(1, 0), acTable.data());
    core.setQuantizationTable(1, quantization.data());
    EXPECT_EQ(coretest::allocationCount() - tablesBefore, 0);
}

} // namespace
