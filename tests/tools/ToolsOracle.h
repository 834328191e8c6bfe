#pragma once

// libjpeg-turbo as the independent reader for the tools' tests: expected
// pictures from the stream writer's canvas JPEGs, checks of JPEG files, and
// PPM files.

#include <cstdint>
#include <string>
#include <vector>

#include "support/JpegOracle.h"
#include "support/SampleComparison.h"
#include "support/Scratch.h"

namespace toolstest {

using Bytes = std::vector<std::uint8_t>;

// A JPEG as libjpeg-turbo reads it. `ycbcr`: the samples without colour
// conversion and without fancy upsampling, so each chroma sample covers its
// own pixels, as in the decoder; otherwise RGB with libjpeg's defaults.
using haldentest::DecodedJpeg;
DecodedJpeg decodeJpeg(const Bytes& jpeg, bool ycbcr);

// How a decoded RGB picture compares with a JPEG's samples under the scan
// decoder's colour formula (see support/SampleComparison.h).
using PictureComparison = haldentest::SampleComparison;
PictureComparison compareWithJpeg(const std::vector<std::uint8_t>& rgb, int width, int height,
                                  const Bytes& expectedJpeg, std::string& error);

// PSNR in dB over all bytes (99 for equal pictures).
double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

using haldentest::readFile; // throws when the file cannot be read
void writeFile(const std::string& path, const Bytes& bytes);

// A binary PPM: false when it is not one.
bool parsePpm(const Bytes& file, int& width, int& height, std::vector<std::uint8_t>& rgb);
Bytes makePpm(int width, int height, const std::vector<std::uint8_t>& rgb);

} // namespace toolstest
