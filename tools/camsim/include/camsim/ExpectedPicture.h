#pragma once

// Expected decoded pictures, from the optional library camsim_expected
// (built when libjpeg-turbo is found; link camsim_expected, not camsim).

#include "camsim/Content.h"
#include "mxpegwriter/RgbImage.h"
#include "mxpegwriter/StreamWriter.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace camsim {

// Decodes a baseline JPEG (a full frame or canvasJpeg()) the way the MxPEG
// decoder shows it: libjpeg-turbo's islow IDCT to Y, Cb, Cr without fancy
// upsampling (chroma replicated over its 2 x 2 or 2 x 1 pixels), then
//   R = (1024 Y + 1167 V) >> 10, G = (1024 Y - 403 U - 595 V) >> 10,
//   B = (1024 Y + 2081 U) >> 10, U = Cb - 128, V = Cr - 128, saturated.
// The decoder's own IDCT may differ from libjpeg's by +-1 per sample, so
// compare with a tolerance of a few levels per channel. Throws
// std::runtime_error when libjpeg refuses the data.
mxpegwriter::RgbImage decodeAsMxpeg(std::span<const std::uint8_t> jpeg);

// The picture after frame `index` of the stream a client asking for
// `camera` gets: replays frames 0..index of a fresh SceneStream.
mxpegwriter::RgbImage expectedPicture(const SceneConfig& config, std::string_view camera,
                                      StreamKind kind, int index);

} // namespace camsim
