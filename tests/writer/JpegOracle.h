#pragma once

// libjpeg-turbo as an independent reader of what the writer produces.

#include "mxpegwriter/RgbImage.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace writertest {

struct DecodedJpeg {
    bool ok = false;
    std::string error;
    int warnings = 0; // libjpeg warnings (corrupt data, extraneous bytes, ...)
    int width = 0;
    int height = 0;
    int components = 0;
    std::array<int, 3> hSampling{};
    std::array<int, 3> vSampling{};
    mxpegwriter::RgbImage picture;
};

// Decodes to RGB with libjpeg's defaults (islow IDCT, fancy upsampling).
DecodedJpeg decodeJpeg(std::span<const std::uint8_t> bytes);

struct CoefficientPlane {
    int hSampling = 0;
    int vSampling = 0;
    int blocksWide = 0; // every coded block, padding MCUs included
    int blocksHigh = 0;
    std::vector<std::array<std::int16_t, 64>> blocks; // row-major, natural order
    std::array<std::uint16_t, 64> quant{};            // natural order
    const std::array<std::int16_t, 64>& block(int bx, int by) const {
        return blocks[static_cast<std::size_t>(by * blocksWide + bx)];
    }
};

struct JpegCoefficients {
    bool ok = false;
    std::string error;
    int warnings = 0;
    int width = 0;
    int height = 0;
    std::vector<CoefficientPlane> planes;
};

// The quantised coefficients as libjpeg reads them (jpeg_read_coefficients).
JpegCoefficients readCoefficients(std::span<const std::uint8_t> bytes);

// A JPEG made by libjpeg itself with jpeg_set_quality(quality, baseline),
// standard Huffman tables, 4:2:0.
std::vector<std::uint8_t> libjpegCompress(const mxpegwriter::RgbImage& picture, int quality);

// PSNR in dB over all R, G, B bytes, and over the JFIF luma of each pixel
// (which leaves out what chroma subsampling loses).
double psnr(const mxpegwriter::RgbImage& a, const mxpegwriter::RgbImage& b);
double lumaPsnr(const mxpegwriter::RgbImage& a, const mxpegwriter::RgbImage& b);

} // namespace writertest
