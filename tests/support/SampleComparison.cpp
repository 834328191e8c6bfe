/*
 * Sorts the pixels of an RGB picture into exact, within one and outside by converting the
 * reference samples with mx::convertYCbCrToRgb and, where that misses, trying neighbouring sample
 * triples. Each pixel lands in one class, so the three counts add up to pixels.
 */
#include "SampleComparison.h"

#include <cstdlib>
#include <sstream>

#include <mxpeg/TileColour.h>

namespace haldentest {

// Without outside pixels the position prints as -1,-1.
std::string SampleComparison::describe() const {
    std::ostringstream text;
    text << pixels << " pixels: " << exact << " exact, " << withinOne
         << " within +-1 of the oracle's samples, " << outside << " outside (first at "
         << firstOutsideX << "," << firstOutsideY << "); largest RGB channel difference "
         << maxChannelDifference;
    return text.str();
}

SampleComparison compareWithSamples(const std::uint8_t* rgb, const std::uint8_t* ycc, int width,
                                    int height) {
    SampleComparison result;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Widened before multiplying so large pictures don't overflow int; at width 100, x 2,
            // y 1 gives byte 306.
            const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                    static_cast<std::size_t>(x)) *
                                   3;
            const std::uint8_t* ours = rgb + at;
            const std::uint8_t* s = ycc + at;
            unsigned char expected[3];
            mx::convertYCbCrToRgb(s[0], s[1], s[2], expected);
            ++result.pixels;
            for (int ch = 0; ch < 3; ++ch) {
                // Taken before the pixel is classed, so the maximum also covers pixels later
                // counted as within one.
                const int d = std::abs(ours[ch] - expected[ch]);
                if (d > result.maxChannelDifference) {
                    result.maxChannelDifference = d;
                }
            }
            if (ours[0] == expected[0] && ours[1] == expected[1] && ours[2] == expected[2]) {
                ++result.exact;
                continue;
            }
            bool found = false;
            // Up to 27 triples; found in all three conditions ends the whole search at the first
            // match.
            for (int dy = -1; dy <= 1 && !found; ++dy) {
                for (int du = -1; du <= 1 && !found; ++du) {
                    for (int dv = -1; dv <= 1 && !found; ++dv) {
                        const int yy = s[0] + dy, cb = s[1] + du, cr = s[2] + dv;
                        // A sample of 255 has no neighbour 256, so such triples are skipped.
                        if (yy < 0 || yy > 255 || cb < 0 || cb > 255 || cr < 0 || cr > 255) {
                            continue;
                        }
                        unsigned char candidate[3];
                        mx::convertYCbCrToRgb(yy, cb, cr, candidate);
                        found = candidate[0] == ours[0] && candidate[1] == ours[1] &&
                                candidate[2] == ours[2];
                    }
                }
            }
            if (found) {
                ++result.withinOne;
            } else {
                // Tested before the increment, so only the first outside pixel in row order is
                // kept.
                if (result.outside == 0) {
                    result.firstOutsideX = x;
                    result.firstOutsideY = y;
                }
                ++result.outside;
            }
        }
    }
    return result;
}

} // namespace haldentest
