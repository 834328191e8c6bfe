#pragma once

// libjpeg-turbo as the independent reader for the tools' tests: expected
// pictures from the stream writer's canvas JPEGs, checks of JPEG files, and
// small file helpers.

#include <cstdint>
#include <string>
#include <vector>

namespace toolstest {

using Bytes = std::vector<std::uint8_t>;

// A JPEG as libjpeg-turbo reads it.
struct DecodedJpeg {
    bool ok = false;
    std::string error;
    int warnings = 0; // "premature end of data segment", "extraneous bytes", ...
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels; // RGB (or YCbCr when asked), rows packed
};

// `ycbcr`: the samples without colour conversion and without fancy
// upsampling, so each chroma sample covers its own pixels, as in the
// decoder; otherwise RGB with libjpeg's defaults.
DecodedJpeg decodeJpeg(const Bytes& jpeg, bool ycbcr);

// How a decoded RGB picture compares with a JPEG's samples under the scan
// decoder's colour formula. The two decoders' integer IDCTs may differ by 1
// per sample, so a pixel counts as equal when some samples each within +-1
// of libjpeg's give exactly its RGB.
struct PictureComparison {
    long pixels = 0;
    long exact = 0;
    long withinOne = 0;
    long outside = 0;
    int firstOutsideX = -1, firstOutsideY = -1;
    std::string describe() const;
};
PictureComparison compareWithJpeg(const std::vector<std::uint8_t>& rgb, int width, int height,
                                  const Bytes& expectedJpeg, std::string& error);

// PSNR in dB over all bytes (99 for equal pictures).
double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& bytes);

// A binary PPM: false when it is not one.
bool parsePpm(const Bytes& file, int& width, int& height, std::vector<std::uint8_t>& rgb);
Bytes makePpm(int width, int height, const std::vector<std::uint8_t>& rgb);

} // namespace toolstest
