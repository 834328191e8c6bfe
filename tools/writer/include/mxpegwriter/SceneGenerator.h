#pragma once

#include "mxpegwriter/RgbImage.h"

#include <cstdint>
#include <vector>

namespace mxpegwriter {

struct SceneOptions {
    int objectCount = 3;
    // Object extent as a fraction of the smaller picture side (each object
    // draws its size between half of this and this).
    double objectSize = 0.2;
    // Largest speed in pixels per frame; each object draws 1..maxSpeed per axis.
    int maxSpeed = 4;
};

// Synthetic camera scenes: a still, textured background (multi-octave value
// noise over gradients and a few soft-edged shapes, so that blocks carry real
// AC energy like a photograph) with textured objects that move in straight
// lines and bounce off the picture's borders. Everything follows from the
// seed through an integer PRNG, so a scene is the same on every platform
// and frame(i) can be asked for in any order.
class SceneGenerator {
public:
    SceneGenerator(int width, int height, std::uint64_t seed, const SceneOptions& options = {});

    // The picture at frame index (>= 0). The caller owns the result.
    RgbImage frame(int index) const;
    const RgbImage& background() const { return m_background; }

private:
    struct Object {
        int width, height;
        int x0, y0, vx, vy; // start position and velocity, pixels per frame
        bool ellipse;
        std::uint8_t colour[3];
        int stripePeriod;
        std::uint32_t textureSeed;
    };

    RgbImage m_background;
    std::vector<Object> m_objects;
};

} // namespace mxpegwriter
