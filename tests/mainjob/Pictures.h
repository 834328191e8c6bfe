// Expected pictures of the simulated camera and the picture files of the
// program, read back: PPM by hand, JPEG with libjpeg-turbo (through
// camsim::decodeAsMxpeg, which decodes as the MxPEG decoder shows a picture).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <camsim/Content.h>
#include <camsim/ExpectedPicture.h>

#include "ProgramRunner.h"

namespace mainjob {

using mxpegwriter::RgbImage;

// The pictures a client of `camera` sees after frames 0 .. count-1.
inline std::vector<RgbImage> expectedPictures(const camsim::SceneConfig& scene,
                                              const std::string& camera, camsim::StreamKind kind,
                                              int count) {
    camsim::SceneStream stream(scene, camera, kind);
    std::vector<RgbImage> pictures;
    for (int i = 0; i < count; ++i) {
        stream.nextFrame();
        pictures.push_back(camsim::decodeAsMxpeg(stream.writer().canvasJpeg()));
    }
    return pictures;
}

// A binary PPM as the program writes it; an empty picture when it is not one.
inline RgbImage readPpm(const std::string& path) {
    const std::string bytes = slurp(path);
    int width = 0;
    int height = 0;
    int maximum = 0;
    int consumed = 0;
    if (std::sscanf(bytes.c_str(), "P6 %d %d %d%n", &width, &height, &maximum, &consumed) != 3 ||
        maximum != 255 || width <= 0 || height <= 0) {
        return {};
    }
    const std::size_t start = static_cast<std::size_t>(consumed) + 1; // one whitespace byte
    RgbImage picture(width, height);
    if (bytes.size() != start + picture.pixels.size()) {
        return {};
    }
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end(),
              picture.pixels.begin());
    return picture;
}

// A complete JPEG file (ends with EOI) decoded; an empty picture otherwise.
inline RgbImage readJpeg(const std::string& path) {
    const std::string bytes = slurp(path);
    if (bytes.size() < 4 || static_cast<unsigned char>(bytes[bytes.size() - 2]) != 0xFF ||
        static_cast<unsigned char>(bytes[bytes.size() - 1]) != 0xD9) {
        return {};
    }
    try {
        return camsim::decodeAsMxpeg(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    } catch (const std::exception&) {
        return {};
    }
}

inline int maxDifference(const RgbImage& a, const RgbImage& b) {
    if (a.width != b.width || a.height != b.height) {
        return 256;
    }
    int worst = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) {
        worst = std::max(worst, std::abs(int(a.pixels[i]) - int(b.pixels[i])));
    }
    return worst;
}

inline double psnr(const RgbImage& a, const RgbImage& b) {
    if (a.width != b.width || a.height != b.height || a.pixels.empty()) {
        return 0;
    }
    double sum = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) {
        const double d = double(a.pixels[i]) - double(b.pixels[i]);
        sum += d * d;
    }
    const double mse = sum / static_cast<double>(a.pixels.size());
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Matches each picture, in order, with a later expected picture than the one
// before (frames may be dropped, never reordered): the first one within the
// decoders' IDCT tolerance. Returns the matched frame indices; a test
// failure for a picture without a match.
inline std::vector<int> matchInOrder(const std::vector<RgbImage>& pictures,
                                     const std::vector<RgbImage>& expected) {
    std::vector<int> indices;
    std::size_t from = 0;
    for (std::size_t k = 0; k < pictures.size(); ++k) {
        std::size_t j = from;
        while (j < expected.size() && maxDifference(pictures[k], expected[j]) > 4) {
            ++j;
        }
        if (j == expected.size()) {
            ADD_FAILURE() << "picture " << k + 1 << " (" << pictures[k].width << "x"
                          << pictures[k].height << ") is none of the camera's pictures from frame "
                          << from << " on";
            return indices;
        }
        indices.push_back(static_cast<int>(j));
        from = j + 1;
    }
    return indices;
}

// The best PSNR of a picture against any expected picture: a picture that
// went through JPEG once more is not exact, but far closer to its own frame
// than to anything else.
inline double bestPsnr(const RgbImage& picture, const std::vector<RgbImage>& expected) {
    double best = 0;
    for (const RgbImage& e : expected) {
        best = std::max(best, psnr(picture, e));
    }
    return best;
}

} // namespace mainjob
