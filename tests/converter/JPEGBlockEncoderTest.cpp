// The block encoder on its own: Annex K tables against libjpeg-turbo's
// built-in ones, the fast path against the plain reference bit for bit, and
// the exact bits of the cases that carry rules (end of block, runs of
// sixteen, the DC bound, AC saturation, padding and stuffing).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "mxpeg/JPEGBlockEncoder.h"

// The same cases run with the SSE2 paths switched off, under a suite name
// of their own.
#if defined(MXPEG_NO_SIMD)
#define ENCODER_SUITE JPEGBlockEncoderNoSimd
#else
#define ENCODER_SUITE JPEGBlockEncoder
#endif

namespace {

using Block = std::vector<std::int16_t>;

// Encodes blocks with the fast path into a roomy buffer and flushes.
std::vector<std::uint8_t> encodeFast(const std::vector<Block>& blocks,
                                     const mx::JPEGCodeTable& codes, bool* allOk = nullptr) {
    std::vector<std::uint8_t> out(blocks.size() * mx::kJPEGMaxBlockBytes + mx::kJPEGMaxFlushBytes);
    mx::JPEGBitWriter writer;
    writer.position = out.data();
    std::int16_t predictor = 0;
    bool ok = true;
    for (const Block& b : blocks) {
        std::uint8_t* before = writer.position;
        ok = mx::encodeJPEGBlock(writer, b.data(), predictor, codes) && ok;
        EXPECT_LE(static_cast<std::size_t>(writer.position - before), mx::kJPEGMaxBlockBytes);
    }
    mx::flushJPEGBits(writer);
    out.resize(static_cast<std::size_t>(writer.position - out.data()));
    if (allOk != nullptr) {
        *allOk = ok;
    }
    return out;
}

std::vector<std::uint8_t> encodeReference(const std::vector<Block>& blocks, bool luminance) {
    mx::JPEGReferenceBlockEncoder reference(
        luminance ? mx::kAnnexKLuminanceDC : mx::kAnnexKChrominanceDC,
        luminance ? mx::kAnnexKLuminanceAC : mx::kAnnexKChrominanceAC);
    std::int16_t predictor = 0;
    for (const Block& b : blocks) {
        reference.encodeBlock(b.data(), predictor);
    }
    reference.flush();
    return reference.bytes();
}

// Renders bytes as a string of '0' and '1' for readable bit expectations.
std::string bitString(const std::vector<std::uint8_t>& bytes) {
    std::string s;
    for (std::uint8_t b : bytes) {
        for (int i = 7; i >= 0; --i) {
            s += ((b >> i) & 1) ? '1' : '0';
        }
    }
    return s;
}

Block blockWith(std::initializer_list<std::pair<int, int>> zigZagValues) {
    Block b(64, 0);
    for (auto [k, v] : zigZagValues) {
        b[mx::kJPEGZigZagToNatural[k]] = static_cast<std::int16_t>(v);
    }
    return b;
}

// libjpeg-turbo writes the Annex K tables when left to its defaults; our
// copies must be byte for byte the same.
TEST(ENCODER_SUITE, AnnexKTablesMatchLibjpegDefaults) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    jpeg_mem_dest(&cinfo, &out, &outSize);
    cinfo.image_width = 16;
    cinfo.image_height = 16;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<unsigned char> row(48, 100);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);

    std::vector<std::vector<std::uint8_t>> found(0x12);
    for (unsigned long i = 0; i + 4 < outSize; ++i) {
        if (out[i] == 0xFF && out[i + 1] == 0xC4) {
            const unsigned length = out[i + 2] * 256u + out[i + 3];
            unsigned p = static_cast<unsigned>(i) + 4;
            const unsigned end = static_cast<unsigned>(i) + 2 + length;
            while (p < end) {
                const unsigned id = out[p];
                unsigned total = 0;
                for (int k = 1; k <= 16; ++k) {
                    total += out[p + k];
                }
                found.at(id).assign(out + p + 1, out + p + 17 + total);
                p += 17 + total;
            }
        }
    }
    std::free(out);
    using Bytes = std::vector<std::uint8_t>;
    EXPECT_EQ(found[0x00], Bytes(mx::kAnnexKLuminanceDC, mx::kAnnexKLuminanceDC + 28));
    EXPECT_EQ(found[0x01], Bytes(mx::kAnnexKChrominanceDC, mx::kAnnexKChrominanceDC + 28));
    EXPECT_EQ(found[0x10], Bytes(mx::kAnnexKLuminanceAC, mx::kAnnexKLuminanceAC + 178));
    EXPECT_EQ(found[0x11], Bytes(mx::kAnnexKChrominanceAC, mx::kAnnexKChrominanceAC + 178));
}

TEST(ENCODER_SUITE, CodeTableEntriesCarryShiftedCodeAndTotalLength) {
    const mx::JPEGCodeTable luma = mx::makeAnnexKLuminanceCodes();
    // End of block, K.5: 1010 (4 bits, no extra bits).
    EXPECT_EQ(luma.entries[0], (4u << 27) | 0b1010u);
    // Run of sixteen zeros, K.5: 11111111001 (11 bits).
    EXPECT_EQ(luma.entries[15], (11u << 27) | 0b11111111001u);
    // DC size 11, K.3: 111111110 (9 bits), shifted by 11 for its extra bits.
    EXPECT_EQ(luma.entries[12], (20u << 27) | (0b111111110u << 11));
    // AC run 0 size 10, K.5: 1111111110000011 (16 bits), + 10 extra bits:
    // the longest entry, 26 bits, which still fits below bit 26.
    EXPECT_EQ(luma.entries[160], (26u << 27) | (0b1111111110000011u << 10));

    // Over-full counts (three codes of length 1) are refused.
    std::uint8_t overFull[19] = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3};
    mx::JPEGCodeTable set;
    EXPECT_FALSE(mx::addJPEGCodes(set, overFull, false));
    // An AC size above 10 has no index.
    std::uint8_t bigSize[17] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0B};
    EXPECT_FALSE(mx::addJPEGCodes(set, bigSize, false));
}

struct ExactCase {
    const char* name;
    std::vector<Block> blocks;
    std::string bits; // expected output, '0'/'1', after padding with 1 bits
};

// Luminance bits, from K.3 and K.5.
TEST(ENCODER_SUITE, ExactBitsOfTheRuleCases) {
    const mx::JPEGCodeTable luma = mx::makeAnnexKLuminanceCodes();
    const std::vector<ExactCase> cases = {
        // DC 0 (size 0: 00) and one end of block (1010), padded with 11.
        {"all-zero AC is DC entry plus one EOB",
         {blockWith({})},
         "00"
         "1010"
         "11"},
        // DC 5: size 3 (100) + 101; AC 0 everywhere: EOB.
        {"DC only",
         {blockWith({{0, 5}})},
         "100"
         "101"
         "1010"
         "111111"},
        // Negative DC -5: size 3, extra bits of -5 - 1 in 3 bits = 010.
        {"negative DC",
         {blockWith({{0, -5}})},
         "100"
         "010"
         "1010"
         "111111"},
        // Only position 63 (value 1): three runs of sixteen (48 zeros), then
        // run 14 size 1 (1111111111101011) + extra 1, and no end of block.
        {"position 63 needs three ZRL and run 14, no EOB",
         {blockWith({{63, 1}})},
         "00"
         "11111111001"
         "11111111001"
         "11111111001"
         "1111111111101011"
         "1"
         "1111"},
        // DC difference 2046: size 11 (111111110) + 11111111110.
        {"DC difference 2046 is size 11",
         {blockWith({{0, 2046}})},
         "111111110"
         "11111111110"
         "1010"},
        // AC 2000 saturates to 1023: run 0 size 10 (1111111110000011) +
        // 1111111111.
        {"AC above 1023 saturates",
         {blockWith({{1, 2000}})},
         "00"
         "1111111110000011"
         "1111111111"
         "1010"},
    };
    for (const ExactCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = encodeFast(c.blocks, luma);
        // Stuffed zero bytes follow every 0xFF; take them out before
        // comparing bits, and check that they are there.
        std::vector<std::uint8_t> unstuffed;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            unstuffed.push_back(bytes[i]);
            if (bytes[i] == 0xFF) {
                ASSERT_LT(i + 1, bytes.size());
                EXPECT_EQ(bytes[i + 1], 0x00);
                ++i;
            }
        }
        EXPECT_EQ(bitString(unstuffed), c.bits);
        EXPECT_EQ(bytes, encodeReference(c.blocks, true));
    }
}

TEST(ENCODER_SUITE, DCDifferenceBeyond2046IsRefused) {
    const mx::JPEGCodeTable luma = mx::makeAnnexKLuminanceCodes();
    for (int dc : {2047, -2047, 4000, -32768}) {
        bool ok = true;
        encodeFast({blockWith({{0, dc}})}, luma, &ok);
        EXPECT_FALSE(ok) << dc;
    }
    bool ok = false;
    encodeFast({blockWith({{0, -2046}})}, luma, &ok);
    EXPECT_TRUE(ok);
    // The bound is on the difference, not on the value: 1023 then -1023.
    encodeFast({blockWith({{0, 1023}}), blockWith({{0, -1023}})}, luma, &ok);
    EXPECT_TRUE(ok);
}

// Stuffing: a word of all 1 bits: DC 2046 ends with ten 1 bits, and a stream
// of such blocks produces 0xFF bytes at every alignment.
TEST(ENCODER_SUITE, EveryFFByteIsFollowedByAStuffedZero) {
    const mx::JPEGCodeTable luma = mx::makeAnnexKLuminanceCodes();
    std::vector<Block> blocks;
    for (int i = 0; i < 40; ++i) {
        blocks.push_back(blockWith({{0, (i % 2) ? -1023 : 1023}, {5, 1023}, {63, -1023}}));
    }
    const auto bytes = encodeFast(blocks, luma);
    int ffCount = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == 0xFF) {
            ++ffCount;
            ASSERT_LT(i + 1, bytes.size());
            EXPECT_EQ(bytes[i + 1], 0x00) << "at " << i;
            ++i;
        }
    }
    EXPECT_GT(ffCount, 10);
    EXPECT_EQ(bytes, encodeReference(blocks, true));
}

// Random blocks of several kinds through both code sets: the fast path and
// the reference agree byte for byte.
TEST(ENCODER_SUITE, FastPathMatchesReferenceOnRandomBlocks) {
    std::mt19937 random(7);
    const mx::JPEGCodeTable luma = mx::makeAnnexKLuminanceCodes();
    const mx::JPEGCodeTable chroma = mx::makeAnnexKChrominanceCodes();
    for (int round = 0; round < 300; ++round) {
        const int kind = round % 5;
        std::vector<Block> blocks;
        const int count = 1 + static_cast<int>(random() % 40);
        for (int n = 0; n < count; ++n) {
            Block b(64, 0);
            b[0] = static_cast<std::int16_t>(static_cast<int>(random() % 2047) - 1023);
            for (int k = 1; k < 64; ++k) {
                int v = 0;
                switch (kind) {
                case 0: // sparse, small: camera video
                    v = (random() % 10 == 0) ? static_cast<int>(random() % 9) - 4 : 0;
                    break;
                case 1: // dense, full range
                    v = static_cast<int>(random() % 2047) - 1023;
                    break;
                case 2: // beyond the codable range
                    v = static_cast<int>(random() % 65536) - 32768;
                    break;
                case 3: // long runs
                    v = (random() % 30 == 0) ? static_cast<int>(random() % 201) - 100 : 0;
                    break;
                default: // last position only, or nothing
                    v = (k == 63 && random() % 2) ? 1 : 0;
                    break;
                }
                b[mx::kJPEGZigZagToNatural[k]] = static_cast<std::int16_t>(v);
            }
            blocks.push_back(b);
        }
        const bool luminance = round % 2 == 0;
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(encodeFast(blocks, luminance ? luma : chroma),
                  encodeReference(blocks, luminance));
    }
}

} // namespace

namespace {

// Unstuffed coding, then one stuffing pass, gives the stuffed coding; and a
// bit stream rebuilt from ranges of itself, appended at other bit positions,
// is the same stream.
TEST(ENCODER_SUITE, UnstuffedCodingAndBitRangesRebuildTheSameStream) {
    std::mt19937 random(3);
    const mx::JPEGCodeTable luma = mx::makeAnnexKLuminanceCodes();
    for (int round = 0; round < 100; ++round) {
        std::vector<Block> blocks;
        const int count = 1 + static_cast<int>(random() % 30);
        for (int n = 0; n < count; ++n) {
            Block b(64, 0);
            b[0] = static_cast<std::int16_t>(static_cast<int>(random() % 2047) - 1023);
            for (int k = 1; k < 64; ++k) {
                if (random() % 4 == 0) {
                    b[static_cast<std::size_t>(k)] =
                        static_cast<std::int16_t>(static_cast<int>(random() % 2047) - 1023);
                }
            }
            blocks.push_back(b);
        }
        const auto stuffed = encodeFast(blocks, luma);

        std::vector<std::uint8_t> plain(blocks.size() * mx::kJPEGMaxBlockBytes + 16);
        mx::JPEGBitWriter writer;
        writer.position = plain.data();
        std::int16_t predictor = 0;
        std::vector<std::uint64_t> offsets;
        for (const Block& b : blocks) {
            offsets.push_back(mx::jpegBitPosition(writer, plain.data()));
            ASSERT_TRUE(mx::encodeJPEGBlockUnstuffed(writer, b.data(), predictor, luma));
        }
        offsets.push_back(mx::jpegBitPosition(writer, plain.data()));
        mx::flushJPEGBitsUnstuffed(writer);
        const auto plainSize = static_cast<std::size_t>(writer.position - plain.data());
        std::vector<std::uint8_t> restuffed(2 * plainSize);
        const std::size_t n =
            mx::stuffJPEGBytes(plain.data(), plainSize, restuffed.data(), restuffed.size());
        ASSERT_NE(n, mx::kJPEGStuffingOverflow);
        restuffed.resize(n);
        ASSERT_EQ(restuffed, stuffed) << "round " << round;

        // Rebuild from ranges of one to three blocks each.
        std::vector<std::uint8_t> rebuilt(plain.size() + 16);
        mx::JPEGBitWriter copier;
        copier.position = rebuilt.data();
        for (std::size_t i = 0; i < blocks.size();) {
            const std::size_t j = std::min(blocks.size(), i + 1 + random() % 3);
            mx::appendJPEGBits(copier, plain.data(), offsets[i], offsets[j] - offsets[i]);
            i = j;
        }
        mx::flushJPEGBitsUnstuffed(copier);
        rebuilt.resize(static_cast<std::size_t>(copier.position - rebuilt.data()));
        ASSERT_EQ(rebuilt, std::vector<std::uint8_t>(plain.begin(), plain.begin() + plainSize))
            << "round " << round;
    }
    // Too little room is reported, not overrun.
    const std::uint8_t ff[3] = {0xFF, 0x12, 0xFF};
    std::uint8_t out[4];
    EXPECT_EQ(mx::stuffJPEGBytes(ff, 3, out, 4), mx::kJPEGStuffingOverflow);
}

} // namespace
