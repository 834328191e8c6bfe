/*
 * Writes a picture as PNG into a byte vector while keeping C++ exceptions and libpng's longjmp
 * apart. encodePng checks the arguments and hands a Sink to writeRows, which drives libpng row by
 * row; the callbacks reach the same Sink through libpng's pointers, to append bytes or to leave
 * the error text. writeRows returns false on failure, and encodePng turns that into a PngError.
 */
#include "mximaging/PngEncoder.h"

#include <cstdio>
#include <exception>
#include <string>

#include <png.h>

namespace mximaging {

namespace {

// libpng reports errors through png_error, which longjmps back to the
// setjmp in writeRows. Only C frames and plain data lie between, so no
// destructor is skipped; the text is kept for the message.
struct Sink {
    std::vector<std::uint8_t>* out = nullptr;
    char error[200] = {};
};

// Must not return, since libpng cannot go on after an error; snprintf cuts a text longer than 199
// characters.
void onError(png_structp png, png_const_charp message) {
    auto* sink = static_cast<Sink*>(png_get_error_ptr(png));
    std::snprintf(sink->error, sizeof sink->error, "%s", message);
    png_longjmp(png, 1);
}

// Without a warning function libpng would print to stderr.
void onWarning(png_structp, png_const_charp) {}

void onWrite(png_structp png, png_bytep bytes, png_size_t size) {
    auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
    bool stored = true;
    try {
        sink->out->insert(sink->out->end(), bytes, bytes + size);
    } catch (const std::exception&) {
        stored = false; // no exception may cross libpng's C frames
    }
    // Raised after the catch block has ended: a longjmp out of the handler would skip the release
    // of the caught exception.
    if (!stored) {
        png_error(png, "out of memory");
    }
}

// A vector needs no flush, but given a null function libpng would use its own, which takes the
// Sink pointer for a FILE.
void onFlush(png_structp) {}

bool writeRows(const RgbView& picture, int level, Sink* sink) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, onError, onWarning);
    if (png == nullptr) {
        std::snprintf(sink->error, sizeof sink->error, "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    // setjmp returns 0 at first; an error in a later libpng call comes back here with 1 and takes
    // the same cleanup. Bytes appended until then stay in the vector.
    if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
        return false;
    }
    png_set_write_fn(png, sink, onWrite, onFlush);
    png_set_compression_level(png, level);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, level == 0 ? PNG_FILTER_NONE : PNG_FILTER_SUB);
    png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width),
                 static_cast<png_uint_32>(picture.height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < picture.height; ++y) {
        png_write_row(png, picture.rgb + static_cast<std::size_t>(y) * picture.bytesPerRow);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace

void encodePng(const RgbView& picture, int level, std::vector<std::uint8_t>& out) {
    if (level < 0 || level > 9) {
        throw std::invalid_argument("PNG level " + std::to_string(level) + " is outside 0..9");
    }
    if (picture.rgb == nullptr || picture.width < 1 || picture.height < 1 ||
        picture.bytesPerRow < 3 * static_cast<std::size_t>(picture.width)) {
        throw PngError("cannot write a PNG of " + std::to_string(picture.width) + "x" +
                       std::to_string(picture.height) + " pixels");
    }
    Sink sink;
    sink.out = &out;
    if (!writeRows(picture, level, &sink)) {
        throw PngError(std::string("cannot write PNG: ") + sink.error);
    }
}

} // namespace mximaging
