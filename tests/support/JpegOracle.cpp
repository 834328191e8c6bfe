/*
 * Decodes JPEG data through libjpeg, either to pixels or to quantised DCT coefficients, and
 * compresses RGB pictures. Both readings take one path: the public function owns the result,
 * readJpeg() prepares the decompressor and reads the header, a lambda fills the result through a
 * pointer, and settle() records the outcome. A fatal error jumps back into readJpeg(), while
 * warnings collect in the result. Compression stands apart with libjpeg's default error handling,
 * under which a fatal error ends the process.
 */
#include "JpegOracle.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace haldentest {

namespace {

// libjpeg reports fatal errors through error_exit, which must not return; it
// jumps back to the setjmp in the calling function, with only libjpeg's C
// frames between. Warnings (level -1) are counted and kept.
struct ErrorManager {
    // Must stay the first member, because the hooks cast libjpeg's pointer to it back to the whole
    // struct.
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    // Not owned: it points to the list inside the caller's result, which has to outlive the
    // decompressor.
    std::vector<std::string>* warnings;
};

void onError(j_common_ptr cinfo) {
    // The text is formatted before the jump, while the decompressor still holds the error's
    // parameters; readJpeg() destroys it right after.
    auto* manager = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, manager->message);
    std::longjmp(manager->jump, 1);
}

void onMessage(j_common_ptr cinfo, int level) {
    // Levels of 0 and above are trace messages and are dropped. This hook replaces the one that
    // keeps libjpeg's own warning count, so settle() counts the texts instead.
    if (level < 0) {
        auto* manager = reinterpret_cast<ErrorManager*>(cinfo->err);
        char text[JMSG_LENGTH_MAX];
        (*cinfo->err->format_message)(cinfo, text);
        manager->warnings->push_back(text);
    }
}

void install(ErrorManager& manager, jpeg_decompress_struct& cinfo,
             std::vector<std::string>& warnings) {
    // jpeg_std_error fills in all the hooks, so the two replacements must come after it.
    cinfo.err = jpeg_std_error(&manager.base);
    manager.base.error_exit = onError;
    manager.base.emit_message = onMessage;
    manager.message[0] = 0;
    manager.warnings = &warnings;
}

// Runs `read` on a decompressor of `bytes` whose header has been read, and
// finishes it; false when libjpeg fails (its text in manager.message). A
// libjpeg error jumps back across `read`, so nothing with a destructor may
// live in its frame: results are filled through pointers.
template <class Read>
bool readJpeg(std::span<const std::uint8_t> bytes, ErrorManager& manager,
              std::vector<std::string>& warnings, Read read) {
    jpeg_decompress_struct cinfo{};
    install(manager, cinfo, warnings);
    // The setjmp has to be in this function, whose frame is still active while `read` runs; a jump
    // into a function that has returned is undefined.
    if (setjmp(manager.jump) != 0) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    // `read` must consume the whole image, because jpeg_finish_decompress treats missing scanlines
    // as an error.
    read(cinfo);
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

void readPixels(jpeg_decompress_struct& cinfo, JpegOutput output, DecodedJpeg* result) {
    // YCbCr skips the colour conversion. Without fancy upsampling chroma samples are repeated
    // rather than interpolated; plain RGB output keeps the interpolation. These settings take
    // effect only before jpeg_start_decompress.
    if (output == JpegOutput::YCbCr) {
        cinfo.out_color_space = JCS_YCbCr;
        cinfo.do_fancy_upsampling = FALSE;
    } else {
        cinfo.out_color_space = JCS_RGB;
        if (output == JpegOutput::RgbNearest) {
            cinfo.do_fancy_upsampling = FALSE;
        }
    }
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&cinfo);
    result->width = static_cast<int>(cinfo.output_width);
    result->height = static_cast<int>(cinfo.output_height);
    // The number of components in the file, not in `pixels`, which has three bytes per pixel: a
    // grey picture decoded to RGB gives 1 here.
    result->components = cinfo.num_components;
    for (int c = 0; c < cinfo.num_components && c < 3; ++c) {
        result->hSampling[static_cast<std::size_t>(c)] = cinfo.comp_info[c].h_samp_factor;
        result->vSampling[static_cast<std::size_t>(c)] = cinfo.comp_info[c].v_samp_factor;
    }
    const std::size_t rowBytes = static_cast<std::size_t>(result->width) * 3;
    result->pixels.assign(rowBytes * static_cast<std::size_t>(result->height), 0);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row =
            result->pixels.data() + static_cast<std::size_t>(cinfo.output_scanline) * rowBytes;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
}

void readCoefficientsInto(jpeg_decompress_struct& cinfo, JpegCoefficients* result) {
    result->width = static_cast<int>(cinfo.image_width);
    result->height = static_cast<int>(cinfo.image_height);
    // Replaces jpeg_start_decompress and the scanline loop. The arrays belong to the decompressor,
    // so their contents are copied out before it is destroyed.
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&cinfo);
    result->planes.resize(static_cast<std::size_t>(cinfo.num_components));
    for (int c = 0; c < cinfo.num_components; ++c) {
        const jpeg_component_info& info = cinfo.comp_info[c];
        CoefficientPlane& plane = result->planes[static_cast<std::size_t>(c)];
        plane.hSampling = info.h_samp_factor;
        plane.vSampling = info.v_samp_factor;
        plane.quantTable = info.quant_tbl_no;
        // The scan codes whole MCUs, so the coded blocks cover the MCU grid.
        plane.blocksWide = static_cast<int>(cinfo.MCUs_per_row) * info.h_samp_factor;
        // For an interleaved 20 x 20 picture with 2 x 2 luma sampling, an MCU covers 16 x 16
        // pixels and the grid is 2 x 2. Luma then has 4 x 4 blocks and each chroma plane 2 x 2,
        // padding included.
        plane.blocksHigh = static_cast<int>(cinfo.total_iMCU_rows) * info.v_samp_factor;
        for (int k = 0; k < 64; ++k) {
            // libjpeg keeps both the table and the coefficients in natural order, not zigzag, so
            // quant[k] belongs to entry k of a block.
            plane.quant[static_cast<std::size_t>(k)] = info.quant_table->quantval[k];
        }
        plane.blocks.resize(static_cast<std::size_t>(plane.blocksWide) *
                            static_cast<std::size_t>(plane.blocksHigh));
        for (int by = 0; by < plane.blocksHigh; ++by) {
            // Gives read-only access to one row of blocks, valid until the next access, so the row
            // is copied at once.
            JBLOCKARRAY row =
                (*cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo), arrays[c],
                                                 static_cast<JDIMENSION>(by), 1, FALSE);
            for (int bx = 0; bx < plane.blocksWide; ++bx) {
                auto& block = plane.blocks[static_cast<std::size_t>(by * plane.blocksWide + bx)];
                for (int k = 0; k < 64; ++k) {
                    block[static_cast<std::size_t>(k)] = row[0][bx][k];
                }
            }
        }
    }
}

// The outcome of a reading in `result`.
void settle(bool ok, const ErrorManager& manager, JpegReading& result) {
    result.ok = ok;
    // Set after a failure too, so warnings that came before the fatal error are kept.
    result.warnings = static_cast<int>(result.warningTexts.size());
    if (!ok) {
        result.error = manager.message;
    }
}

} // namespace

DecodedJpeg decodeJpeg(std::span<const std::uint8_t> bytes, JpegOutput output) {
    DecodedJpeg result;
    ErrorManager manager{};
    // The result lives one frame above the setjmp, so its contents stay well defined after a jump.
    // The lambda captures only this pointer and an enum, which need no destructor.
    DecodedJpeg* into = &result;
    const bool ok = readJpeg(
        bytes, manager, result.warningTexts,
        [into, output](jpeg_decompress_struct& cinfo) { readPixels(cinfo, output, into); });
    settle(ok, manager, result);
    return result;
}

JpegCoefficients readCoefficients(std::span<const std::uint8_t> bytes) {
    JpegCoefficients result;
    ErrorManager manager{};
    JpegCoefficients* into = &result;
    const bool ok =
        readJpeg(bytes, manager, result.warningTexts,
                 [into](jpeg_decompress_struct& cinfo) { readCoefficientsInto(cinfo, into); });
    settle(ok, manager, result);
    return result;
}

Bytes compressJpeg(const std::uint8_t* rgb, int width, int height, const CompressOptions& options) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr error{};
    cinfo.err = jpeg_std_error(&error);
    jpeg_create_compress(&cinfo);
    // A null buffer makes jpeg_mem_dest allocate with malloc and grow the memory as needed; the
    // caller has to free it.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // Needs the input colour space already set, and resets the coding parameters, so quality,
    // optimisation and sampling must follow it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, options.quality, TRUE);
    cinfo.optimize_coding = options.optimize ? TRUE : FALSE;
    // Chroma keeps its default factors of 1 x 1, so luma 2 x 2 gives 4:2:0, 2 x 1 gives 4:2:2 and
    // 1 x 1 gives 4:4:4.
    cinfo.comp_info[0].h_samp_factor = options.lumaH;
    cinfo.comp_info[0].v_samp_factor = options.lumaV;
    jpeg_start_compress(&cinfo, TRUE);
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 3;
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row =
            const_cast<JSAMPROW>(rgb + static_cast<std::size_t>(cinfo.next_scanline) * rowBytes);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    // buffer and size are final only after jpeg_finish_compress. Destroying the compressor does
    // not release the buffer, hence the separate free.
    Bytes out(buffer, buffer + size);
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return out;
}

} // namespace haldentest
