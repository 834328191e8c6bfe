// Colour conversion of decoded MCUs into 16 x 16 RGB tiles: the hot path of
// the scan decoder after the inverse DCT.
//
// Samples are 8x8 blocks of 64 signed 16-bit values in natural (row-major)
// order, each in 0..255 (level-shifted IDCT output). A tile is written as 16
// rows of 48 bytes (R, G, B per pixel); row k starts at pixels + k *
// rowAdvance, where rowAdvance may be negative (bottom-up frame buffers).
// Nothing outside those 16 x 48 bytes is written, nothing is allocated.
//
// Every writer has a plain reference beside it that follows the definition
// pixel by pixel, a portable fast form, and an SSSE3 form for x86 processors
// that have it; the fast forms must match the reference bit for bit. The
// plain names dispatch to the fastest form the kernels may use (chosen once,
// from cpuFeatures(): MXPEG_CPU_MASK narrows it).
#pragma once

#include <cstddef>
#include <cstdint>

namespace mx {

// The decoder's colour formula, in signed 32-bit integers with arithmetic
// right shifts: U = Cb - 128, V = Cr - 128,
//   R = (1024 Y + 1167 V) >> 10, G = (1024 Y - 403 U - 595 V) >> 10,
//   B = (1024 Y + 2081 U) >> 10,
// each saturated to 0..255. 1167, 403, 595 and 2081 over 1024 approximate the
// YUV factors 1.140, 0.394, 0.581 and 2.032.
inline void convertYCbCrToRgb(int y, int cb, int cr, unsigned char* rgb) {
    const int u = cb - 128;
    const int v = cr - 128;
    const int r = (1024 * y + 1167 * v) >> 10;
    const int g = (1024 * y - 403 * u - 595 * v) >> 10;
    const int b = (1024 * y + 2081 * u) >> 10;
    rgb[0] = static_cast<unsigned char>(r < 0 ? 0 : (r > 255 ? 255 : r));
    rgb[1] = static_cast<unsigned char>(g < 0 ? 0 : (g > 255 ? 255 : g));
    rgb[2] = static_cast<unsigned char>(b < 0 ? 0 : (b > 255 ? 255 : b));
}

// Which factors turn a picture's YCbCr into RGB. Camera is the decoder's own
// formula above and the default everywhere; Jfif is JFIF's (full-range ITU-R
// BT.601: 1.402, 0.344136, 0.714136, 1.772), which every JPEG viewer uses, so
// that a picture decoded with it matches what other programs show.
enum class ColourFormula : std::uint8_t { Camera, Jfif };

// JFIF's formula in 16-bit fixed point, rounded to nearest: U = Cb - 128,
// V = Cr - 128,
//   R = Y + ((91881 V + 32768) >> 16),
//   G = Y + ((-22554 U - 46802 V + 32768) >> 16),
//   B = Y + ((116130 U + 32768) >> 16),
// each saturated to 0..255 (91881 / 65536 = 1.40200, 22554 / 65536 = 0.34414,
// 46802 / 65536 = 0.71414, 116130 / 65536 = 1.77200).
inline void convertYCbCrToRgbJfif(int y, int cb, int cr, unsigned char* rgb) {
    const int u = cb - 128;
    const int v = cr - 128;
    const int r = y + ((91881 * v + 32768) >> 16);
    const int g = y + ((-22554 * u - 46802 * v + 32768) >> 16);
    const int b = y + ((116130 * u + 32768) >> 16);
    rgb[0] = static_cast<unsigned char>(r < 0 ? 0 : (r > 255 ? 255 : r));
    rgb[1] = static_cast<unsigned char>(g < 0 ? 0 : (g > 255 ? 255 : g));
    rgb[2] = static_cast<unsigned char>(b < 0 ? 0 : (b > 255 ? 255 : b));
}

// Mode Y22U11V11: `blocks` holds 6 x 64 samples, Y0 (top left), Y1 (top
// right), Y2 (bottom left), Y3 (bottom right), Cb, Cr; each chroma sample
// covers 2 x 2 pixels.
void writeTileY22U11V11(const std::int16_t* blocks, unsigned char* pixels,
                        std::ptrdiff_t rowAdvance);
void writeTileY22U11V11Reference(const std::int16_t* blocks, unsigned char* pixels,
                                 std::ptrdiff_t rowAdvance);
void writeTileY22U11V11Portable(const std::int16_t* blocks, unsigned char* pixels,
                                std::ptrdiff_t rowAdvance);
void writeTileY22U11V11Ssse3(const std::int16_t* blocks, unsigned char* pixels,
                             std::ptrdiff_t rowAdvance);
void writeTileY22U11V11Avx2(const std::int16_t* blocks, unsigned char* pixels,
                            std::ptrdiff_t rowAdvance);

// Mode Y21U11V11: a tile is two MCUs of 16 x 8 pixels, each 4 x 64 samples
// Y0 (left), Y1 (right), Cb, Cr, every chroma sample covering 2 x 1 pixels.
// `upper` gives pixel rows 0-7 and `lower` rows 8-15. A null `lower` means
// the tile's lower half lies wholly below the picture and has no MCU in the
// scan: rows 8-15 are then written black, so that the tile is still written
// in full with defined bytes.
void writeTileY21U11V11(const std::int16_t* upper, const std::int16_t* lower, unsigned char* pixels,
                        std::ptrdiff_t rowAdvance);
void writeTileY21U11V11Reference(const std::int16_t* upper, const std::int16_t* lower,
                                 unsigned char* pixels, std::ptrdiff_t rowAdvance);
void writeTileY21U11V11Portable(const std::int16_t* upper, const std::int16_t* lower,
                                unsigned char* pixels, std::ptrdiff_t rowAdvance);
void writeTileY21U11V11Ssse3(const std::int16_t* upper, const std::int16_t* lower,
                             unsigned char* pixels, std::ptrdiff_t rowAdvance);

// The same writers with JFIF's formula: a plain reference (convertYCbCrToRgbJfif
// per pixel) and the portable fast form, which the plain Jfif names run.
void writeTileY22U11V11Jfif(const std::int16_t* blocks, unsigned char* pixels,
                            std::ptrdiff_t rowAdvance);
void writeTileY22U11V11JfifReference(const std::int16_t* blocks, unsigned char* pixels,
                                     std::ptrdiff_t rowAdvance);
void writeTileY22U11V11JfifPortable(const std::int16_t* blocks, unsigned char* pixels,
                                    std::ptrdiff_t rowAdvance);
void writeTileY21U11V11Jfif(const std::int16_t* upper, const std::int16_t* lower,
                            unsigned char* pixels, std::ptrdiff_t rowAdvance);
void writeTileY21U11V11JfifReference(const std::int16_t* upper, const std::int16_t* lower,
                                     unsigned char* pixels, std::ptrdiff_t rowAdvance);
void writeTileY21U11V11JfifPortable(const std::int16_t* upper, const std::int16_t* lower,
                                    unsigned char* pixels, std::ptrdiff_t rowAdvance);

// Whether this processor runs the Ssse3 forms; they must not be called
// otherwise (on processors other than x86 this is always false). The mask
// does not change it.
bool tileColourHasSsse3();
// The same for the Avx2 form.
bool tileColourHasAvx2();

// The form the plain Y22U11V11 name runs: "avx2", "ssse3" or "plain"
// (Y21U11V11 has no AVX2 form and runs the SSSE3 one then).
const char* tileColourForm();

} // namespace mx
