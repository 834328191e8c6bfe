#pragma once

// PNG files from RGB pictures with libpng. The defaults are chosen for
// writing every frame of a stream: zlib level 1 with the "sub" filter on
// every row costs a little in bytes and is several times faster than
// libpng's own adaptive filtering at a higher level.

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "mximaging/RgbView.h"

namespace mximaging {

class PngError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

constexpr int kDefaultPngLevel = 1;

// The PNG file of `picture` at zlib `level` 0..9 (std::invalid_argument
// otherwise), appended to `out`. Level 1 and above use the "sub" filter on
// every row; level 0 stores the rows unfiltered. PngError with libpng's
// text when it fails.
void encodePng(const RgbView& picture, int level, std::vector<std::uint8_t>& out);

} // namespace mximaging
