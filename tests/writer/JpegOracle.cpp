/*
 * Adapts the shared haldentest JPEG helpers to the writer's RgbImage and scores how far two such
 * pictures differ, so a test can decode a frame and compare it with its source.
 */
#include "JpegOracle.h"

#include <cmath>
#include <utility>

namespace writertest {

DecodedJpeg decodeJpeg(std::span<const std::uint8_t> bytes) {
    haldentest::DecodedJpeg decoded = haldentest::decodeJpeg(bytes, haldentest::JpegOutput::Rgb);
    DecodedJpeg result;
    // Copied on failure too, so callers check ok before using the picture.
    result.ok = decoded.ok;
    result.error = decoded.error;
    result.warnings = decoded.warnings;
    result.width = decoded.width;
    result.height = decoded.height;
    result.components = decoded.components;
    result.hSampling = decoded.hSampling;
    result.vSampling = decoded.vSampling;
    result.picture.width = decoded.width;
    result.picture.height = decoded.height;
    result.picture.pixels = std::move(decoded.pixels);
    return result;
}

std::vector<std::uint8_t> libjpegCompress(const mxpegwriter::RgbImage& picture, int quality) {
    // Only quality is set; sampling and Huffman tables rest on the defaults of CompressOptions.
    haldentest::CompressOptions options;
    options.quality = quality;
    return haldentest::compressJpeg(picture.pixels.data(), picture.width, picture.height, options);
}

double psnr(const mxpegwriter::RgbImage& a, const mxpegwriter::RgbImage& b) {
    double sum = 0.0;
    // The size of a sets the range, so b needs at least as many bytes.
    for (std::size_t i = 0; i < a.pixels.size(); ++i) {
        const double d = static_cast<double>(a.pixels[i]) - static_cast<double>(b.pixels[i]);
        sum += d * d;
    }
    const double mse = sum / static_cast<double>(a.pixels.size());
    // Identical pictures would divide by zero, hence the fixed 99 dB; an mse of 1 gives about 48.1
    // dB.
    return mse == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

double lumaPsnr(const mxpegwriter::RgbImage& a, const mxpegwriter::RgbImage& b) {
    double sum = 0.0;
    const std::size_t pixels = a.pixels.size() / 3;
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* p = &a.pixels[3 * i];
        const std::uint8_t* q = &b.pixels[3 * i];
        // Weighting signed differences equals subtracting unrounded lumas: red off by 10 alone
        // gives 2.99, all three off by 10 give 10.
        const double d = 0.299 * (p[0] - q[0]) + 0.587 * (p[1] - q[1]) + 0.114 * (p[2] - q[2]);
        sum += d * d;
    }
    const double mse = sum / static_cast<double>(pixels);
    return mse == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

} // namespace writertest
