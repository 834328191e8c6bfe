#pragma once

// Baseline JFIF files (4:2:0, accurate DCT) from RGB pictures with
// libjpeg-turbo. One compressor keeps its output buffer between pictures,
// so a stream of pictures of one size allocates nothing after the first.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "mximaging/RgbView.h"

namespace mximaging {

class JpegError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class JpegCompressor {
public:
    // quality 1..100; std::invalid_argument otherwise.
    explicit JpegCompressor(int quality);
    ~JpegCompressor();
    JpegCompressor(const JpegCompressor&) = delete;
    JpegCompressor& operator=(const JpegCompressor&) = delete;

    int quality() const { return m_quality; }
    // The JPEG file of `picture`, valid until the next call. JpegError with
    // libjpeg-turbo's text when it fails (an empty or too large picture).
    std::span<const std::uint8_t> compress(const RgbView& picture);

private:
    int m_quality;
    void* m_handle = nullptr;          // tjhandle
    unsigned char* m_buffer = nullptr; // tjAlloc'd, m_capacity bytes
    unsigned long m_capacity = 0;
};

} // namespace mximaging
