#pragma once

#include <cstddef>
#include <cstdint>

namespace mximaging {

// `height` rows of 3 x `width` bytes (R, G, B), `bytesPerRow` apart, top
// row first. Not owned.
struct RgbView {
    const std::uint8_t* rgb = nullptr;
    int width = 0;
    int height = 0;
    std::size_t bytesPerRow = 0;
};

} // namespace mximaging
