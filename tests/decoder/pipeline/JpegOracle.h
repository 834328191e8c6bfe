// libjpeg-turbo as the independent decoder: full frames decoded to raw
// YCbCr planes (raw_data_out, so no upsampling and no colour conversion of
// its own, JDCT_ISLOW), and the comparison of our RGB pictures with them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pipeline_test {

// The component planes of one JPEG as libjpeg-turbo decodes them.
struct RawPlanes {
    int width = 0;
    int height = 0;
    int maxH = 1, maxV = 1;   // largest sampling factors
    int h[3] = {}, v[3] = {}; // sampling factors of Y, Cb, Cr
    int stride[3] = {};       // bytes per plane row (whole blocks)
    std::vector<std::uint8_t> plane[3];

    // Sample of component c for picture pixel (x, y): chroma samples cover
    // maxH / h x maxV / v pixels, as the decoder replicates them.
    int sample(int c, int x, int y) const {
        const int cx = x * h[c] / maxH;
        const int cy = y * v[c] / maxV;
        return plane[c][static_cast<std::size_t>(cy) * static_cast<std::size_t>(stride[c]) +
                        static_cast<std::size_t>(cx)];
    }
};

// Decodes a baseline JPEG; an error text instead when libjpeg refuses it.
bool decodeRaw(const std::vector<std::uint8_t>& jpeg, RawPlanes& planes, std::string& error);

// How our RGB picture relates to the oracle's samples under the decoder's
// colour formula.
struct OracleComparison {
    long pixels = 0;
    long exact = 0;               // RGB equals the formula applied to the oracle's samples
    long withinOne = 0;           // equals it for samples each within +-1 of the oracle's
    long outside = 0;             // neither: a real difference
    int maxChannelDifference = 0; // largest |ours - formula(oracle)| of any channel
    int firstOutsideX = -1, firstOutsideY = -1;
};

// `rgb`: height rows of 3 * width bytes, top row first (a dumper segment).
OracleComparison compareWithOracle(const std::vector<std::uint8_t>& rgb, const RawPlanes& planes);

std::string describe(const OracleComparison& c);

} // namespace pipeline_test
