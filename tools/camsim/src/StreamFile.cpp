/*
 * Reads a recorded stream into memory and cuts it into frames. The constructor loads the whole
 * file and passes the bytes to splitFrames, which follows the JPEG marker structure from one
 * segment to the next, so an FF D8 inside a segment payload does not start a frame. The spans are
 * offsets into those bytes and mean something only together with m_bytes. Each failure in the
 * constructor's own checks throws with the path in front.
 */
#include "camsim/StreamFile.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace camsim {

namespace {

constexpr std::uint8_t kSoi = 0xD8;
constexpr std::uint8_t kSos = 0xDA;
constexpr std::uint8_t kCom = 0xFE;

bool isRestart(std::uint8_t code) {
    return code >= 0xD0 && code <= 0xD7;
}

} // namespace

std::vector<FrameSpan> splitFrames(std::span<const std::uint8_t> bytes) {
    std::vector<FrameSpan> frames;
    const std::size_t n = bytes.size();
    std::size_t pos = 0;
    // Bytes before the first start marker belong to no frame. Input that is empty, one byte long
    // or without FF D8 gives an empty result.
    while (pos + 1 < n && !(bytes[pos] == 0xFF && bytes[pos + 1] == kSoi)) {
        ++pos;
    }
    if (pos + 1 >= n) {
        return frames;
    }
    FrameSpan current{.offset = pos, .size = 0, .full = true};
    pos += 2;
    // Invariant: pos is at a byte outside any segment payload and outside
    // scan data, so an FF there starts a marker (or is a fill byte).
    while (pos + 1 < n) {
        if (bytes[pos] != 0xFF) {
            ++pos; // stray bytes between segments carry nothing
            continue;
        }
        const std::uint8_t code = bytes[pos + 1];
        if (code == 0xFF) {
            ++pos;
            continue;
        }
        // A frame runs up to the next start marker, so an end marker and stray bytes after it
        // count towards the frame before them.
        if (code == kSoi) {
            current.size = pos - current.offset;
            frames.push_back(current);
            current = FrameSpan{.offset = pos, .size = 0, .full = true};
            pos += 2;
            continue;
        }
        if (code == 0x00 || code == 0x01 || code == 0xD9 || isRestart(code)) {
            pos += 2; // markers without a length
            continue;
        }
        if (pos + 4 > n) {
            break;
        }
        // The big-endian length includes its own two bytes but not the marker: 00 10 is 16, so the
        // next marker is at pos + 18.
        const std::size_t length = std::size_t{bytes[pos + 2]} << 8 | bytes[pos + 3];
        // Skipping such a segment here keeps length - 2 below from wrapping around.
        if (length < 2) {
            pos += 2;
            continue;
        }
        if (code == kCom && length - 2 >= 3 && std::memcmp(&bytes[pos + 4], "MXM", 3) == 0) {
            current.full = false;
        }
        // A segment cut off by the end of the input is clamped, which ends both loops.
        pos = std::min(n, pos + 2 + length);
        if (code == kSos) {
            // Scan data: FF is followed by 00 (a stuffed data byte) or a
            // restart marker; any other code ends the scan.
            while (pos + 1 < n) {
                if (bytes[pos] == 0xFF && bytes[pos + 1] != 0x00 && !isRestart(bytes[pos + 1])) {
                    break;
                }
                pos += bytes[pos] == 0xFF ? 2 : 1;
            }
        }
    }
    // The last frame takes everything left, even when its data is incomplete.
    current.size = n - current.offset;
    frames.push_back(current);
    return frames;
}

StreamFile::StreamFile(const std::string& path) : m_path(path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        throw std::runtime_error(path + ": cannot open");
    }
    // The stream was opened at its end, so the position is the size; it is checked before memory
    // is reserved for it.
    const std::streamoff size = in.tellg();
    if (size < 0) {
        throw std::runtime_error(path + ": cannot read");
    }
    if (static_cast<std::uint64_t>(size) > kMaxBytes) {
        throw std::runtime_error(path + ": larger than 256 MiB");
    }
    m_bytes.resize(static_cast<std::size_t>(size));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(m_bytes.data()), static_cast<std::streamsize>(size));
    if (!in) {
        throw std::runtime_error(path + ": cannot read");
    }
    m_frames = splitFrames(m_bytes);
    if (m_frames.empty()) {
        throw std::runtime_error(path + ": no MxPEG frame found");
    }
}

} // namespace camsim
