/*
 * Builds a textured still picture once and draws moving objects over a copy of it on request. The
 * constructor takes its random choices from one generator in sequence, so an added or removed draw
 * changes what follows it; the noise functions instead hash coordinates with a seed and keep no
 * state. frame() computes each object's position directly from the index and leaves the members
 * unchanged, so no frame depends on an earlier one.
 */
#include "mxpegwriter/SceneGenerator.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace mxpegwriter {

namespace {

// splitmix64: a small, well-mixed generator whose output is fixed by the
// seed alone (std distributions differ between standard libraries).
struct Random {
    std::uint64_t state;
    // The additions and multiplications wrap modulo 2^64, which unsigned arithmetic defines.
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Uniform in lo..hi inclusive.
    int range(int lo, int hi) {
        // Needs hi >= lo: with hi = lo - 1 the divisor would be 0. Negative bounds work, since the
        // remainder is added to lo.
        return lo + static_cast<int>(next() % static_cast<std::uint64_t>(hi - lo + 1));
    }
};

// Maps a lattice point or pixel to 32 mixed bits. The casts to unsigned make negative coordinates
// and overflowing products wrap in a defined way.
std::uint32_t hash3(int x, int y, std::uint32_t seed) {
    std::uint32_t h = seed ^ 0x27D4EB2DU;
    h ^= static_cast<std::uint32_t>(x) * 0x85EBCA6BU;
    h = (h << 13) | (h >> 19);
    h ^= static_cast<std::uint32_t>(y) * 0xC2B2AE35U;
    h *= 0x9E3779B1U;
    h ^= h >> 16;
    h *= 0x85EBCA6BU;
    h ^= h >> 13;
    return h;
}

// Value noise in -1..1 with lattice spacing `period` pixels, smooth
// (cubic-weighted bilinear) between lattice points.
double valueNoise(double x, double y, int period, std::uint32_t seed) {
    const double fx = x / period;
    const double fy = y / period;
    // floor rather than truncation keeps the fraction in 0..1 for negative coordinates too, so the
    // noise has no seam at 0.
    const double ix = std::floor(fx);
    const double iy = std::floor(fy);
    const double tx = fx - ix;
    const double ty = fy - iy;
    // The weight is 0 and 1 at the lattice points with zero slope there, which hides the lattice
    // lines. For x = 80 and period 64 the position is 1.25, between columns 1 and 2, and column 2
    // gets weight 0.15625.
    const double wx = tx * tx * (3.0 - 2.0 * tx);
    const double wy = ty * ty * (3.0 - 2.0 * ty);
    const int x0 = static_cast<int>(ix);
    const int y0 = static_cast<int>(iy);
    auto lattice = [seed](int lx, int ly) {
        // The low 16 bits, 0..65535, are scaled to exactly -1..1.
        return static_cast<double>(hash3(lx, ly, seed) & 0xFFFFU) / 32767.5 - 1.0;
    };
    const double top = lattice(x0, y0) * (1.0 - wx) + lattice(x0 + 1, y0) * wx;
    const double bottom = lattice(x0, y0 + 1) * (1.0 - wx) + lattice(x0 + 1, y0 + 1) * wx;
    return top * (1.0 - wy) + bottom * wy;
}

// Five octaves from coarse to fine: periods 64 down to 4 pixels give detail
// at block scale and below; amplitudes fall off with frequency as in a photograph.
double fractalNoise(double x, double y, std::uint32_t seed) {
    // The weights add up to 1, so the sum stays within -1..1. Each octave has its own seed so that
    // their lattices are unrelated; the callers' offsets of 10 and up stay clear of these.
    return 0.40 * valueNoise(x, y, 64, seed) + 0.25 * valueNoise(x, y, 32, seed + 1) +
           0.16 * valueNoise(x, y, 16, seed + 2) + 0.11 * valueNoise(x, y, 8, seed + 3) +
           0.08 * valueNoise(x, y, 4, seed + 4);
}

std::uint8_t toByte(double v) {
    // Clamping comes before the narrowing cast, so 259.6 becomes 255 instead of wrapping to 4.
    return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// Position along one axis of an object that bounces between 0 and `range`.
int bounce(long position, int range) {
    // An object as large as the picture along this axis cannot move, and a range of 0 would make
    // the period below 0.
    if (range <= 0) {
        return 0;
    }
    // A full trip there and back is 2 x range. With range 10, position 13 folds to 7; position -3
    // has remainder -3, is raised to 17 and folds to 3.
    const long period = 2L * range;
    long m = position % period;
    if (m < 0) {
        m += period;
    }
    return static_cast<int>(m <= range ? m : period - m);
}

} // namespace

SceneGenerator::SceneGenerator(int width, int height, std::uint64_t seed,
                               const SceneOptions& options)
    : m_background(width, height) {
    if (width < 1 || height < 1) {
        throw std::invalid_argument("scene size must be positive");
    }
    Random random{seed};
    const auto noiseSeed = static_cast<std::uint32_t>(random.next());
    double top[3];
    double bottom[3];
    for (int c = 0; c < 3; ++c) {
        // Kept away from 0 and 255 so that the texture rarely saturates.
        top[c] = random.range(60, 195);
        bottom[c] = random.range(60, 195);
    }
    struct Shape {
        int x, y, w, h;
        double colour[3];
        bool round;
    };
    std::vector<Shape> shapes(4);
    for (auto& shape : shapes) {
        // A size of at least 2 keeps the half extents, which the ellipse test divides by, at 1 or
        // more even in tiny pictures.
        shape.w = std::max(2, random.range(width / 8, std::max(width / 8, width / 3)));
        shape.h = std::max(2, random.range(height / 8, std::max(height / 8, height / 3)));
        // A shape may hang over an edge: one 40 pixels wide starts between -10 and width - 20, so
        // about half of it or more stays visible.
        shape.x = random.range(-shape.w / 4, width - shape.w / 2);
        shape.y = random.range(-shape.h / 4, height - shape.h / 2);
        for (double& c : shape.colour) {
            c = random.range(50, 205);
        }
        shape.round = (random.next() & 1U) != 0;
    }
    for (int y = 0; y < height; ++y) {
        // Runs from 0 in the top row to 1 in the bottom row; a picture one row high would
        // otherwise divide by 0.
        const double v = height > 1 ? static_cast<double>(y) / (height - 1) : 0.0;
        for (int x = 0; x < width; ++x) {
            double rgb[3];
            for (int c = 0; c < 3; ++c) {
                rgb[c] = top[c] * (1.0 - v) + bottom[c] * v;
            }
            // Shapes are blended in list order, so a later one covers an earlier one.
            for (const auto& shape : shapes) {
                // Coverage in 0..1 with a 2-pixel soft edge, like a focused lens.
                double inside;
                // Both branches give about half the distance to the edge in pixels, negative
                // outside. For a circle 40 wide, one pixel inside the rim is radius 0.95, and 0.05
                // * 40 / 4 is 0.5, as for a rectangle one pixel in.
                if (shape.round) {
                    const double dx = (x - shape.x - shape.w / 2.0) / (shape.w / 2.0);
                    const double dy = (y - shape.y - shape.h / 2.0) / (shape.h / 2.0);
                    inside =
                        (1.0 - std::sqrt(dx * dx + dy * dy)) * std::min(shape.w, shape.h) / 4.0;
                } else {
                    inside = std::min({x - shape.x, shape.x + shape.w - x, y - shape.y,
                                       shape.y + shape.h - y}) /
                             2.0;
                }
                const double coverage = std::clamp(inside, 0.0, 1.0);
                for (int c = 0; c < 3; ++c) {
                    rgb[c] = rgb[c] * (1.0 - coverage) + shape.colour[c] * coverage;
                }
            }
            // Texture plus a little per-pixel grain (+-6), as a sensor adds.
            const double grain = static_cast<double>(hash3(x, y, noiseSeed + 20) % 13U) - 6.0;
            // Added equally to R, G and B, this changes brightness only; the tint below has a
            // separate seed per channel and so shifts the colour as well.
            const double luma = 50.0 * fractalNoise(x, y, noiseSeed) + grain;
            std::uint8_t* out = m_background.at(x, y);
            for (int c = 0; c < 3; ++c) {
                const double tint =
                    14.0 * valueNoise(x, y, 24, noiseSeed + 10 + static_cast<std::uint32_t>(c));
                out[c] = toByte(rgb[c] + luma + tint);
            }
        }
    }

    const int side = std::min(width, height);
    for (int i = 0; i < options.objectCount; ++i) {
        Object object{};
        // The default 0.2 in a 640 x 480 picture gives 96, so objects measure 48..96 pixels a
        // side. The minimum of 4 keeps them visible in small pictures.
        const int largest = std::max(4, static_cast<int>(side * options.objectSize));
        // Capping the size at the picture's keeps the start ranges below from becoming negative.
        object.width = std::min(width, random.range(std::max(2, largest / 2), largest));
        object.height = std::min(height, random.range(std::max(2, largest / 2), largest));
        object.x0 = random.range(0, width - object.width);
        object.y0 = random.range(0, height - object.height);
        // With a limit of at least 1 and a magnitude drawn from 1 up, no object stands still by
        // choice of speed.
        const int speed = std::max(1, options.maxSpeed);
        object.vx = random.range(1, speed) * ((random.next() & 1U) ? 1 : -1);
        object.vy = random.range(1, speed) * ((random.next() & 1U) ? 1 : -1);
        object.ellipse = (random.next() & 1U) != 0;
        for (auto& c : object.colour) {
            c = static_cast<std::uint8_t>(random.range(0, 255));
        }
        object.stripePeriod = random.range(4, 12);
        object.textureSeed = static_cast<std::uint32_t>(random.next());
        m_objects.push_back(object);
    }
}

RgbImage SceneGenerator::frame(int index) const {
    RgbImage picture = m_background;
    for (const auto& object : m_objects) {
        // bounce returns 0..range, so the whole object lies inside the picture and the pixel
        // writes below need no clipping. From 540 at 4 pixels per frame with range 544, frame 3
        // reaches 552 and folds back to 536.
        const int ox = bounce(object.x0 + static_cast<long>(object.vx) * index,
                              m_background.width - object.width);
        const int oy = bounce(object.y0 + static_cast<long>(object.vy) * index,
                              m_background.height - object.height);
        for (int y = 0; y < object.height; ++y) {
            for (int x = 0; x < object.width; ++x) {
                if (object.ellipse) {
                    // Pixel centres are mapped to -1..1 on both axes, so the unit circle test
                    // yields an ellipse that fills the object's rectangle.
                    const double dx = (x + 0.5) / object.width * 2.0 - 1.0;
                    const double dy = (y + 0.5) / object.height * 2.0 - 1.0;
                    if (dx * dx + dy * dy > 1.0) {
                        continue;
                    }
                }
                // Diagonal stripes and fine noise in the object's own
                // coordinates, so the texture travels with it.
                const bool stripe = ((x + y) / object.stripePeriod) % 2 == 0;
                const double grain = 30.0 * valueNoise(x, y, 6, object.textureSeed);
                std::uint8_t* out = picture.at(ox + x, oy + y);
                for (int c = 0; c < 3; ++c) {
                    const double base = stripe ? object.colour[c] : 255.0 - object.colour[c];
                    // Pulling the colour towards mid-grey limits it to 25.6..229.6 before the
                    // grain of up to 30 either way, so clipping is slight.
                    out[c] = toByte(0.8 * base + 0.2 * 128.0 + grain);
                }
            }
        }
    }
    return picture;
}

} // namespace mxpegwriter
