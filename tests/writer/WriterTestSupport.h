#pragma once

#include "JpegOracle.h"
#include "MarkerScanner.h"
#include "mxpegwriter/RgbImage.h"
#include "mxpegwriter/StreamWriter.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace writertest {

// Tiles (raster indices) with at least one pixel inside the picture that
// differs between a and b: computed here from pixels, apart from the writer.
inline std::vector<int> differingTiles(const mxpegwriter::RgbImage& a,
                                       const mxpegwriter::RgbImage& b) {
    const int tilesX = (a.width + 15) / 16;
    const int tilesY = (a.height + 15) / 16;
    std::vector<int> tiles;
    for (int t = 0; t < tilesX * tilesY; ++t) {
        const int x0 = (t % tilesX) * 16;
        const int y0 = (t / tilesX) * 16;
        bool differs = false;
        for (int y = y0; y < std::min(y0 + 16, a.height) && !differs; ++y) {
            for (int x = x0; x < std::min(x0 + 16, a.width) && !differs; ++x) {
                differs = std::memcmp(a.at(x, y), b.at(x, y), 3) != 0;
            }
        }
        if (differs) {
            tiles.push_back(t);
        }
    }
    return tiles;
}

// The tiles whose bits are set in an MXM bitmask of tileCount bits.
inline std::vector<int> bitmaskTiles(const std::vector<std::uint8_t>& bitmask, int tileCount) {
    std::vector<int> tiles;
    for (int t = 0; t < tileCount; ++t) {
        if (bitmask[static_cast<std::size_t>(t / 8)] & (0x80 >> (t % 8))) {
            tiles.push_back(t);
        }
    }
    return tiles;
}

inline void appendSegmentBytes(std::vector<std::uint8_t>& out, const Segment& s) {
    out.push_back(0xFF);
    out.push_back(s.marker);
    if (s.marker == 0xD8) {
        return;
    }
    const std::size_t length = s.payload.size() + 2;
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length & 0xFF));
    out.insert(out.end(), s.payload.begin(), s.payload.end());
}

// A 4:2:0 partial frame's scan is a sequence of whole MCUs with DC prediction
// running across them, so it is also the scan of a JPEG one MCU row high and
// one MCU per coded tile wide. Rewriting the frame header that way lets
// libjpeg read the coded tiles in scan order.
inline std::vector<std::uint8_t> partialFrameAsStrip(const ScannedFrame& frame, int codedTiles) {
    std::vector<std::uint8_t> out;
    const int width = 16 * codedTiles;
    for (Segment s : frame.header) {
        if (s.marker == 0xC0) {
            s.payload[1] = 0;
            s.payload[2] = 16;
            s.payload[3] = static_cast<std::uint8_t>(width >> 8);
            s.payload[4] = static_cast<std::uint8_t>(width & 0xFF);
        }
        appendSegmentBytes(out, s);
    }
    out.insert(out.end(), frame.scan.begin(), frame.scan.end());
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
}

// The blocks of one 16 x 16 tile, read from libjpeg's coefficient planes
// (luma top-left, top-right, bottom-left, bottom-right, then Cb and Cr rows).
inline std::vector<std::array<std::int16_t, 64>> tileBlocks(const JpegCoefficients& coefficients,
                                                            int column, int row) {
    std::vector<std::array<std::int16_t, 64>> blocks;
    const CoefficientPlane& luma = coefficients.planes[0];
    const int lumaRows = luma.vSampling; // 2 in 4:2:0; 1 per MCU row in 4:2:2
    const int mcuRowsPerTile = 2 / lumaRows;
    for (int half = 0; half < mcuRowsPerTile; ++half) {
        const int mcuRow = row * mcuRowsPerTile + half;
        for (int by = 0; by < lumaRows; ++by) {
            const int y = mcuRow * lumaRows + by;
            if (y >= luma.blocksHigh) {
                continue;
            }
            for (int bx = 0; bx < 2; ++bx) {
                blocks.push_back(luma.block(2 * column + bx, y));
            }
        }
    }
    for (int c = 1; c < 3; ++c) {
        const CoefficientPlane& chroma = coefficients.planes[static_cast<std::size_t>(c)];
        for (int half = 0; half < mcuRowsPerTile; ++half) {
            const int y = row * mcuRowsPerTile + half;
            if (y < chroma.blocksHigh) {
                blocks.push_back(chroma.block(column, y));
            }
        }
    }
    return blocks;
}

} // namespace writertest
