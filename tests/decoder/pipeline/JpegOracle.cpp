/*
 * Decodes a JPEG with libjpeg into unconverted component planes and measures how closely an RGB
 * picture agrees with them. The planes filled by decodeRaw are the reference that
 * compareWithOracle reads, pixel by pixel, through mx::convertYCbCrToRgb, so both sides share one
 * colour formula and differences come from the samples or their placement. Errors inside libjpeg
 * leave by longjmp and come back as false with a text. describe turns the resulting counts into
 * one line.
 */
#include "JpegOracle.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <jpeglib.h>

#include <mxpeg/TileColour.h>

namespace pipeline_test {

namespace {

// base must stay the first member: libjpeg hands back only a pointer to it, and onError casts that
// pointer to the whole struct.
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg requires error_exit not to return, so control jumps back to the setjmp in decodeRaw,
// with the message formatted beforehand while info is still intact.
void onError(j_common_ptr info) {
    auto* manager = reinterpret_cast<ErrorManager*>(info->err);
    info->err->format_message(info, manager->message);
    std::longjmp(manager->jump, 1);
}

// Warnings about recoverable data damage end here too, so a decode that only warns still succeeds.
void silence(j_common_ptr, int) {}

} // namespace

bool decodeRaw(const std::vector<std::uint8_t>& jpeg, RawPlanes& planes, std::string& error) {
    jpeg_decompress_struct info{};
    ErrorManager errors{};
    // jpeg_std_error fills in every handler, so the two replacements have to follow it.
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = onError;
    errors.base.emit_message = silence;
    // Declared before setjmp, so that a longjmp from libjpeg leaves no
    // object with a destructor behind; the libjpeg object is destroyed on
    // that path.
    std::vector<JSAMPROW> rows[3];
    // Zero on the direct call, 1 after onError. Since info starts zeroed, destroying it is
    // harmless even if creation itself failed. planes may be partly filled by then.
    if (setjmp(errors.jump)) {
        error = errors.message;
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&info, TRUE);
    if (info.num_components != 3) {
        jpeg_destroy_decompress(&info);
        error = "not a three-component JPEG";
        return false;
    }
    // Set between reading the header, which resets these to defaults, and starting the
    // decompression, which acts on them.
    info.raw_data_out = TRUE;
    info.do_fancy_upsampling = FALSE;
    info.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&info);

    planes.width = static_cast<int>(info.image_width);
    planes.height = static_cast<int>(info.image_height);
    planes.maxH = info.max_h_samp_factor;
    planes.maxV = info.max_v_samp_factor;
    const int mcuRows = static_cast<int>(info.total_iMCU_rows);
    for (int c = 0; c < 3; ++c) {
        const jpeg_component_info& comp = info.comp_info[c];
        planes.h[c] = comp.h_samp_factor;
        planes.v[c] = comp.v_samp_factor;
        // Whole blocks, so usually wider than the picture: 100 pixels of full-width luma take 13
        // blocks, a stride of 104.
        planes.stride[c] = static_cast<int>(comp.width_in_blocks) * DCTSIZE;
        planes.plane[c].assign(static_cast<std::size_t>(planes.stride[c]) *
                                   static_cast<std::size_t>(mcuRows * comp.v_samp_factor * DCTSIZE),
                               0);
    }
    // One iMCU row per call: v * 8 rows of each component.
    for (int mcuRow = 0; mcuRow < mcuRows; ++mcuRow) {
        JSAMPARRAY arrays[3];
        for (int c = 0; c < 3; ++c) {
            // With 2x2 luma sampling, n is 16 for Y and 8 for chroma, so mcuRow 1 fills Y rows 16
            // to 31 and chroma rows 8 to 15.
            const int n = planes.v[c] * DCTSIZE;
            rows[c].resize(static_cast<std::size_t>(n));
            for (int r = 0; r < n; ++r)
                rows[c][static_cast<std::size_t>(r)] =
                    planes.plane[c].data() + static_cast<std::size_t>(mcuRow * n + r) *
                                                 static_cast<std::size_t>(planes.stride[c]);
            arrays[c] = rows[c].data();
        }
        jpeg_read_raw_data(&info, arrays, static_cast<JDIMENSION>(planes.maxV * DCTSIZE));
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

// Each pixel is counted once, as exact, withinOne or outside; rgb must hold 3 * width * height
// bytes.
OracleComparison compareWithOracle(const std::vector<std::uint8_t>& rgb, const RawPlanes& planes) {
    OracleComparison result;
    for (int y = 0; y < planes.height; ++y) {
        for (int x = 0; x < planes.width; ++x) {
            const std::uint8_t* ours =
                rgb.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(planes.width) +
                              static_cast<std::size_t>(x)) *
                                 3;
            const int s[3] = {planes.sample(0, x, y), planes.sample(1, x, y),
                              planes.sample(2, x, y)};
            unsigned char expected[3];
            mx::convertYCbCrToRgb(s[0], s[1], s[2], expected);
            ++result.pixels;
            for (int ch = 0; ch < 3; ++ch) {
                const int d = std::abs(ours[ch] - expected[ch]);
                if (d > result.maxChannelDifference)
                    result.maxChannelDifference = d;
            }
            if (ours[0] == expected[0] && ours[1] == expected[1] && ours[2] == expected[2]) {
                ++result.exact;
                continue;
            }
            bool found = false;
            // Tries up to 27 neighbouring sample triples and stops at the first match. The
            // tolerance applies to samples, not RGB, because one step of chroma can move a channel
            // by more than one.
            for (int dy = -1; dy <= 1 && !found; ++dy)
                for (int du = -1; du <= 1 && !found; ++du)
                    for (int dv = -1; dv <= 1 && !found; ++dv) {
                        const int yy = s[0] + dy, cb = s[1] + du, cr = s[2] + dv;
                        if (yy < 0 || yy > 255 || cb < 0 || cb > 255 || cr < 0 || cr > 255)
                            continue;
                        unsigned char candidate[3];
                        mx::convertYCbCrToRgb(yy, cb, cr, candidate);
                        found = candidate[0] == ours[0] && candidate[1] == ours[1] &&
                                candidate[2] == ours[2];
                    }
            if (found) {
                ++result.withinOne;
            } else {
                // Pixels are visited row by row, so this keeps the topmost, then leftmost,
                // mismatch.
                if (result.outside == 0) {
                    result.firstOutsideX = x;
                    result.firstOutsideY = y;
                }
                ++result.outside;
            }
        }
    }
    return result;
}

// Prints -1,-1 as the first position when no pixel is outside.
std::string describe(const OracleComparison& c) {
    std::ostringstream text;
    text << c.pixels << " pixels: " << c.exact << " exact, " << c.withinOne
         << " within +-1 of the oracle's samples, " << c.outside << " outside (first at "
         << c.firstOutsideX << "," << c.firstOutsideY << "); largest RGB channel difference "
         << c.maxChannelDifference;
    return text.str();
}

} // namespace pipeline_test
