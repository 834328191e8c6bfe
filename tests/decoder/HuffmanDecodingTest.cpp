// The table-driven Huffman decoder and the buffered bit reader against the
// bit-by-bit reference (tree walk, one byte and one mask at a time), on
// streams made from random tables, then damaged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "TestSupport.h"
#include "mxm/mxmMediaDescriptors.h"
#include "mxpeg/MxPEGHuffmanTable.h"
#include "mxpeg/MxPEGReferenceScanReader.h"
#include "mxpeg/MxPEGScanBitReader.h"
#include "mxpeg/MxPEGScanDecoderSoftwareOnlyCore.h"

namespace {

using coretest::BitWriter;
using coretest::CanonicalCodes;
using Bytes = std::vector<std::uint8_t>;

// A heap copy of exactly the scan's bytes, so that AddressSanitizer sees any
// read past its end.
struct ExactBuffer {
    // An empty scan still gets an allocation of one byte while size stays 0, so the readers are
    // given a pointer to real memory and have to go by the length alone.
    explicit ExactBuffer(const Bytes& bytes)
        : size(static_cast<std::uint32_t>(bytes.size())),
          data(new std::uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]) {
        std::copy(bytes.begin(), bytes.end(), data.get());
    }
    std::uint32_t size;
    std::unique_ptr<std::uint8_t[]> data;
};

// What randomTable does with the code space. Empty is sixteen zero counts and no symbols, so no
// bit string begins a code.
enum class TableKind { Complete, Incomplete, Sparse, Empty };

// Random counts that fit the code space; Complete uses all of it (the last
// codes of the deepest length fill the rest), Incomplete stops early and
// Sparse leaves gaps at several lengths. Symbols are random, with AC tables
// biased towards end-of-block, ZRL and small sizes.
Bytes randomTable(std::mt19937& random, TableKind kind, bool ac) {
    // Entry l - 1 counts the codes of length l; the symbols are appended after the sixteen counts,
    // in code order. This is the layout that build() and setHuffmanTable() are given.
    Bytes table(16, 0);
    if (kind == TableKind::Empty)
        return table;
    std::uniform_int_distribution<int> percent(0, 99);
    // A code of length l takes 2^(16 - l) units, so one of length 1 takes 32768 of the 65536 and
    // one of length 16 takes a single unit.
    std::uint32_t freeUnits = 1u << 16; // in units of 2^-16 of the code space
    const int maxLength = std::uniform_int_distribution<int>(3, 16)(random);
    for (int l = 1; l <= maxLength; ++l) {
        const std::uint32_t unit = 1u << (16 - l);
        // Codes of length l that still fit. Below the deepest length one of them is held back: at
        // l = 1 room is 65536 / 32768 = 2, reduced to 1, so the longer codes find at least half of
        // the space left.
        std::uint32_t room = freeUnits / unit;
        if (l < maxLength)
            room = room > 0 ? room - 1 : 0; // keep some space for longer codes
        // A count is stored in one byte, hence the limit of 255.
        room = std::min<std::uint32_t>(room, 255);
        if (room == 0)
            continue;
        // Lengths 1 to 3 get at most two codes, since each of those takes at least 8192 units;
        // longer lengths get up to twelve. As the count stays within what fits, the subtraction
        // from freeUnits cannot wrap.
        std::uint32_t count = std::uniform_int_distribution<std::uint32_t>(
            0, std::min<std::uint32_t>(room, l < 4 ? 2 : 12))(random);
        if (kind == TableKind::Sparse && percent(random) < 50)
            count = 0;
        // The drawn count is replaced by what still fits. With maxLength 3 and one code each of
        // lengths 1 and 2, 16384 units are left, which gives 16384 / 8192 = 2 codes and brings
        // freeUnits to 0. Where more than 255 codes would fit, the rest stays free.
        if (l == maxLength && kind == TableKind::Complete)
            count = std::min<std::uint32_t>(freeUnits / unit, 255);
        table[static_cast<std::size_t>(l - 1)] = static_cast<std::uint8_t>(count);
        freeUnits -= count * unit;
    }
    // The draw at the deepest length holds nothing back and may use up the space, for instance by
    // taking both of two remaining codes. One code is then removed, so that some bit strings lead
    // nowhere.
    if (kind == TableKind::Incomplete && freeUnits == 0) {
        // Give back the space of one code of the deepest length used.
        for (int l = 16; l >= 1; --l)
            if (table[static_cast<std::size_t>(l - 1)] > 0) {
                // This has to happen before the symbols are counted below, or the table would
                // carry one symbol too many.
                --table[static_cast<std::size_t>(l - 1)];
                break;
            }
    }
    // The length is worked out from the counts alone, as no symbol is stored yet; less the sixteen
    // counts, it is the number of symbols to add.
    const std::size_t symbols = mx::mxpegHuffmanTableLength(table.data()) - 16;
    for (std::size_t i = 0; i < symbols; ++i) {
        // Symbols are drawn independently and may repeat, so the stream writers pick a code by its
        // index and not by its symbol.
        int symbol = std::uniform_int_distribution<int>(0, 255)(random);
        if (ac) {
            // Of 100 draws about 15 give end-of-block, 7 give ZRL and 48 a run of 0 to 3 with a
            // size of 1 to 10; the other 30 keep whatever byte was drawn. A drawn 0xB7 (183) in
            // the third group becomes 0x30 | (1 + 3) = 0x34: run 3, size 4.
            const int p = percent(random);
            if (p < 15)
                symbol = 0x00;
            else if (p < 22)
                symbol = 0xF0;
            else if (p < 70)
                symbol = (symbol & 0x30) | (1 + symbol % 10);
        } else if (percent(random) < 90) {
            // Nine in ten DC symbols become a size of 0 to 11, with 12 to 15 wrapping to 0 to 3.
            // The rest keep the drawn byte, so larger sizes and set high bits are tried as well.
            symbol &= 0x0F;
            symbol %= 12;
        }
        table.push_back(static_cast<std::uint8_t>(symbol));
    }
    return table;
}

// A scan of `blocks` blocks coded with the tables' canonical codes; symbols
// chosen at random, so runs may pass the end of a block.
Bytes encodeBlocks(std::mt19937& random, const CanonicalCodes& dc, const CanonicalCodes& ac,
                   int blocks) {
    BitWriter writer;
    std::uniform_int_distribution<int> percent(0, 99);
    // Value bits are plain random ones, so both signs and the extremes can come up. Size 0 has no
    // value bits; size 3 gives a number from 0 to 7 in three bits.
    auto writeValueBits = [&](int size) {
        if (size > 0)
            writer.put(std::uniform_int_distribution<std::uint32_t>(0, (1u << size) - 1)(random),
                       size);
    };
    for (int b = 0; b < blocks; ++b) {
        // Incomplete and Sparse tables can end up without a code. The check also guards the draws
        // below, where size() - 1 would wrap for an empty vector.
        if (dc.code.empty() || ac.code.empty())
            break;
        const std::size_t d =
            std::uniform_int_distribution<std::size_t>(0, dc.code.size() - 1)(random);
        writer.put(dc.code[d], dc.length[d]);
        // The low four bits of the symbol are the number of value bits after the code; the high
        // bits of a random DC symbol add nothing to the stream.
        writeValueBits(dc.symbol[d] & 0x0F);
        // k is the zigzag position of the next AC coefficient; position 0 belongs to the DC value.
        int k = 1;
        while (k < 64) {
            const std::size_t a =
                std::uniform_int_distribution<std::size_t>(0, ac.code.size() - 1)(random);
            const int symbol = ac.symbol[a];
            writer.put(ac.code[a], ac.length[a]);
            if (symbol == 0)
                break;
            writeValueBits(symbol & 0x0F);
            // The high four bits are the zeros skipped, plus one for the coefficient itself. From
            // k = 60, symbol 0x34 leads to 64 and fills the block exactly, while 0x54 leads to 66,
            // past its end. 0xF0 moves on by 16.
            k += (symbol >> 4) + 1;
            if (k > 64 && percent(random) < 95)
                break; // the decoders fail here; usually stop the stream too
        }
    }
    return writer.finish();
}

// Damage that the readers must survive: flipped bits, a marker or a lone
// 0xFF put into the data, the scan cut short.
void damage(std::mt19937& random, Bytes& scan) {
    std::uniform_int_distribution<int> percent(0, 99);
    if (scan.empty())
        return;
    // Reads the size anew at each call and needs a scan with at least one byte, which the return
    // above ensures.
    auto at = [&] {
        return std::uniform_int_distribution<std::size_t>(0, scan.size() - 1)(random);
    };
    // At most one of five kinds of damage is applied; about 40 in 100 scans get none of them.
    const int p = percent(random);
    if (p < 25) {
        scan[at()] ^= static_cast<std::uint8_t>(1u << (percent(random) % 8));
    } else if (p < 40) {
        // The pair goes in front of an existing byte. Its second byte is 0xD0 to 0xD9, which in
        // JPEG are the restart markers, start of image and end of image.
        const std::size_t i = at();
        scan.insert(scan.begin() + static_cast<std::ptrdiff_t>(i),
                    {0xFF, static_cast<std::uint8_t>(0xD0 + percent(random) % 10)});
    } else if (p < 50) {
        // at() is below the size, so at least one byte is lost and the scan may even become empty.
        scan.resize(at());
    } else if (p < 55) {
        scan.push_back(0xFF); // ends at a 0xFF: no stuffed byte
    } else if (p < 60) {
        scan.insert(scan.begin() + static_cast<std::ptrdiff_t>(at()), {0xFF, 0xFF});
    }
    // Drawn apart from the damage above, so an intact scan or one just cut to nothing can get the
    // marker too.
    if (percent(random) < 30)
        scan.insert(scan.end(), {0xFF, 0xD9}); // the end-of-image marker, as the parser passes it
}

// Decodes every block with the core (table-driven, buffered) and with the
// reference reader (tree, bit by bit) and compares block for block: status,
// coefficients and the bits used; on failure, the reason.
void compareDecoders(const Bytes& dcTable, const Bytes& acTable, const Bytes& scanBytes,
                     int blocks) {
    mx::MxPEGScanDecoderSoftwareOnlyCore core;
    std::uint8_t quantization[64];
    // Factors of one change no coefficient, which keeps the core's output comparable with the
    // reference, as that one is given no quantisation table.
    std::fill(std::begin(quantization), std::end(quantization), std::uint8_t{1});
    core.setQuantizationTable(0, quantization);
    core.setHuffmanTable(mxmHuffmanTableId(0, 0), dcTable.data());
    core.setHuffmanTable(mxmHuffmanTableId(1, 0), acTable.data());
    mx::MxPEGHuffmanTree dcTree, acTree;
    const bool dcFits = dcTree.build(dcTable.data());
    const bool acFits = acTree.build(acTable.data());
    // The core must drop exactly the tables that the tree refuses. Slots run as class * 4 + id, so
    // index 4 is AC table 0.
    ASSERT_EQ(core.huffmanTable(0) != nullptr, dcFits);
    ASSERT_EQ(core.huffmanTable(4) != nullptr, acFits);

    mxmUndecodedMxPEGFrameDescriptor frame;
    frame.setComponentCount(3);
    frame.setSamplingMode(mxmUndecodedMxPEGFrameDescriptor::kSamplingY21U11V11);
    // Preparing the frame has to fail while either table is absent; there is then nothing to
    // decode.
    ASSERT_EQ(core.prepareFrame(frame), dcFits && acFits);
    if (!dcFits || !acFits)
        return;

    // Both readers work on this one buffer, so it has to live until the last block is compared.
    const ExactBuffer scan(scanBytes);
    core.startScan(scan.data.get(), scan.size);
    mx::MxPEGReferenceScanReader reference;
    reference.start(scan.data.get(), scan.size);
    // The reference is handed a DC predictor with each block, one per component; the core is
    // handed none. Blocks 0 and 1 of an MCU are luma and share predictor 0, block 2 uses predictor
    // 1 and block 3 predictor 2.
    std::int16_t predictors[3] = {};
    const int component[4] = {0, 0, 1, 2};

    for (int b = 0; b < blocks; ++b) {
        SCOPED_TRACE(testing::Message() << "block " << b);
        std::int16_t fast[64];
        std::int16_t slow[64];
        // Both buffers start with the same junk, so a position that one decoder writes and the
        // other forgets shows as a difference, even where the right value is zero.
        std::fill(std::begin(fast), std::end(fast), std::int16_t{0x3333});
        std::fill(std::begin(slow), std::end(slow), std::int16_t{0x3333});
        const mx::MxPEGBlockStatus fastStatus = core.decodeBlock(b % 4, fast);
        const mx::MxPEGBlockStatus slowStatus =
            reference.decodeBlock(dcTree, acTree, predictors[component[b % 4]], slow);
        // Statuses are compared as int so that a mismatch is printed as numbers. A failing ASSERT
        // leaves this function but not the test that called it, so the callers look at
        // HasFatalFailure().
        ASSERT_EQ(static_cast<int>(fastStatus), static_cast<int>(slowStatus));
        if (fastStatus != mx::MxPEGBlockStatus::Ok) {
            // Both have stopped at the same block; what it left in the buffers is not compared,
            // nor is the bit position.
            ASSERT_EQ(static_cast<int>(core.scanFailure()), static_cast<int>(reference.failure()));
            return;
        }
        ASSERT_TRUE(std::equal(std::begin(fast), std::end(fast), std::begin(slow)));
        // Equal coefficients are not enough: a reader that took a bit too many or too few might go
        // wrong only in a later block.
        ASSERT_EQ(core.scanBitsConsumed(), reference.bitsConsumed());
    }
}

// The MCU decoder (steps, no branch per block, careful decoding again on any
// failure) against the reference, MCU by MCU: status, every dequantised
// coefficient of a decoded MCU, the bits used and, on failure, its reason.
// mode 1 is Y21U11V11 (4 blocks per MCU), anything else Y22U11V11 (6).
void compareMcuDecoders(const Bytes& lumaDc, const Bytes& lumaAc, const Bytes& chromaDc,
                        const Bytes& chromaAc, const Bytes& scanBytes, int mode, int mcus) {
    mx::MxPEGScanDecoderSoftwareOnlyCore core;
    std::uint8_t quantization[2][64];
    // The entries are in zigzag order. Neighbouring ones differ and the two tables share no value
    // (1 to 31 against 192 to 255), so a factor from a neighbouring position or from the other
    // table changes the product of a nonzero coefficient.
    for (int i = 0; i < 64; ++i) {
        quantization[0][i] = static_cast<std::uint8_t>(1 + (i * 7) % 31);
        quantization[1][i] = static_cast<std::uint8_t>(255 - i);
    }
    core.setQuantizationTable(0, quantization[0]);
    core.setQuantizationTable(1, quantization[1]);
    core.setHuffmanTable(mxmHuffmanTableId(0, 0), lumaDc.data());
    core.setHuffmanTable(mxmHuffmanTableId(1, 0), lumaAc.data());
    core.setHuffmanTable(mxmHuffmanTableId(0, 1), chromaDc.data());
    core.setHuffmanTable(mxmHuffmanTableId(1, 1), chromaAc.data());
    // DC trees sit at even indices with the matching AC tree right after, luma first, so t and t +
    // 1 select a pair.
    mx::MxPEGHuffmanTree trees[4];
    const Bytes* bytes[4] = {&lumaDc, &lumaAc, &chromaDc, &chromaAc};
    for (int t = 0; t < 4; ++t)
        if (!trees[t].build(bytes[t]->data()))
            return; // an over-full table: nothing to decode with

    mxmUndecodedMxPEGFrameDescriptor frame;
    frame.setComponentCount(3);
    frame.setSamplingMode(mode);
    // Component 0 takes the tables with id 0, components 1 and 2 share those with id 1. The
    // reference loop below repeats this choice by hand, so the two must be changed together.
    for (int c = 0; c < 3; ++c) {
        frame.setComponent(c, 1, 1, c == 0 ? 0 : 1);
        frame.setComponentHuffmanTables(c, c == 0 ? 0 : 1, c == 0 ? 0 : 1);
    }
    ASSERT_TRUE(core.prepareFrame(frame));
    const int blocks = core.blocksPerMcu();
    ASSERT_EQ(blocks, mode == mxmUndecodedMxPEGFrameDescriptor::kSamplingY21U11V11 ? 4 : 6);

    const ExactBuffer scan(scanBytes);
    core.startScan(scan.data.get(), scan.size);
    mx::MxPEGReferenceScanReader reference;
    reference.start(scan.data.get(), scan.size);
    std::int16_t predictors[3] = {};
    for (int m = 0; m < mcus; ++m) {
        SCOPED_TRACE(testing::Message() << "MCU " << m);
        alignas(32) std::int16_t fast[6 * 64];
        // The core gets junk and the reference zeros, so a coefficient of a decoded MCU that the
        // core fails to write is found.
        std::fill(std::begin(fast), std::end(fast), std::int16_t{0x3333});
        const mx::MxPEGBlockStatus fastStatus = core.decodeMcuDequantized(blocks, fast);
        mx::MxPEGBlockStatus slowStatus = mx::MxPEGBlockStatus::Ok;
        std::int16_t slow[6 * 64] = {};
        // The reference stops at its first bad block, and that block's status stands for the whole
        // MCU, as the core reports one status per MCU.
        for (int b = 0; b < blocks && slowStatus == mx::MxPEGBlockStatus::Ok; ++b) {
            // The last two blocks are components 1 and 2, the ones before them luma. With 6
            // blocks, b = 4 gives 1 and b = 5 gives 2; with 4 blocks, b = 2 and b = 3 do.
            const int component = b < blocks - 2 ? 0 : b - (blocks - 2) + 1;
            const int t = component == 0 ? 0 : 2;
            slowStatus =
                reference.decodeBlock(trees[t], trees[t + 1], predictors[component], slow + 64 * b);
            // i is a natural position but the factors are in zigzag order, so the index is
            // searched for: natural position 8 is third in zigzag order, which gives
            // quantization[0][2] = 1 + 14 = 15 for luma. The product is formed unsigned and cut to
            // 16 bits, so a large one wraps without signed overflow: 300 * 255 = 76500 is kept as
            // 10964.
            for (int i = 0; i < 64; ++i)
                slow[64 * b + i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(
                    static_cast<std::uint32_t>(slow[64 * b + i]) *
                    quantization[component == 0 ? 0 : 1][static_cast<std::size_t>(
                        std::find(mx::kMxPEGZigZag.begin(), mx::kMxPEGZigZag.end(), i) -
                        mx::kMxPEGZigZag.begin())]));
        }
        ASSERT_EQ(static_cast<int>(fastStatus), static_cast<int>(slowStatus));
        // The coefficients of a failed MCU are not compared, but the reason has to agree, and the
        // stream ends here for both.
        if (fastStatus != mx::MxPEGBlockStatus::Ok) {
            ASSERT_EQ(static_cast<int>(core.scanFailure()), static_cast<int>(reference.failure()));
            return;
        }
        for (int i = 0; i < 64 * blocks; ++i)
            ASSERT_EQ(fast[i], slow[i]) << "block " << i / 64 << " natural position " << i % 64;
        ASSERT_EQ(core.scanBitsConsumed(), reference.bitsConsumed());
    }
}

TEST(HuffmanDecoding, AnnexKCodesAreCanonical) {
    // T.81 Table K.3 lists these codes for the DC sizes 0..11.
    const char* k3[] = {"00",   "010",   "011",    "100",     "101",      "110",
                        "1110", "11110", "111110", "1111110", "11111110", "111111110"};
    const Bytes table = coretest::annexK3();
    mx::MxPEGHuffmanTable fast;
    ASSERT_TRUE(fast.build(table.data()));
    for (int size = 0; size < 12; ++size) {
        std::uint32_t bits = 0;
        int length = 0;
        // Turns the text into a number and its length: "110" becomes 6 with length 3.
        for (const char* c = k3[size]; *c; ++c, ++length)
            bits = (bits << 1) | static_cast<std::uint32_t>(*c - '0');
        // walk() takes the code left-aligned in 16 bits, so 6 with length 3 becomes 0xC000. The
        // bits after the code are zeros here and ones for lookup() below; neither may change the
        // result.
        const mx::MxPEGHuffmanMatch match = fast.walk(bits << (16 - length));
        EXPECT_FALSE(match.invalid) << size;
        EXPECT_EQ(match.depth, length) << size;
        EXPECT_EQ(match.symbol, size);
        // Longer codes do not fit into the lookup index. An entry holds the length above the low
        // eight bits and the symbol in them, so code 110 for size 5 gives 0x305.
        if (length <= mx::MxPEGHuffmanTable::kLookaheadBits) {
            constexpr int kBits = mx::MxPEGHuffmanTable::kLookaheadBits;
            EXPECT_EQ(fast.lookup((bits << (kBits - length)) | ((1u << (kBits - length)) - 1)),
                      (length << 8) | size);
        }
    }
    // 111111111 begins no code of K.3: the code space left free is entered
    // at depth 9.
    const mx::MxPEGHuffmanMatch free = fast.walk(0xFF80);
    EXPECT_TRUE(free.invalid);
    // Eight ones are still the beginning of 111111110, so it is the ninth bit that leaves the
    // tree.
    EXPECT_EQ(free.depth, 9);
    // Sixteen counts and the 162 symbols of Table K.5 make 178 bytes.
    EXPECT_EQ(mx::mxpegHuffmanTableLength(coretest::annexK5().data()), coretest::annexK5().size());
}

TEST(HuffmanDecoding, OverFullCountsFailInBothDecoders) {
    struct Case {
        const char* name;
        Bytes counts;
        bool fits;
    };
    // In units of 2^-16, one code each of lengths 1 to 15 takes 65534, so three codes of length 16
    // make 65537 and two make exactly 65536. A full space is accepted, with the code of all ones
    // in use. "deep and wide" takes 256 + 255 * 255 = 65281 and fits despite its large counts.
    const Case cases[] = {
        {"three codes of length 1", {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
        {"two of length 1 fill it", {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
        {"one unit over", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3}, false},
        {"exactly full", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2}, true},
        {"255 of each length",
         {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
         false},
        {"deep and wide", {0, 0, 0, 0, 0, 0, 0, 1, 255, 255, 255, 255, 255, 255, 255, 255}, true},
        {"empty", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes table = c.counts;
        // The counts decide the verdict, but they also announce symbols, so the table is filled up
        // to its full length to keep reads of them inside the vector. The filler value plays no
        // part.
        table.resize(mx::mxpegHuffmanTableLength(c.counts.data()), 0x11);
        mx::MxPEGHuffmanTable fast;
        mx::MxPEGHuffmanTree tree;
        EXPECT_EQ(fast.build(table.data()), c.fits);
        EXPECT_EQ(tree.build(table.data()), c.fits);
        EXPECT_EQ(mx::mxpegHuffmanCountsFit(table.data()), c.fits);
    }
}

// Every 16-bit string, walked through the table and through the tree, for
// random tables of every kind: same symbol, same code length, same depth at
// which a free branch is entered.
TEST(HuffmanDecoding, TableWalkEqualsTreeWalkForEveryBitString) {
    // The fixed seed repeats the same tables on each run with one standard library; the
    // distributions may give other values with another.
    std::mt19937 random(99);
    const TableKind kinds[] = {TableKind::Complete, TableKind::Incomplete, TableKind::Sparse,
                               TableKind::Empty};
    for (int n = 0; n < coretest::scaled(60); ++n) {
        const Bytes table = randomTable(random, kinds[n % 4], n % 2 == 1);
        mx::MxPEGHuffmanTable fast;
        mx::MxPEGHuffmanTree tree;
        ASSERT_TRUE(fast.build(table.data()));
        ASSERT_TRUE(tree.build(table.data()));
        // Sixteen bits cover the longest code, so these 65536 strings reach every leaf and every
        // free branch.
        for (std::uint32_t bits = 0; bits < 0x10000; ++bits) {
            std::int32_t node = mx::MxPEGHuffmanTree::kRoot;
            int depth = 0;
            while (true) {
                // Bits are taken from the top, bit 15 first. The shift stays in range because a
                // path ends at a leaf or a free branch after sixteen bits at the latest.
                const std::int32_t child = tree.node(node).child[(bits >> (15 - depth)) & 1];
                // Counted before the test, so that the step into the leaf or the free branch is
                // included, as it is in match.depth.
                ++depth;
                // kInvalid stands for a free branch and not for a node, so it has to be tested
                // before node(child) is looked up.
                if (child == mx::MxPEGHuffmanTree::kInvalid || tree.node(child).leaf) {
                    node = child;
                    break;
                }
                node = child;
            }
            const mx::MxPEGHuffmanMatch match = fast.walk(bits);
            ASSERT_EQ(match.depth, depth) << std::hex << bits;
            ASSERT_EQ(match.invalid, node == mx::MxPEGHuffmanTree::kInvalid) << std::hex << bits;
            if (!match.invalid) {
                ASSERT_EQ(match.symbol, tree.node(node).symbol);
                // The index is the top kLookaheadBits bits. As every string is tried, this also
                // checks that each filling of the bits after a short code gives the same entry.
                if (depth <= mx::MxPEGHuffmanTable::kLookaheadBits) {
                    ASSERT_EQ(fast.lookup(bits >> (16 - mx::MxPEGHuffmanTable::kLookaheadBits)),
                              (depth << 8) | match.symbol);
                }
            }
        }
    }
}

// Whole blocks from random tables, intact and damaged streams.
TEST(HuffmanDecoding, CoreDecodesBlocksLikeTheReference) {
    std::mt19937 random(2024);
    const TableKind kinds[] = {TableKind::Complete, TableKind::Incomplete, TableKind::Sparse};
    const int streams = coretest::scaled(6000);
    for (int n = 0; n < streams; ++n) {
        SCOPED_TRACE(testing::Message() << "stream " << n);
        const Bytes dcTable = randomTable(random, kinds[n % 3], false);
        // The two indices run through all nine pairs of kinds in nine streams; n = 5 gives Sparse
        // for DC and Incomplete for AC.
        const Bytes acTable = randomTable(random, kinds[(n / 3) % 3], true);
        const int blocks = std::uniform_int_distribution<int>(1, 40)(random);
        Bytes scan = encodeBlocks(random, coretest::canonicalCodes(dcTable),
                                  coretest::canonicalCodes(acTable), blocks);
        if (n % 2 == 1)
            damage(random, scan);
        // Two blocks more than were asked of the writer, so that decoding also runs into the
        // padding and the end of the scan.
        compareDecoders(dcTable, acTable, scan, blocks + 2);
        if (HasFatalFailure())
            return;
    }
}

// Whole MCUs of both layouts from random tables (luma and chroma apart),
// intact and damaged; long scans, so that the word refill runs between 0xFF
// bytes, and the annex K tables too, whose codes of up to 16 bits pass the
// lookahead.
TEST(HuffmanDecoding, McuDecoderDecodesLikeTheReference) {
    std::mt19937 random(31);
    const TableKind kinds[] = {TableKind::Complete, TableKind::Incomplete, TableKind::Sparse};
    const int streams = coretest::scaled(4000);
    for (int n = 0; n < streams; ++n) {
        SCOPED_TRACE(testing::Message() << "stream " << n);
        // Every fifth stream has the annex K tables for luma; chroma stays random.
        const bool annexK = n % 5 == 0;
        const Bytes lumaDc =
            annexK ? coretest::annexK3() : randomTable(random, kinds[n % 3], false);
        const Bytes lumaAc =
            annexK ? coretest::annexK5() : randomTable(random, kinds[(n / 3) % 3], true);
        // The divisors 3, 9 and 27 give each table its own base-3 digit of n, so 81 streams run
        // through every combination of kinds, except where annex K takes the place of the luma
        // tables.
        const Bytes chromaDc = randomTable(random, kinds[(n / 9) % 3], false);
        const Bytes chromaAc = randomTable(random, kinds[(n / 27) % 3], true);
        // Mode 0 selects the six-block layout here; compareMcuDecoders checks that the core
        // arrives at the same number of blocks.
        const int mode = n % 2 == 0 ? mxmUndecodedMxPEGFrameDescriptor::kSamplingY21U11V11 : 0;
        const int blocks = mode == 0 ? 6 : 4;
        const int mcus = std::uniform_int_distribution<int>(1, 30)(random);
        // The luma and chroma codes interleaved as the MCU layout has them.
        const coretest::CanonicalCodes codes[4] = {
            coretest::canonicalCodes(lumaDc), coretest::canonicalCodes(lumaAc),
            coretest::canonicalCodes(chromaDc), coretest::canonicalCodes(chromaAc)};
        Bytes scan;
        {
            BitWriter writer;
            std::uniform_int_distribution<int> percent(0, 99);
            auto value = [&](int size) {
                if (size > 0)
                    writer.put(
                        std::uniform_int_distribution<std::uint32_t>(0, (1u << size) - 1)(random),
                        size);
            };
            // Ends both loops once set, so nothing is written after a block that cannot be coded
            // or one that ran past its end.
            bool stop = false;
            for (int m = 0; m < mcus && !stop; ++m)
                for (int b = 0; b < blocks && !stop; ++b) {
                    const int t = b < blocks - 2 ? 0 : 2;
                    const auto& dc = codes[t];
                    const auto& ac = codes[t + 1];
                    // An empty chroma table is noticed at the first chroma block, so the luma
                    // blocks before it are already in the scan.
                    if (dc.code.empty() || ac.code.empty()) {
                        stop = true;
                        break;
                    }
                    const std::size_t d =
                        std::uniform_int_distribution<std::size_t>(0, dc.code.size() - 1)(random);
                    writer.put(dc.code[d], dc.length[d]);
                    value(dc.symbol[d] & 0x0F);
                    // The header has no increment, as a symbol that is drawn but rejected must
                    // leave k as it is. Symbols with a run above 3, ZRL among them, are rejected
                    // in 60 of 100 draws; the others pass, so a table of nothing but long runs
                    // still gets to the end of the block.
                    for (int k = 1; k < 64;) {
                        const std::size_t a = std::uniform_int_distribution<std::size_t>(
                            0, ac.code.size() - 1)(random);
                        const int symbol = ac.symbol[a];
                        // Mostly small runs, so that blocks often reach position 63.
                        if ((symbol >> 4) > 3 && percent(random) < 60)
                            continue;
                        writer.put(ac.code[a], ac.length[a]);
                        if (symbol == 0)
                            break;
                        value(symbol & 0x0F);
                        k += (symbol >> 4) + 1;
                        if (k > 64 && percent(random) < 95) {
                            stop = true; // the decoders fail here
                            break;
                        }
                    }
                }
            scan = writer.finish();
        }
        if (n % 3 == 1)
            damage(random, scan);
        // One MCU more than was asked of the writer, to meet the end of the scan as well.
        compareMcuDecoders(lumaDc, lumaAc, chromaDc, chromaAc, scan, mode, mcus + 1);
        if (HasFatalFailure())
            return;
    }
}

// Random bytes, many of them 0xFF, decoded with random tables: no stream
// structure at all.
TEST(HuffmanDecoding, CoreSurvivesRandomBytesLikeTheReference) {
    std::mt19937 random(77);
    const TableKind kinds[] = {TableKind::Complete, TableKind::Incomplete, TableKind::Sparse,
                               TableKind::Empty};
    for (int n = 0; n < coretest::scaled(6000); ++n) {
        SCOPED_TRACE(testing::Message() << "stream " << n);
        const Bytes dcTable = randomTable(random, kinds[n % 4], false);
        const Bytes acTable = randomTable(random, kinds[(n / 4) % 4], true);
        Bytes scan(std::uniform_int_distribution<std::size_t>(0, 64)(random));
        // Half of the bytes are 0xFF in every fifth stream, otherwise 5 in 100. Another 10 in 100
        // are set to 0x00, so stuffed pairs occur by chance among the markers.
        const int ffShare = n % 5 == 0 ? 50 : 5;
        for (auto& byte : scan) {
            const int p = std::uniform_int_distribution<int>(0, 99)(random);
            byte = p < ffShare ? 0xFF
                               : (p < ffShare + 10 ? 0x00 : static_cast<std::uint8_t>(random()));
        }
        // Twenty blocks are an upper limit, as the comparison ends at the first failure; with an
        // Empty DC table that is the first block.
        compareDecoders(dcTable, acTable, scan, 20);
        if (HasFatalFailure())
            return;
    }
}

// Bits and coefficient values read one call at a time: same results, same
// failure at the same call.
TEST(HuffmanDecoding, BitReaderMatchesReferenceCallForCall) {
    std::mt19937 random(5);
    for (int n = 0; n < coretest::scaled(20000); ++n) {
        SCOPED_TRACE(testing::Message() << "stream " << n);
        Bytes bytes(std::uniform_int_distribution<std::size_t>(0, 40)(random));
        for (auto& byte : bytes) {
            const int p = std::uniform_int_distribution<int>(0, 99)(random);
            byte = p < 15 ? 0xFF : (p < 30 ? 0x00 : static_cast<std::uint8_t>(random()));
        }
        const ExactBuffer scan(bytes);
        // No tables and no frame are set, as only the core's bit reader is used here.
        mx::MxPEGScanDecoderSoftwareOnlyCore core;
        core.startScan(scan.data.get(), scan.size);
        mx::MxPEGReferenceScanReader reference;
        reference.start(scan.data.get(), scan.size);
        // A call that succeeds takes at least one bit and 40 bytes hold at most 320, so the loop
        // leaves through a failure before call 400, and the reasons compared after it belong to a
        // real failure.
        for (int call = 0; call < 400; ++call) {
            const int size = std::uniform_int_distribution<int>(0, 15)(random);
            if (size == 0) {
                const int fast = core.readBit();
                const int slow = reference.readBit();
                ASSERT_EQ(fast, slow) << "call " << call;
                if (fast < 0)
                    break;
            } else {
                // True means failure here, unlike in build() and prepareFrame(). value() is
                // compared only after a success.
                const bool fastFailed = core.consumeAdditionalBits(size);
                const bool slowFailed = reference.consumeAdditionalBits(size);
                ASSERT_EQ(fastFailed, slowFailed) << "call " << call << " size " << size;
                if (fastFailed)
                    break;
                ASSERT_EQ(core.value(), reference.value()) << "size " << size;
            }
        }
        ASSERT_EQ(static_cast<int>(core.scanFailure()), static_cast<int>(reference.failure()));
    }
}

// Byte stuffing, markers and the end of the scan, bit by bit.
TEST(HuffmanDecoding, StuffingMarkersAndEndOfScan) {
    struct Case {
        const char* name;
        Bytes scan;
        int bits;                     // bits that can be read
        mx::MxPEGScanFailure failure; // why the next one cannot
    };
    // The byte after a 0xFF is checked before the last bit of the 0xFF is given out. Hence 8 + 7 =
    // 15 bits for 12 FF D9, 7 for FF FF 00 and 9 * 8 + 7 = 79 for the scan that ends at 0xFF. A
    // stuffed 0x00 yields no bits, so FF 00 12 has 16; 21 ordinary bytes have 168.
    const Case cases[] = {
        {"FF 00 is one data byte", {0xFF, 0x00, 0x12}, 16, mx::MxPEGScanFailure::EndOfScan},
        {"FF D9 inside the scan", {0x12, 0xFF, 0xD9}, 15, mx::MxPEGScanFailure::MarkerInScan},
        {"FF FF is a marker too", {0xFF, 0xFF, 0x00}, 7, mx::MxPEGScanFailure::MarkerInScan},
        {"ends at FF",
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF},
         79,
         mx::MxPEGScanFailure::MissingStuffedByte},
        {"ends with FF 00", {0x01, 0xFF, 0x00}, 16, mx::MxPEGScanFailure::EndOfScan},
        {"empty", {}, 0, mx::MxPEGScanFailure::EndOfScan},
        {"long clean run", Bytes(21, 0x5A), 168, mx::MxPEGScanFailure::EndOfScan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ExactBuffer scan(c.scan);
        mx::MxPEGScanBitReader reader;
        reader.start(scan.data.get(), scan.size);
        Bytes seen;
        std::uint8_t byte = 0;
        for (int i = 0; i < c.bits; ++i) {
            const int bit = reader.readBit();
            ASSERT_GE(bit, 0) << "bit " << i;
            // Bits come highest first. A byte is kept once its eighth bit is in, so a partial one
            // at the end is dropped.
            byte = static_cast<std::uint8_t>((byte << 1) | bit);
            if (i % 8 == 7)
                seen.push_back(byte);
        }
        EXPECT_EQ(reader.readBit(), -1);
        EXPECT_EQ(static_cast<int>(reader.failure()), static_cast<int>(c.failure));
        EXPECT_EQ(reader.readBit(), -1) << "failure is sticky";
        // Compares pointers, not text: c refers to the array's own element, so this holds for the
        // first case. The stuffed 0x00 must be missing from the bytes read.
        if (c.name == cases[0].name) {
            EXPECT_EQ(seen, (Bytes{0xFF, 0x12}));
        }
    }
}

} // namespace
