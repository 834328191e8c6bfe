/*
 * Shrinks an RGB picture by averaging blocks of source pixels, and works out a matching height.
 * shrinkRgb fixes the output column of every source column once, then for each output row adds the
 * source rows of its band into per-column sums and divides by the number of pixels added. No
 * source pixel is left out or counted twice.
 */
#include "mximaging/Scale.h"

#include <stdexcept>
#include <string>

namespace mximaging {

// Adding half the divisor rounds to the nearest: 640x480 at width 333 gives (480 * 333 + 320) /
// 640 = 250, where plain division gives 249. Sizes below 1 give 1 instead of a division by zero.
int scaledHeight(int fromWidth, int fromHeight, int width) {
    if (fromWidth < 1 || fromHeight < 1 || width < 1) {
        return 1;
    }
    const long long height =
        (static_cast<long long>(fromHeight) * width + fromWidth / 2) / fromWidth;
    return height < 1 ? 1 : static_cast<int>(height);
}

void shrinkRgb(const RgbView& picture, int width, int height, std::vector<std::uint8_t>& out) {
    if (picture.rgb == nullptr || width < 1 || height < 1 || width > picture.width ||
        height > picture.height) {
        throw std::invalid_argument("cannot shrink " + std::to_string(picture.width) + "x" +
                                    std::to_string(picture.height) + " to " +
                                    std::to_string(width) + "x" + std::to_string(height));
    }
    // Output column of each source column: [x * W / w, (x + 1) * W / w)
    // belongs to x, so every output pixel covers at least one source pixel.
    std::vector<int> column(static_cast<std::size_t>(picture.width));
    // Source columns per output column. From 5 to 2 columns, output 0 takes [0, 2) and output 1
    // takes [2, 5), so the counts are 2 and 3.
    std::vector<std::uint32_t> count(static_cast<std::size_t>(width), 0);
    for (int x = 0; x < width; ++x) {
        const long long from = static_cast<long long>(x) * picture.width / width;
        const long long to = static_cast<long long>(x + 1) * picture.width / width;
        for (long long s = from; s < to; ++s) {
            column[static_cast<std::size_t>(s)] = x;
        }
        count[static_cast<std::size_t>(x)] = static_cast<std::uint32_t>(to - from);
    }
    std::vector<std::uint32_t> sums(3 * static_cast<std::size_t>(width));
    out.resize(3 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    std::uint8_t* target = out.data();
    for (int y = 0; y < height; ++y) {
        // Rows are split by the same rule as columns; height <= picture.height keeps the band from
        // being empty.
        const int from = static_cast<int>(static_cast<long long>(y) * picture.height / height);
        const int to = static_cast<int>(static_cast<long long>(y + 1) * picture.height / height);
        std::fill(sums.begin(), sums.end(), 0u);
        for (int sy = from; sy < to; ++sy) {
            const std::uint8_t* row =
                picture.rgb + static_cast<std::size_t>(sy) * picture.bytesPerRow;
            for (int sx = 0; sx < picture.width; ++sx) {
                std::uint32_t* sum =
                    &sums[3 * static_cast<std::size_t>(column[static_cast<std::size_t>(sx)])];
                sum[0] += row[3 * sx];
                sum[1] += row[3 * sx + 1];
                sum[2] += row[3 * sx + 2];
            }
        }
        const std::uint32_t rows = static_cast<std::uint32_t>(to - from);
        for (int x = 0; x < width; ++x) {
            // At least 1, so the division below is defined. Adding n / 2 rounds the mean: a sum of
            // 1023 over 6 pixels is 170.5 and gives 1026 / 6 = 171.
            const std::uint32_t n = count[static_cast<std::size_t>(x)] * rows;
            for (int c = 0; c < 3; ++c) {
                *target++ = static_cast<std::uint8_t>(
                    (sums[3 * static_cast<std::size_t>(x) + static_cast<std::size_t>(c)] + n / 2) /
                    n);
            }
        }
    }
}

} // namespace mximaging
