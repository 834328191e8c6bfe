#pragma once

#include <cstdint>
#include <vector>

#include "mximaging/RgbView.h"

namespace mximaging {

// The height that keeps the picture's aspect ratio at `width`, at least 1.
int scaledHeight(int fromWidth, int fromHeight, int width);

// `picture` shrunk to `width` x `height` (each at most the picture's own),
// rows packed into `out`: every output pixel is the mean of the source
// pixels it covers (a box filter), so fine detail averages out instead of
// aliasing. std::invalid_argument for a size out of range.
void shrinkRgb(const RgbView& picture, int width, int height, std::vector<std::uint8_t>& out);

} // namespace mximaging
