/*
 * Turns one RGB picture after another into JPEG bytes held in a buffer that belongs to the
 * compressor. compress() checks the picture, grows the buffer to the worst-case size when needed
 * and lets libjpeg-turbo write into it; the returned span points there, so a later call overwrites
 * it.
 */
#include "mximaging/JpegCompressor.h"

#include <limits>
#include <string>

#include <turbojpeg.h>

namespace mximaging {

// When this throws, the destructor does not run; neither throw happens with a handle or a buffer
// held.
JpegCompressor::JpegCompressor(int quality) : m_quality(quality) {
    if (quality < 1 || quality > 100) {
        throw std::invalid_argument("JPEG quality " + std::to_string(quality) +
                                    " is outside 1..100");
    }
    m_handle = tjInitCompress();
    if (m_handle == nullptr) {
        throw JpegError(std::string("cannot start the JPEG compressor: ") +
                        tjGetErrorStr2(nullptr));
    }
}

JpegCompressor::~JpegCompressor() {
    tjFree(m_buffer);
    tjDestroy(m_handle);
}

std::span<const std::uint8_t> JpegCompressor::compress(const RgbView& picture) {
    if (picture.rgb == nullptr || picture.width < 1 || picture.height < 1 ||
        picture.bytesPerRow < 3 * static_cast<std::size_t>(picture.width) ||
        picture.bytesPerRow > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw JpegError("cannot compress a picture of " + std::to_string(picture.width) + "x" +
                        std::to_string(picture.height) + " pixels");
    }
    // The largest file this size can give, so that libjpeg-turbo writes
    // into our buffer and never reallocates it.
    const unsigned long needed = tjBufSize(picture.width, picture.height, TJSAMP_420);
    // tjBufSize gives -1 as unsigned long on failure. The second limit is there because tjAlloc
    // takes an int.
    if (needed == static_cast<unsigned long>(-1) ||
        needed > static_cast<unsigned long>(std::numeric_limits<int>::max())) {
        throw JpegError(std::string("cannot compress: ") + tjGetErrorStr2(m_handle));
    }
    if (needed > m_capacity) {
        tjFree(m_buffer);
        // Zero until the new buffer exists: after a failed allocation the pointer is null and the
        // next call tries again.
        m_capacity = 0;
        m_buffer = tjAlloc(static_cast<int>(needed));
        if (m_buffer == nullptr) {
            throw JpegError("out of memory for a JPEG of " + std::to_string(needed) + " bytes");
        }
        m_capacity = needed;
    }
    unsigned char* out = m_buffer;
    // In: the room available; out: the bytes written.
    unsigned long size = m_capacity;
    if (tjCompress2(static_cast<tjhandle>(m_handle), picture.rgb, picture.width,
                    static_cast<int>(picture.bytesPerRow), picture.height, TJPF_RGB, &out, &size,
                    TJSAMP_420, m_quality, TJFLAG_NOREALLOC) != 0) {
        throw JpegError(std::string("cannot compress: ") + tjGetErrorStr2(m_handle));
    }
    return {out, static_cast<std::size_t>(size)};
}

} // namespace mximaging
