/*
 * Writes RGB pictures as PPM, PNG or JPEG files and reads binary PPM files back into memory.
 * PictureWriter::write picks one of three private writers by the format fixed at construction. PNG
 * and JPEG are encoded in memory first and reach the disk through writeFile, while PPM sends its
 * rows straight to the file. The local File class owns the open handle in each of these paths, so
 * a throw still closes it. Encoder exceptions are turned into a RuntimeError that begins with the
 * path.
 */
#include "Pictures.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <system_error>

#include "Cli.h"

namespace mxpegcli {

namespace {

// The text comes from errno, so it means something only while no later call has changed that
// value.
std::string systemError() {
    return std::strerror(errno);
}

// Owns a FILE* and closes it; close() reports a failed final write.
class File {
public:
    // A failed open leaves m_file null instead of throwing, so callers test get() before they use
    // the file.
    File(const std::string& path, const char* mode) : m_file(std::fopen(path.c_str(), mode)) {}
    // Covers the paths that leave before close(). The result of fclose is dropped here, so code
    // that writes has to call close() to learn of a failed flush.
    ~File() {
        if (m_file != nullptr) {
            std::fclose(m_file);
        }
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    std::FILE* get() const { return m_file; }
    // m_file is cleared before fclose, so the destructor does not close the handle a second time,
    // even when fclose fails. Call it once, on a file that did open.
    bool close() {
        std::FILE* file = m_file;
        m_file = nullptr;
        return std::fclose(file) == 0;
    }

private:
    std::FILE* m_file;
};

} // namespace

PictureFormat parsePictureFormat(const std::string& text) {
    if (text == "ppm") {
        return PictureFormat::Ppm;
    }
    if (text == "png") {
        return PictureFormat::Png;
    }
    // Both spellings are read, but extensionOf gives "jpg" for either.
    if (text == "jpeg" || text == "jpg") {
        return PictureFormat::Jpeg;
    }
    throw UsageError("--format wants ppm, png or jpeg, not '" + text + "'");
}

const char* extensionOf(PictureFormat format) {
    switch (format) {
    case PictureFormat::Ppm:
        return "ppm";
    case PictureFormat::Png:
        return "png";
    case PictureFormat::Jpeg:
        return "jpg";
    }
    // Reached only by a value outside the enumerators, since each named format has returned above.
    return "bin";
}

std::string frameFileName(const std::string& directory, long number, const std::string& extension) {
    char name[48];
    // The width of 6 pads but does not cut: 42 gives frame-000042.jpg and 1234567 gives
    // frame-1234567.jpg.
    std::snprintf(name, sizeof name, "frame-%06ld.%s", number, extension.c_str());
    return (std::filesystem::path(directory) / name).string();
}

void ensureDirectory(const std::string& directory) {
    std::error_code error;
    // With an error_code the call does not throw a filesystem_error, so the message can be built
    // here. A directory that exists already is no error.
    std::filesystem::create_directories(directory, error);
    if (error) {
        throw RuntimeError(directory + ": cannot create directory: " + error.message());
    }
    if (!std::filesystem::is_directory(directory, error)) {
        throw RuntimeError(directory + ": not a directory");
    }
}

void writeFile(const std::string& path, const std::uint8_t* bytes, std::size_t size) {
    File file(path, "wb");
    if (file.get() == nullptr) {
        throw RuntimeError(path + ": cannot write: " + systemError());
    }
    // Buffered bytes may reach the disk only in fclose, so success needs both the full count and a
    // good close. After a short fwrite, close() is skipped and the destructor of File closes the
    // handle.
    if (std::fwrite(bytes, 1, size, file.get()) != size || !file.close()) {
        throw RuntimeError(path + ": cannot write: " + systemError());
    }
}

PictureWriter::PictureWriter(PictureFormat format, int jpegQuality, int pngLevel)
    : m_format(format), m_pngLevel(pngLevel), m_jpeg(jpegQuality) {}

const char* const kColourHelp =
    "colour formula: camera (the stream's own, default) or jfif (as JPEG viewers)";

std::string colourOption(const Arguments& arguments) {
    const std::string colour = arguments.value("colour").value_or("camera");
    if (colour != "camera" && colour != "jfif") {
        throw UsageError("--colour wants camera or jfif, not '" + colour + "'");
    }
    return colour;
}

int pngLevelOption(const Arguments& arguments) {
    return static_cast<int>(arguments.integer("png-level", mximaging::kDefaultPngLevel, 0, 9));
}

PictureWriter::~PictureWriter() = default;

void PictureWriter::write(const std::string& path, const PictureView& picture) {
    switch (m_format) {
    case PictureFormat::Ppm:
        writePpm(path, picture);
        break;
    case PictureFormat::Png:
        writePng(path, picture);
        break;
    case PictureFormat::Jpeg:
        writeJpeg(path, picture);
        break;
    }
}

void PictureWriter::writePpm(const std::string& path, const PictureView& picture) {
    File file(path, "wb");
    if (file.get() == nullptr) {
        throw RuntimeError(path + ": cannot write: " + systemError());
    }
    // The pixels alone, without any padding between rows: a width of 640 gives 1920 bytes. The
    // loop steps by bytesPerRow but writes rowBytes, and the first short write ends it.
    const std::size_t rowBytes = 3 * static_cast<std::size_t>(picture.width);
    bool good = std::fprintf(file.get(), "P6\n%d %d\n255\n", picture.width, picture.height) > 0;
    for (int y = 0; good && y < picture.height; ++y) {
        good = std::fwrite(picture.rgb + static_cast<std::size_t>(y) * picture.bytesPerRow, 1,
                           rowBytes, file.get()) == rowBytes;
    }
    if (!good || !file.close()) {
        throw RuntimeError(path + ": cannot write: " + systemError());
    }
}

void PictureWriter::writePng(const std::string& path, const PictureView& picture) {
    // Emptied but not released: the capacity stays for the next picture.
    m_encoded.clear();
    try {
        mximaging::encodePng({picture.rgb, picture.width, picture.height, picture.bytesPerRow},
                             m_pngLevel, m_encoded);
    } catch (const mximaging::PngError& error) {
        throw RuntimeError(path + ": " + error.what());
    }
    writeFile(path, m_encoded.data(), m_encoded.size());
}

void PictureWriter::writeJpeg(const std::string& path, const PictureView& picture) {
    // A span owns nothing, so the bytes are written out below before m_jpeg is used again.
    std::span<const std::uint8_t> jpeg;
    try {
        jpeg = m_jpeg.compress({picture.rgb, picture.width, picture.height, picture.bytesPerRow});
    } catch (const mximaging::JpegError& error) {
        throw RuntimeError(path + ": " + error.what());
    }
    writeFile(path, jpeg.data(), jpeg.size());
}

namespace {

// Reads the next PPM header token (a decimal number), skipping white space
// and '#' comments. Returns -1 when there is none or it is too long.
long readPpmNumber(std::FILE* file) {
    int c = std::fgetc(file);
    // White space and comments may alternate. Each pass skips blanks and then one comment up to
    // its line end, which the next pass takes as white space. At the end of the file the loop
    // stops and the missing digits give -1.
    for (;;) {
        while (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            c = std::fgetc(file);
        }
        if (c != '#') {
            break;
        }
        while (c != '\n' && c != EOF) {
            c = std::fgetc(file);
        }
    }
    long value = 0;
    int digits = 0;
    // For 640 and a newline, value goes 6, 64, 640 and c is left holding the newline.
    while (c >= '0' && c <= '9') {
        // Nine digits are far more than any size the caller accepts, and
        // keep the value inside a long.
        if (++digits > 9) {
            return -1;
        }
        value = value * 10 + (c - '0');
        c = std::fgetc(file);
    }
    if (digits == 0) {
        return -1;
    }
    // Exactly one white-space byte ends the last header number; the pixels
    // follow it directly. Any other byte is not a valid header.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') {
        return -1;
    }
    return value;
}

} // namespace

mxpegwriter::RgbImage readPpm(const std::string& path, int maxWidth, int maxHeight) {
    File file(path, "rb");
    if (file.get() == nullptr) {
        throw RuntimeError(path + ": cannot open: " + systemError());
    }
    // Kept as int so that EOF stays distinct from every byte; an empty file then fails the test
    // below.
    const int p = std::fgetc(file.get());
    const int six = std::fgetc(file.get());
    if (p != 'P' || six != '6') {
        throw RuntimeError(path + ": not a binary PPM file (P6)");
    }
    const long width = readPpmNumber(file.get());
    const long height = readPpmNumber(file.get());
    const long maximum = readPpmNumber(file.get());
    // Also catches the -1 that readPpmNumber returns for a missing, overlong or badly ended
    // number.
    if (width < 1 || height < 1 || maximum < 1) {
        throw RuntimeError(path + ": damaged PPM header");
    }
    if (maximum != 255) {
        throw RuntimeError(path + ": PPM with maximum value " + std::to_string(maximum) +
                           "; only 8-bit samples (255) are read");
    }
    // Tested before the image is built, so a header with huge numbers cannot ask for huge memory.
    // It also makes the casts to int below lossless.
    if (width > maxWidth || height > maxHeight) {
        throw RuntimeError(path + ": " + std::to_string(width) + "x" + std::to_string(height) +
                           " is larger than " + std::to_string(maxWidth) + "x" +
                           std::to_string(maxHeight));
    }
    mxpegwriter::RgbImage image(static_cast<int>(width), static_cast<int>(height));
    // Bytes after the last pixel are left unread and are no error.
    if (std::fread(image.pixels.data(), 1, image.pixels.size(), file.get()) !=
        image.pixels.size()) {
        throw RuntimeError(path + ": PPM ends before its last pixel");
    }
    return image;
}

} // namespace mxpegcli
