// libFuzzer harness for the MxPEG-to-JPEG converter: MxPEGParser on a
// StreamMemory, MxPEGScanToJPEGConverterSoftwareOnly, and a segment receiver
// that checks every image it is sent.
//
// Input: the two control bytes of FuzzPipeline.h, then the stream. Option
// bit 0 of byte 0 turns every reuse off (of a frame's own scan bytes and
// of the previous image's bits), so that every image is coded block by block.
//
// The converter promises a valid baseline JPEG for every image it sends,
// whatever the stream. The receiver holds it to that: each image starts with
// SOI and ends with EOI, and libjpeg-turbo reads its header and all of its
// entropy-coded data (jpeg_read_coefficients) without an error or a warning,
// with the size of the frame it was made from. Reading every byte also touches it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

#include <mxpeg/MxPEGScanToJPEGConverterSoftwareOnly.h>

#include "FuzzPipeline.h"

namespace {

using fuzzpipeline::require;

[[noreturn]] void jpegError(j_common_ptr info) {
    char text[JMSG_LENGTH_MAX];
    (*info->err->format_message)(info, text);
    std::fprintf(stderr, "libjpeg-turbo error on a converted image: %s\n", text);
    std::abort();
}

void jpegMessage(j_common_ptr info, int level) {
    if (level < 0) {
        char text[JMSG_LENGTH_MAX];
        (*info->err->format_message)(info, text);
        std::fprintf(stderr, "libjpeg-turbo warning on a converted image: %s\n", text);
        std::abort();
    }
}

void checkJpeg(const std::vector<unsigned char>& image, int width, int height) {
    require(image.size() >= 4);
    require(image[0] == 0xFF && image[1] == 0xD8);
    require(image[image.size() - 2] == 0xFF && image[image.size() - 1] == 0xD9);

    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    errors.error_exit = jpegError;
    errors.emit_message = jpegMessage;
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, image.data(), static_cast<unsigned long>(image.size()));
    require(jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK);
    require(static_cast<int>(info.image_width) == width);
    require(static_cast<int>(info.image_height) == height);
    require(info.num_components == 3);
    require(jpeg_read_coefficients(&info) != nullptr);
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
}

class JpegSink : public virtual mx::ISegmentedStreamReceiver {
public:
    explicit JpegSink(const fuzzpipeline::FrameSize& frame) : m_frame(frame) {}

    void receiveBytes(const unsigned char* data, int count) override {
        require(count >= 0);
        if (count > 0) {
            require(data != nullptr);
            m_image.insert(m_image.end(), data, data + count);
        }
    }
    // The converter's segments carry no picture geometry: 0, 0, 0. The image
    // has the size of the frame it was made from.
    void segmentComplete(int a, int b, int c) override {
        require(a == 0 && b == 0 && c == 0);
        checkJpeg(m_image, m_frame.width, m_frame.height);
        m_image.clear();
    }
    void shutDown() override {}
    bool errorState() override { return m_error; }
    void setErrorState() override { m_error = true; }

private:
    const fuzzpipeline::FrameSize& m_frame;
    std::vector<unsigned char> m_image;
    bool m_error = false;
};

bool converterRefuses(int width, int height) {
    const std::int64_t tiles =
        ((std::int64_t{width} + 15) / 16) * ((std::int64_t{height} + 15) / 16);
    return tiles > mx::MxPEGScanToJPEGConverterSoftwareOnly::kMaxTiles;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3 || size > (1u << 20)) {
        return 0;
    }
    fuzzpipeline::FrameSize frame;
    auto* converter = new mx::MxPEGScanToJPEGConverterSoftwareOnly();
    converter->setReuse((data[0] & 1) == 0);
    converter->setSegmentedStreamReceiver(new JpegSink(frame));
    auto* gate =
        new fuzzpipeline::SizeGate<bool (*)(int, int)>(converter, &converterRefuses, &frame);
    fuzzpipeline::runStream(data, data + 2, size - 2, gate, [] {});
    return 0;
}
