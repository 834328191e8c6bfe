/*
 * Computes the picture a viewer should show after a given frame of a simulated stream.
 * expectedPicture() replays the stream up to that frame and passes the writer's canvas JPEG to
 * decodeAsMxpeg(), which has libjpeg deliver YCbCr and does the RGB conversion itself. A libjpeg
 * error surfaces as std::runtime_error.
 */
#include "camsim/ExpectedPicture.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
#include <stdexcept>
#include <string>

namespace camsim {

namespace {

struct ErrorManager {
    // Must stay the first member: onError() casts the libjpeg error pointer back to the whole
    // ErrorManager.
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void onError(j_common_ptr info) {
    auto* manager = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->format_message)(info, manager->message);
    // libjpeg requires that error_exit never returns, hence the jump back into decodeAsMxpeg().
    std::longjmp(manager->jump, 1);
}

std::uint8_t saturate(int value) {
    return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

// Everything that must survive a longjmp lives outside the function that
// calls setjmp: no destructors are skipped.
struct Decode {
    jpeg_decompress_struct info{};
    ErrorManager error{};
    std::vector<std::uint8_t> row;
    mxpegwriter::RgbImage picture;
};

} // namespace

mxpegwriter::RgbImage decodeAsMxpeg(std::span<const std::uint8_t> jpeg) {
    Decode d;
    mxpegwriter::RgbImage& picture = d.picture;
    d.info.err = jpeg_std_error(&d.error.base);
    d.error.base.error_exit = onError;
    // Armed before jpeg_create_decompress(), since that call can already report an error.
    if (setjmp(d.error.jump) != 0) {
        jpeg_destroy_decompress(&d.info);
        throw std::runtime_error(std::string("libjpeg: ") + d.error.message);
    }
    jpeg_create_decompress(&d.info);
    jpeg_mem_src(&d.info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&d.info, TRUE);
    d.info.out_color_space = JCS_YCbCr;
    // Chroma samples are repeated rather than interpolated, which affects the exact pixel values.
    d.info.do_fancy_upsampling = FALSE;
    d.info.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&d.info);
    const int width = static_cast<int>(d.info.output_width);
    const int height = static_cast<int>(d.info.output_height);
    picture = mxpegwriter::RgbImage(width, height);
    d.row.resize(static_cast<std::size_t>(width) * 3U);
    while (d.info.output_scanline < d.info.output_height) {
        const int y = static_cast<int>(d.info.output_scanline);
        JSAMPROW rows[1] = {d.row.data()};
        jpeg_read_scanlines(&d.info, rows, 1);
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* s = d.row.data() + 3 * static_cast<std::size_t>(x);
            const int luma = s[0];
            const int u = s[1] - 128;
            const int v = s[2] - 128;
            std::uint8_t* p = picture.at(x, y);
            // Fixed point with 10 fraction bits: luma 128, u 0 and v 100 give 247772 >> 10 = 241
            // for red, 69 for green and 128 for blue. Sums outside 0..255 are clamped.
            p[0] = saturate((1024 * luma + 1167 * v) >> 10);
            p[1] = saturate((1024 * luma - 403 * u - 595 * v) >> 10);
            p[2] = saturate((1024 * luma + 2081 * u) >> 10);
        }
    }
    jpeg_finish_decompress(&d.info);
    jpeg_destroy_decompress(&d.info);
    return std::move(d.picture);
}

mxpegwriter::RgbImage expectedPicture(const SceneConfig& config, std::string_view camera,
                                      StreamKind kind, int index) {
    SceneStream stream(config, camera, kind);
    // A stream only steps forward from frame 0, so index 2 takes three calls.
    for (int i = 0; i <= index; ++i) {
        stream.nextFrame();
    }
    return decodeAsMxpeg(stream.writer().canvasJpeg());
}

} // namespace camsim
