// Real scans from an independent encoder: libjpeg-turbo compresses small
// pictures, the core decodes the entropy-coded data with the file's own
// tables, and every quantised coefficient must equal what libjpeg-turbo's
// jpeg_read_coefficients gives for the same file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include <jpeglib.h>

#include "mxm/mxmMediaDescriptors.h"
#include "mxpeg/MxPEGScanDecoderSoftwareOnlyCore.h"
#include "support/JpegOracle.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Width must be a multiple of 16 and height a multiple of 16 (4:2:0) or 8 (4:2:2), because the
// test counts whole MCUs only.
struct Options {
    const char* name;
    int width;
    int height;
    int quality;
    bool optimize; // libjpeg-turbo's own Huffman tables for the picture
    bool yuv422;   // else 4:2:0
};

// Textured content: noise over gradients and a few hard edges, so that
// coefficients of many sizes and long runs occur.
Bytes compress(const Options& o) {
    // Seeding from the case itself gives the same noise on each run, so a failure can be repeated.
    std::mt19937 random(static_cast<unsigned>(o.width * 31 + o.quality));
    std::uniform_int_distribution<int> noise(-60, 60);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(o.width * o.height * 3));
    for (int y = 0; y < o.height; ++y)
        for (int x = 0; x < o.width; ++x)
            for (int c = 0; c < 3; ++c) {
                // Gradient plus noise spans -60 to 315, and the inversion below maps that range
                // onto itself, hence the clamp before the cast to a byte.
                int v = (x * (c + 1) * 5 + y * 3) % 256 + noise(random);
                // Inverting some of the 5 by 7 pixel cells makes the hard edges.
                if ((x / 5 + y / 7) % 3 == 0)
                    v = 255 - v;
                rgb[static_cast<std::size_t>((y * o.width + x) * 3 + c)] =
                    static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
            }

    haldentest::CompressOptions options;
    options.quality = o.quality;
    options.optimize = o.optimize;
    options.lumaV = o.yuv422 ? 1 : 2;
    return haldentest::compressJpeg(rgb.data(), o.width, o.height, options);
}

// Hands the file's tables to the core and fills the frame descriptor, as the
// stream parser would; returns the offset of the scan data.
std::size_t loadHeaders(const Bytes& file, mx::MxPEGScanDecoderSoftwareOnlyCore& core,
                        mxmUndecodedMxPEGFrameDescriptor& frame) {
    std::size_t at = 2; // after SOI
    while (at + 4 <= file.size()) {
        EXPECT_EQ(file[at], 0xFF);
        const std::uint8_t marker = file[at + 1];
        // The segment length counts its own two bytes but not the marker, so the payload ends at
        // at + 2 + length, which is also where the next marker starts.
        const std::size_t length = static_cast<std::size_t>(file[at + 2] << 8 | file[at + 3]);
        const std::uint8_t* p = &file[at + 4];
        const std::uint8_t* end = &file[at + 2] + length;
        if (marker == 0xDB) {
            // One segment may hold several tables, each a slot byte followed by 64 one-byte
            // entries in zig-zag order.
            for (; p < end; p += 65)
                core.setQuantizationTable(p[0] & 0x0F, p + 1);
        } else if (marker == 0xC4) {
            while (p < end) {
                core.setHuffmanTable(mxmHuffmanTableId(p[0] >> 4, p[0] & 0x0F), p + 1);
                // The table length covers the 16 counts and the symbols. With 12 symbols it is 28,
                // and the class and slot byte makes the step 29.
                p += 1 + mx::mxpegHuffmanTableLength(p + 1);
            }
        } else if (marker == 0xC0) {
            // The frame header stores height before width, while the descriptor takes width first.
            // Component entries of three bytes start at p[6]: identifier, sampling factors,
            // quantisation slot.
            frame.setResolution(p[3] << 8 | p[4], p[1] << 8 | p[2]);
            frame.setComponentCount(p[5]);
            for (int c = 0; c < p[5]; ++c)
                frame.setComponent(c, p[7 + 3 * c] >> 4, p[7 + 3 * c] & 0x0F, p[8 + 3 * c]);
            // Luma sampling 2x2 means 4:2:0, mode 0; the other layout used here is 4:2:2, mode 1.
            frame.setSamplingMode(p[7] == 0x22 ? 0 : 1);
        } else if (marker == 0xDA) {
            // Each component has an identifier byte and then a byte with the DC slot in the high
            // half and the AC slot in the low half.
            for (int c = 0; c < p[0]; ++c)
                frame.setComponentHuffmanTables(c, p[2 + 2 * c] >> 4, p[2 + 2 * c] & 0x0F);
            return at + 2 + length;
        }
        at += 2 + length;
    }
    ADD_FAILURE() << "no scan";
    return file.size();
}

// Both decoders read the same bytes: libjpeg-turbo first collects all coefficients, then the core
// walks the scan in MCU order and each block is looked up at its place in the component's plane.
TEST(LibjpegCoefficients, CoreDecodesTheSameCoefficients) {
    const Options cases[] = {
        {"4:2:0 q75 standard tables", 48, 32, 75, false, false},
        {"4:2:0 q100 optimised tables (DC sizes up to 11)", 64, 48, 100, true, false},
        {"4:2:2 q90 optimised tables", 48, 32, 90, true, true},
        {"4:2:2 q30 standard tables", 32, 16, 30, false, true},
    };
    for (const Options& o : cases) {
        SCOPED_TRACE(o.name);
        const Bytes file = compress(o);

        jpeg_decompress_struct dinfo{};
        jpeg_error_mgr error{};
        // The standard handler ends the process on a fatal libjpeg error, and it must be in place
        // before the decompressor is created.
        dinfo.err = jpeg_std_error(&error);
        jpeg_create_decompress(&dinfo);
        // The source reads straight from the vector, so file must outlive the decompressor.
        jpeg_mem_src(&dinfo, file.data(), static_cast<unsigned long>(file.size()));
        ASSERT_EQ(jpeg_read_header(&dinfo, TRUE), JPEG_HEADER_OK);
        // The arrays, one per component, belong to dinfo and go away with it, so every comparison
        // comes before the finish and destroy calls. Their values are still quantised and in
        // natural order.
        jvirt_barray_ptr* arrays = jpeg_read_coefficients(&dinfo);

        mx::MxPEGScanDecoderSoftwareOnlyCore core;
        mxmUndecodedMxPEGFrameDescriptor frame;
        const std::size_t scanStart = loadHeaders(file, core, frame);
        // Tables must be loaded first, since setting a Huffman table drops the block plan.
        ASSERT_TRUE(core.prepareFrame(frame));
        // The scan as the stream parser passes it: up to and with the EOI.
        core.startScan(file.data() + scanStart,
                       static_cast<std::uint32_t>(file.size() - scanStart));

        const int lumaRows = o.yuv422 ? 1 : 2;
        // A 48x32 picture gives 3 by 2 MCUs of six blocks in 4:2:0, but 3 by 4 MCUs of four blocks
        // in 4:2:2.
        const int mcusX = o.width / 16;
        const int mcusY = o.height / (8 * lumaRows);
        int compared = 0, nonZero = 0;
        // Pass 0: coefficients. Pass 1: samples from decodeBlockSamples
        // against libjpeg-turbo's coefficients run through dequantize, the
        // reference IDCT and the level shift.
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass == 0 ? "coefficients" : "samples");
            // Preparing again returns the DC predictors to 0 and restarting rewinds the scan;
            // without both, pass 1 would go on from the end of pass 0.
            ASSERT_TRUE(core.prepareFrame(frame));
            core.startScan(file.data() + scanStart,
                           static_cast<std::uint32_t>(file.size() - scanStart));
            for (int my = 0; my < mcusY; ++my) {
                // This variable shares its name with the namespace, but a name before :: is never
                // looked up as a variable, so mx::levelShift and the like still resolve.
                for (int mx = 0; mx < mcusX; ++mx) {
                    for (int position = 0; position < core.blocksPerMcu(); ++position) {
                        const int lumaBlocks = core.blocksPerMcu() - 2;
                        int component = 0, row = 0, column = 0;
                        if (position < lumaBlocks) {
                            // Luma blocks run left to right, then down. In 4:2:0, position 3 of
                            // MCU (1,0) is row 1, column 3 of the luma plane.
                            row = my * lumaRows + position / 2;
                            column = mx * 2 + position % 2;
                        } else {
                            // The last two positions are components 1 and 2, with one block per
                            // MCU each.
                            component = position - lumaBlocks + 1;
                            row = my;
                            column = mx;
                        }
                        JBLOCKARRAY rows = (*dinfo.mem->access_virt_barray)(
                            reinterpret_cast<j_common_ptr>(&dinfo), arrays[component],
                            static_cast<JDIMENSION>(row), 1, FALSE);
                        // A copy is needed because pass 1 transforms the values in place, and the
                        // row pointer is only good until the next array access.
                        std::int16_t expected[64];
                        for (int i = 0; i < 64; ++i)
                            expected[i] = rows[0][column][i];
                        std::int16_t ours[64];
                        if (pass == 0) {
                            ASSERT_EQ(core.decodeBlock(position, ours), mx::MxPEGBlockStatus::Ok)
                                << "MCU " << mx << "," << my << " block " << position;
                            for (int i = 0; i < 64; ++i)
                                nonZero += expected[i] != 0;
                            ++compared;
                        } else {
                            ASSERT_EQ(core.decodeBlockSamples(position, ours),
                                      mx::MxPEGBlockStatus::Ok);
                            // The order follows the decoding steps: scale by the quantisation
                            // table, transform, then shift. The match must be exact, with no
                            // rounding tolerance.
                            mx::dequantize(expected, core.blockQuantizationTable(position));
                            mx::inverseDctReference(expected);
                            mx::levelShift(expected);
                        }
                        for (int i = 0; i < 64; ++i)
                            ASSERT_EQ(ours[i], expected[i])
                                << "component " << component << " block " << row << "," << column
                                << " value " << i;
                    }
                }
            }
        }
        EXPECT_EQ(core.scanFailure(), mx::MxPEGScanFailure::None);
        EXPECT_EQ(compared, mcusX * mcusY * core.blocksPerMcu());
        // DC terms alone give at most one non-zero value per block. For 36 blocks the test wants
        // more than 144, so AC decoding has to contribute.
        EXPECT_GT(nonZero, compared * 4) << "the picture should exercise more than DC terms";
        jpeg_finish_decompress(&dinfo);
        jpeg_destroy_decompress(&dinfo);
    }
}

} // namespace
