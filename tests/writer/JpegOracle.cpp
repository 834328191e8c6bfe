#include "JpegOracle.h"

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>

namespace writertest {

namespace {

// libjpeg reports fatal errors through error_exit, which must not return; we
// jump back to the setjmp in the calling function. Only libjpeg's C frames
// lie between, so no destructor is skipped. Warnings (msg_level -1) are counted.
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    int warnings;
    char message[JMSG_LENGTH_MAX];
};

void onError(j_common_ptr cinfo) {
    auto* manager = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, manager->message);
    std::longjmp(manager->jump, 1);
}

void onMessage(j_common_ptr cinfo, int level) {
    if (level < 0) {
        ++reinterpret_cast<ErrorManager*>(cinfo->err)->warnings;
    }
}

void install(ErrorManager& manager, jpeg_decompress_struct& cinfo) {
    cinfo.err = jpeg_std_error(&manager.base);
    manager.base.error_exit = onError;
    manager.base.emit_message = onMessage;
    manager.warnings = 0;
    manager.message[0] = 0;
}

} // namespace

DecodedJpeg decodeJpeg(std::span<const std::uint8_t> bytes) {
    DecodedJpeg result;
    jpeg_decompress_struct cinfo{};
    ErrorManager manager{};
    install(manager, cinfo);
    if (setjmp(manager.jump) != 0) {
        result.ok = false;
        result.error = manager.message;
        result.warnings = manager.warnings;
        jpeg_destroy_decompress(&cinfo);
        return result;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    result.width = static_cast<int>(cinfo.output_width);
    result.height = static_cast<int>(cinfo.output_height);
    result.components = cinfo.num_components;
    for (int c = 0; c < cinfo.num_components && c < 3; ++c) {
        result.hSampling[static_cast<std::size_t>(c)] = cinfo.comp_info[c].h_samp_factor;
        result.vSampling[static_cast<std::size_t>(c)] = cinfo.comp_info[c].v_samp_factor;
    }
    result.picture = mxpegwriter::RgbImage(result.width, result.height);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = result.picture.at(0, static_cast<int>(cinfo.output_scanline));
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    result.warnings = manager.warnings;
    jpeg_destroy_decompress(&cinfo);
    result.ok = true;
    return result;
}

JpegCoefficients readCoefficients(std::span<const std::uint8_t> bytes) {
    JpegCoefficients result;
    jpeg_decompress_struct cinfo{};
    ErrorManager manager{};
    install(manager, cinfo);
    if (setjmp(manager.jump) != 0) {
        result.ok = false;
        result.error = manager.message;
        result.warnings = manager.warnings;
        jpeg_destroy_decompress(&cinfo);
        return result;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&cinfo);
    result.width = static_cast<int>(cinfo.image_width);
    result.height = static_cast<int>(cinfo.image_height);
    for (int c = 0; c < cinfo.num_components; ++c) {
        const jpeg_component_info& info = cinfo.comp_info[c];
        CoefficientPlane plane;
        plane.hSampling = info.h_samp_factor;
        plane.vSampling = info.v_samp_factor;
        // The scan codes whole MCUs, so the coded blocks cover the MCU grid.
        plane.blocksWide = static_cast<int>(cinfo.MCUs_per_row) * info.h_samp_factor;
        plane.blocksHigh = static_cast<int>(cinfo.total_iMCU_rows) * info.v_samp_factor;
        for (int k = 0; k < 64; ++k) {
            plane.quant[static_cast<std::size_t>(k)] = info.quant_table->quantval[k];
        }
        for (int by = 0; by < plane.blocksHigh; ++by) {
            JBLOCKARRAY row =
                (*cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo), arrays[c],
                                                 static_cast<JDIMENSION>(by), 1, FALSE);
            for (int bx = 0; bx < plane.blocksWide; ++bx) {
                std::array<std::int16_t, 64> block{};
                for (int k = 0; k < 64; ++k) {
                    block[static_cast<std::size_t>(k)] = row[0][bx][k];
                }
                plane.blocks.push_back(block);
            }
        }
        result.planes.push_back(std::move(plane));
    }
    jpeg_finish_decompress(&cinfo);
    result.warnings = manager.warnings;
    jpeg_destroy_decompress(&cinfo);
    result.ok = true;
    return result;
}

std::vector<std::uint8_t> libjpegCompress(const mxpegwriter::RgbImage& picture, int quality) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr error{};
    cinfo.err = jpeg_std_error(&error);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(picture.width);
    cinfo.image_height = static_cast<JDIMENSION>(picture.height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(picture.at(0, static_cast<int>(cinfo.next_scanline)));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::vector<std::uint8_t> out(buffer, buffer + size);
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return out;
}

double psnr(const mxpegwriter::RgbImage& a, const mxpegwriter::RgbImage& b) {
    double sum = 0.0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) {
        const double d = static_cast<double>(a.pixels[i]) - static_cast<double>(b.pixels[i]);
        sum += d * d;
    }
    const double mse = sum / static_cast<double>(a.pixels.size());
    return mse == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

double lumaPsnr(const mxpegwriter::RgbImage& a, const mxpegwriter::RgbImage& b) {
    double sum = 0.0;
    const std::size_t pixels = a.pixels.size() / 3;
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* p = &a.pixels[3 * i];
        const std::uint8_t* q = &b.pixels[3 * i];
        const double d = 0.299 * (p[0] - q[0]) + 0.587 * (p[1] - q[1]) + 0.114 * (p[2] - q[2]);
        sum += d * d;
    }
    const double mse = sum / static_cast<double>(pixels);
    return mse == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

} // namespace writertest
