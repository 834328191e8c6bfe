/*
 * Exercises the JPEG compressor, the PNG encoder and the averaging downscaler by reading their
 * output back or comparing it with hand-worked numbers. Generated scenes supply the pictures, and
 * viewOf wraps them in the non-owning view the library takes. JPEG files go through decodeJpeg and
 * are judged by psnr, since the format loses detail; PNG files go through readPng and must match
 * byte for byte. Compressed results are copied into vectors before the same compressor runs again,
 * so later comparisons don't depend on how long a returned range stays valid.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

#include <mximaging/JpegCompressor.h>
#include <mximaging/PngEncoder.h>
#include <mximaging/Scale.h>
#include <mxpegwriter/SceneGenerator.h>
#include <mxpegwriter/StreamWriter.h>

#include "support/JpegOracle.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Peak signal-to-noise ratio in dB over all channel bytes; higher is closer. A difference of 1 in
// every byte gives a mean square of 1 and about 48.1 dB. Identical pictures would divide by zero,
// so they get 99 instead. A size mismatch fails the test but doesn't stop it, hence the loop bound
// on both sizes.
double psnr(const Bytes& a, const Bytes& b) {
    EXPECT_EQ(a.size(), b.size());
    double sum = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    const double mse = sum / double(a.size());
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The view only borrows the pixels, so the image must outlive it. Rows are packed: the stride is
// exactly three bytes per pixel.
mximaging::RgbView viewOf(const mxpegwriter::RgbImage& image) {
    return {image.pixels.data(), image.width, image.height, 3 * std::size_t(image.width)};
}

// libjpeg-turbo's file decodes without a warning, at the size given, and
// is at least as close to the picture as the project's own stream writer at
// the same quality (an independent encoder with the same quantisation
// tables), for sizes that fill whole MCUs and sizes that do not.
TEST(JpegCompressor, FilesDecodeCleanlyAndMatchThePictureWithinTheQuality) {
    // With 2x2 luma sampling an MCU is 16 x 16 pixels. 640x480 is exactly 40 x 30 MCUs, while
    // 33x17 spills one pixel into a third column and a second row, so the encoder has to pad both
    // edges.
    struct Case {
        int width, height, quality;
    } cases[] = {{640, 480, 80}, {1280, 960, 90}, {33, 17, 80}, {1, 1, 50}, {200, 150, 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " q" +
                     std::to_string(c.quality));
        const mxpegwriter::SceneGenerator scene(c.width, c.height, 7);
        const mxpegwriter::RgbImage picture = scene.frame(3);
        mximaging::JpegCompressor compressor(c.quality);
        const auto jpeg = compressor.compress(viewOf(picture));
        const Bytes ours(jpeg.begin(), jpeg.end());
        const auto decoded = haldentest::decodeJpeg(ours, haldentest::JpegOutput::Rgb);
        ASSERT_TRUE(decoded.ok) << decoded.error;
        EXPECT_EQ(decoded.warnings, 0);
        EXPECT_EQ(decoded.width, c.width);
        EXPECT_EQ(decoded.height, c.height);
        EXPECT_EQ(decoded.hSampling[0], 2);
        EXPECT_EQ(decoded.vSampling[0], 2);
        // SOI takes two bytes, then the APP0 marker and its length two each, which puts the
        // identifier at byte 6.
        ASSERT_EQ(ours[6], 'J'); // APP0 "JFIF" right after SOI
        EXPECT_EQ(std::memcmp(&ours[6], "JFIF", 4), 0);

        // Same size and quality as above, with partial frames off, so the two PSNR values compare
        // the encoders on one whole picture.
        mxpegwriter::StreamWriter writer(mxpegwriter::WriterConfig{
            .width = c.width, .height = c.height, .quality = c.quality, .partial = false});
        const Bytes reference = writer.encodeFrame(picture);
        const auto referenceDecoded =
            haldentest::decodeJpeg(reference, haldentest::JpegOutput::Rgb);
        ASSERT_TRUE(referenceDecoded.ok) << referenceDecoded.error;
        const double oursPsnr = psnr(decoded.pixels, picture.pixels);
        const double referencePsnr = psnr(referenceDecoded.pixels, picture.pixels);
        // Half a decibel of slack: if the writer reaches 35.0 dB, 34.5 is still accepted.
        EXPECT_GE(oursPsnr, referencePsnr - 0.5) << "writer " << referencePsnr;
    }
}

// Rows further apart than the picture is wide (a decoder's frame buffer)
// give the same file as packed rows, and one compressor serves pictures of
// changing sizes.
TEST(JpegCompressor, ReadsPaddedRowsAndFollowsSizeChanges) {
    const mxpegwriter::RgbImage big = mxpegwriter::SceneGenerator(96, 64, 1).frame(0);
    const mxpegwriter::RgbImage small = mxpegwriter::SceneGenerator(40, 24, 2).frame(0);
    mximaging::JpegCompressor compressor(85);
    const auto packedSpan = compressor.compress(viewOf(big));
    const Bytes packed(packedSpan.begin(), packedSpan.end());

    // 288 bytes of pixels and 50 of filler per row. The 0xAB filler would change the output if it
    // were ever read as picture data.
    const std::size_t stride = 3 * 96 + 50;
    Bytes padded(stride * 64, 0xAB);
    for (int y = 0; y < 64; ++y) {
        std::memcpy(&padded[stride * std::size_t(y)], &big.pixels[3 * 96 * std::size_t(y)], 3 * 96);
    }
    const auto paddedSpan = compressor.compress({padded.data(), 96, 64, stride});
    EXPECT_EQ(Bytes(paddedSpan.begin(), paddedSpan.end()), packed);

    const auto smallSpan = compressor.compress(viewOf(small));
    const auto decoded = haldentest::decodeJpeg(Bytes(smallSpan.begin(), smallSpan.end()),
                                                haldentest::JpegOutput::Rgb);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.width, 40);
    EXPECT_EQ(decoded.height, 24);
    // Back to the larger size after the smaller one: identical bytes show that nothing of the 40 x
    // 24 picture carries over.
    const auto again = compressor.compress(viewOf(big));
    EXPECT_EQ(Bytes(again.begin(), again.end()), packed);
}

TEST(JpegCompressor, RefusesQualitiesAndPicturesOutOfRange) {
    EXPECT_THROW(mximaging::JpegCompressor(0), std::invalid_argument);
    EXPECT_THROW(mximaging::JpegCompressor(101), std::invalid_argument);
    mximaging::JpegCompressor compressor(80);
    const std::uint8_t pixel[3] = {1, 2, 3};
    // In turn: zero width, no pixel data, and a stride of 2 where one pixel needs 3 bytes.
    EXPECT_THROW(compressor.compress({pixel, 0, 1, 3}), mximaging::JpegError);
    EXPECT_THROW(compressor.compress({nullptr, 1, 1, 3}), mximaging::JpegError);
    EXPECT_THROW(compressor.compress({pixel, 1, 1, 2}), mximaging::JpegError);
    EXPECT_EQ(compressor.compress({pixel, 1, 1, 3}).empty(), false); // still usable
}

// A decoded PNG; width and height are set only together with ok, so check ok first.
struct PngRead {
    bool ok = false;
    int width = 0, height = 0;
    Bytes pixels;
};

PngRead readPng(const Bytes& file) {
    PngRead out;
    // libpng's simplified API needs the structure zeroed and its version set before the first
    // call.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, file.data(), file.size()) == 0) {
        return out;
    }
    // The output format must be chosen before the buffer is sized, because PNG_IMAGE_SIZE depends
    // on it.
    image.format = PNG_FORMAT_RGB;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means packed rows, which lets the result be compared directly with the
    // generated picture. This call also releases libpng's state, so no separate free is needed.
    if (png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr) == 0) {
        return out;
    }
    out.ok = true;
    out.width = int(image.width);
    out.height = int(image.height);
    return out;
}

// Lossless at every level, rows padded or not; higher levels are not
// larger than level 1 on a textured scene; the file is appended.
TEST(PngEncoder, EveryLevelGivesThePictureBackExactly) {
    const mxpegwriter::RgbImage picture = mxpegwriter::SceneGenerator(161, 77, 5).frame(2);
    const std::size_t stride = 3 * 161 + 7;
    Bytes padded(stride * 77, 0);
    for (int y = 0; y < 77; ++y) {
        std::memcpy(&padded[stride * std::size_t(y)], &picture.pixels[3 * 161 * std::size_t(y)],
                    3 * 161);
    }
    std::size_t levelOne = 0;
    // Level 1 must come before 6 and 9, which are measured against its size. Level 0 is checked
    // for content only.
    for (int level : {0, 1, 6, 9}) {
        SCOPED_TRACE(level);
        Bytes file = {'x'};
        mximaging::encodePng({padded.data(), 161, 77, stride}, level, file);
        ASSERT_EQ(file[0], 'x');
        // The marker byte has to go before reading, since a PNG starts with its signature.
        file.erase(file.begin());
        const PngRead read = readPng(file);
        ASSERT_TRUE(read.ok);
        EXPECT_EQ(read.width, 161);
        EXPECT_EQ(read.height, 77);
        EXPECT_EQ(read.pixels, picture.pixels);
        if (level == 1) {
            levelOne = file.size();
        } else if (level > 1) {
            EXPECT_LE(file.size(), levelOne);
        }
    }
    Bytes file;
    EXPECT_THROW(mximaging::encodePng(viewOf(picture), 10, file), std::invalid_argument);
    EXPECT_THROW(mximaging::encodePng(viewOf(picture), -1, file), std::invalid_argument);
    EXPECT_THROW(mximaging::encodePng({nullptr, 1, 1, 3}, 1, file), mximaging::PngError);
}

// Each output pixel is the rounded mean of the source pixels it covers;
// uneven ratios give the leftover column or row to the later pixels.
TEST(Shrink, AveragesTheCoveredPixels) {
    // 5 x 2 source, one channel pattern repeated in R, G+1, B+2.
    const int values[2][5] = {{0, 10, 20, 30, 40}, {100, 110, 120, 130, 141}};
    Bytes source;
    for (const auto& row : values) {
        for (int v : row) {
            source.push_back(std::uint8_t(v));
            source.push_back(std::uint8_t(v + 1));
            source.push_back(std::uint8_t(v + 2));
        }
    }
    // Adding half the pixel count before the integer division rounds to nearest. In the 2 x 1 case
    // the left pixel covers two columns, 222 / 4 = 55, and the right one three, 484 / 6 = 80.
    struct Case {
        int width, height;
        std::vector<int> red; // expected R of each output pixel, rows packed
    } cases[] = {
        {5, 2, {0, 10, 20, 30, 40, 100, 110, 120, 130, 141}}, // same size: a copy
        {2, 1, {(0 + 10 + 100 + 110 + 2) / 4, (20 + 30 + 40 + 120 + 130 + 141 + 3) / 6}},
        {1, 2, {(0 + 10 + 20 + 30 + 40 + 2) / 5, (100 + 110 + 120 + 130 + 141 + 2) / 5}},
        {1, 1, {(0 + 10 + 20 + 30 + 40 + 100 + 110 + 120 + 130 + 141 + 5) / 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        Bytes out;
        mximaging::shrinkRgb({source.data(), 5, 2, 15}, c.width, c.height, out);
        ASSERT_EQ(out.size(), 3 * std::size_t(c.width * c.height));
        for (std::size_t i = 0; i < c.red.size(); ++i) {
            EXPECT_EQ(out[3 * i], c.red[i]) << i;
            // Raising every source value by 1 raises the rounded mean by exactly 1, so green and
            // blue follow from red; a mix-up of channels would show here.
            EXPECT_EQ(out[3 * i + 1], c.red[i] + 1) << i;
            EXPECT_EQ(out[3 * i + 2], c.red[i] + 2) << i;
        }
    }
    Bytes out;
    // Growing is refused, even by one column, and so is a zero width.
    EXPECT_THROW(mximaging::shrinkRgb({source.data(), 5, 2, 15}, 6, 2, out), std::invalid_argument);
    EXPECT_THROW(mximaging::shrinkRgb({source.data(), 5, 2, 15}, 0, 1, out), std::invalid_argument);
    // The height keeps the aspect ratio: 960 * 320 / 1280 = 240. For 1000 x 3 at width 10 the
    // exact value is 0.03, which is raised to 1.
    EXPECT_EQ(mximaging::scaledHeight(1280, 960, 320), 240);
    EXPECT_EQ(mximaging::scaledHeight(640, 480, 1), 1);
    EXPECT_EQ(mximaging::scaledHeight(1000, 3, 10), 1); // never 0
}

} // namespace
