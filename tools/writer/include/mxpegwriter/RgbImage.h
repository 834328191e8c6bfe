#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mxpegwriter {

// A picture as the pipeline delivers it: height rows of 3 x width bytes, each
// pixel R, G, B, top row first, no padding between rows. Owns its pixels.
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels; // size 3 * width * height

    RgbImage() = default;
    RgbImage(int w, int h)
        : width(w), height(h),
          pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3U, 0) {}

    std::size_t offset(int x, int y) const {
        return (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                static_cast<std::size_t>(x)) *
               3U;
    }
    std::uint8_t* at(int x, int y) { return pixels.data() + offset(x, y); }
    const std::uint8_t* at(int x, int y) const { return pixels.data() + offset(x, y); }

    bool operator==(const RgbImage&) const = default;
};

} // namespace mxpegwriter
