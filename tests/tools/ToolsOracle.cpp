/*
 * Judges pictures for the tool tests by decoding a reference JPEG and comparing samples, and reads
 * and writes the files those tests exchange. JPEG decoding and the per-pixel comparison are
 * delegated to the haldentest helpers; the functions here share no state. A failed comparison is
 * reported through an error string, a failed write by an exception, and a malformed PPM by a false
 * result.
 */
#include "ToolsOracle.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace toolstest {

DecodedJpeg decodeJpeg(const Bytes& jpeg, bool ycbcr) {
    return haldentest::decodeJpeg(jpeg, ycbcr ? haldentest::JpegOutput::YCbCr
                                              : haldentest::JpegOutput::Rgb);
}

PictureComparison compareWithJpeg(const std::vector<std::uint8_t>& rgb, int width, int height,
                                  const Bytes& expectedJpeg, std::string& error) {
    const DecodedJpeg samples = decodeJpeg(expectedJpeg, true);
    if (!samples.ok) {
        error = "expected picture: " + samples.error;
        return {};
    }
    // The comparison below gets bare pointers plus one width and height, so both buffers must be
    // known to have that size first.
    if (samples.width != width || samples.height != height ||
        rgb.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3) {
        error = "size " + std::to_string(width) + "x" + std::to_string(height) + ", expected " +
                std::to_string(samples.width) + "x" + std::to_string(samples.height);
        // The empty result carries no verdict; callers must check error first, which is left
        // untouched on success.
        return {};
    }
    return haldentest::compareWithSamples(rgb.data(), samples.pixels.data(), width, height);
}

double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) {
        return 0.0;
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        sum += d * d;
    }
    const double mse = sum / static_cast<double>(a.size());
    // Equal inputs would divide by zero, hence the fixed 99; a mean squared error of 1 gives about
    // 48.1 dB.
    return mse == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

bool parsePpm(const Bytes& file, int& width, int& height, std::vector<std::uint8_t>& rgb) {
    // The program writes exactly "P6\n<w> <h>\n255\n".
    int maximum = 0;
    int consumed = 0;
    const std::string head(
        file.begin(), file.begin() + static_cast<long>(std::min<std::size_t>(file.size(), 32)));
    // %n does not count towards sscanf's result, so a full match returns 3.
    if (std::sscanf(head.c_str(), "P6\n%d %d\n%d\n%n", &width, &height, &maximum, &consumed) != 3 ||
        maximum != 255 || consumed == 0) {
        return false;
    }
    const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
    // Neither truncated nor trailing data passes: 640x480 needs 15 + 921600 bytes.
    if (file.size() != static_cast<std::size_t>(consumed) + size) {
        return false;
    }
    rgb.assign(file.begin() + consumed, file.end());
    return true;
}

Bytes makePpm(int width, int height, const std::vector<std::uint8_t>& rgb) {
    const std::string head =
        "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    Bytes out(head.begin(), head.end());
    out.insert(out.end(), rgb.begin(), rgb.end());
    return out;
}

} // namespace toolstest
