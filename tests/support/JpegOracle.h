#pragma once

// libjpeg-turbo as the independent reader and writer of JPEG files for the
// test suites: pictures as RGB or as YCbCr samples, the quantised
// coefficients, libjpeg's warnings, and JPEGs made by libjpeg itself.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace haldentest {

using Bytes = std::vector<std::uint8_t>;

enum class JpegOutput {
    // RGB with libjpeg's defaults (islow IDCT, fancy upsampling).
    Rgb,
    // The Y, Cb, Cr samples without colour conversion and without fancy
    // upsampling, so each chroma sample covers its own pixels (as in the
    // MxPEG decoder); islow IDCT.
    YCbCr,
    // RGB by libjpeg's (JFIF) colour conversion, but without fancy
    // upsampling, so each chroma sample covers its own pixels; islow IDCT.
    RgbNearest,
};

// What every reading gives.
struct JpegReading {
    bool ok = false;
    std::string error;
    // libjpeg's warnings ("premature end of data segment", "extraneous
    // bytes", ...): how many, and their texts.
    int warnings = 0;
    std::vector<std::string> warningTexts;
    int width = 0;
    int height = 0;
};

struct DecodedJpeg : JpegReading {
    int components = 0;
    std::array<int, 3> hSampling{};
    std::array<int, 3> vSampling{};
    std::vector<std::uint8_t> pixels; // 3 bytes a pixel, rows packed
};

DecodedJpeg decodeJpeg(std::span<const std::uint8_t> bytes, JpegOutput output);

struct CoefficientPlane {
    int hSampling = 0;
    int vSampling = 0;
    int quantTable = 0; // number of the quantisation table
    int blocksWide = 0; // every coded block, padding MCUs included
    int blocksHigh = 0;
    std::vector<std::array<std::int16_t, 64>> blocks; // row-major, natural order
    std::array<std::uint16_t, 64> quant{};            // natural order
    const std::array<std::int16_t, 64>& block(int bx, int by) const {
        return blocks[static_cast<std::size_t>(by * blocksWide + bx)];
    }
};

struct JpegCoefficients : JpegReading {
    std::vector<CoefficientPlane> planes;
};

// The quantised coefficients as libjpeg reads them (jpeg_read_coefficients).
JpegCoefficients readCoefficients(std::span<const std::uint8_t> bytes);

struct CompressOptions {
    int quality = 75; // jpeg_set_quality(quality, baseline)
    int lumaH = 2;    // luma sampling factors; chroma 1 x 1
    int lumaV = 2;
    bool optimize = false; // libjpeg's own Huffman tables, else the standard ones
};

// A JPEG made by libjpeg from `rgb`: height rows of 3 * width bytes.
Bytes compressJpeg(const std::uint8_t* rgb, int width, int height, const CompressOptions& options);

} // namespace haldentest
