#pragma once

// libjpeg-turbo as an independent reader of what the writer produces.

#include "mxpegwriter/RgbImage.h"
#include "support/JpegOracle.h"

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

// The quantised coefficients as libjpeg reads them (jpeg_read_coefficients).
using haldentest::CoefficientPlane;
using haldentest::JpegCoefficients;
using haldentest::readCoefficients;

// A JPEG made by libjpeg itself with jpeg_set_quality(quality, baseline),
// standard Huffman tables, 4:2:0.
std::vector<std::uint8_t> libjpegCompress(const mxpegwriter::RgbImage& picture, int quality);

// PSNR in dB over all R, G, B bytes, and over the JFIF luma of each pixel
// (which leaves out what chroma subsampling loses).
double psnr(const mxpegwriter::RgbImage& a, const mxpegwriter::RgbImage& b);
double lumaPsnr(const mxpegwriter::RgbImage& a, const mxpegwriter::RgbImage& b);

} // namespace writertest
