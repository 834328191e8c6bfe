#pragma once

// Picture files: PPM, PNG and JPEG (both from tools/imaging: libpng and
// libjpeg-turbo), the frame file names that decode, tojpeg and capture
// share, and the PPM reader of encode.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <mximaging/JpegCompressor.h>
#include <mximaging/PngEncoder.h>
#include <mxpegwriter/RgbImage.h>

namespace mxpegcli {

class Arguments;

// A picture as the pipeline delivers it: `height` rows of 3 x `width` bytes
// (R, G, B), `bytesPerRow` apart, top row first. Not owned.
struct PictureView {
    const std::uint8_t* rgb = nullptr;
    int width = 0;
    int height = 0;
    std::size_t bytesPerRow = 0;
};

enum class PictureFormat { Ppm, Png, Jpeg };

// "ppm", "png" or "jpeg" (also "jpg"); UsageError otherwise.
PictureFormat parsePictureFormat(const std::string& text);
// The file name extension without the dot: "ppm", "png", "jpg".
const char* extensionOf(PictureFormat format);

// DIR/frame-NNNNNN.EXT: the frame's 1-based position in its stream, at least
// six digits.
std::string frameFileName(const std::string& directory, long number, const std::string& extension);

// Creates the directory (and its parents) when missing; RuntimeError naming
// it when that fails or when it is not a directory.
void ensureDirectory(const std::string& directory);

// Writes `size` bytes to `path`, replacing the file; RuntimeError naming the
// path on failure.
void writeFile(const std::string& path, const std::uint8_t* bytes, std::size_t size);

// Writes pictures in one format: JPEG at a fixed quality, PNG at a fixed
// zlib level (0..9).
class PictureWriter {
public:
    PictureWriter(PictureFormat format, int jpegQuality,
                  int pngLevel = mximaging::kDefaultPngLevel);
    ~PictureWriter();
    PictureWriter(const PictureWriter&) = delete;
    PictureWriter& operator=(const PictureWriter&) = delete;

    PictureFormat format() const { return m_format; }
    // RuntimeError naming the path when the file cannot be written.
    void write(const std::string& path, const PictureView& picture);

private:
    void writePpm(const std::string& path, const PictureView& picture);
    void writePng(const std::string& path, const PictureView& picture);
    void writeJpeg(const std::string& path, const PictureView& picture);

    PictureFormat m_format;
    int m_pngLevel;
    mximaging::JpegCompressor m_jpeg;
    std::vector<std::uint8_t> m_encoded; // the PNG file being written
};

// --png-level N (0..9, default 1) of commands that write pictures.
int pngLevelOption(const Arguments& arguments);

// --colour camera|jfif of the commands that decode: the colour formula of the
// pictures, "camera" (the decoder's own, the default) or "jfif" (JFIF's, as
// JPEG viewers show the same frame). UsageError for any other word.
std::string colourOption(const Arguments& arguments);
extern const char* const kColourHelp;

// Reads a binary PPM (P6, maximum value 255, comments allowed in the
// header) of at most maxWidth x maxHeight pixels. RuntimeError naming the
// path for anything else, including a short or oversized file.
mxpegwriter::RgbImage readPpm(const std::string& path, int maxWidth, int maxHeight);

} // namespace mxpegcli
