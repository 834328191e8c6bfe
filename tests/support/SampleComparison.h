#pragma once

// An RGB picture against a JPEG's Y, Cb, Cr samples (as decodeJpeg gives
// them with JpegOutput::YCbCr) under the MxPEG decoder's colour formula. Two
// decoders' integer IDCTs may differ by 1 per sample, so a pixel counts as
// equal when samples each within +-1 of libjpeg's give exactly its RGB.

#include <cstdint>
#include <string>

namespace haldentest {

struct SampleComparison {
    long pixels = 0;
    long exact = 0;               // RGB equals the formula applied to the samples
    long withinOne = 0;           // equals it for samples each within +-1 of them
    long outside = 0;             // neither: a real difference
    int maxChannelDifference = 0; // largest |ours - formula(samples)| of any channel
    int firstOutsideX = -1, firstOutsideY = -1;
    std::string describe() const;
};

// `rgb` and `ycc`: height rows of 3 * width bytes, top row first.
SampleComparison compareWithSamples(const std::uint8_t* rgb, const std::uint8_t* ycc, int width,
                                    int height);

} // namespace haldentest
