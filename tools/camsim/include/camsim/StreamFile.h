#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// An MxPEG stream file split into frames, for replay by the server.
namespace camsim {

struct FrameSpan {
    std::size_t offset = 0; // of the frame's SOI in the file
    std::size_t size = 0;   // up to the next frame's SOI (trailing audio included)
    bool full = false;      // no "MXM" comment before the scan: codes every tile
};

// Splits a stream at its start-of-image markers. Walks the marker syntax
// (length-prefixed segments, scan data up to a marker other than FF 00 and
// the restart markers), so that FF D8 inside a payload or a scan does not
// split a frame. Bytes before the first SOI (an HTTP head, say) are skipped;
// the last frame runs to the end of the data. No SOI: no frames.
std::vector<FrameSpan> splitFrames(std::span<const std::uint8_t> bytes);

// A stream file read into memory; read-only after loading, so connections
// share one instance.
class StreamFile {
public:
    // Larger files are refused: the whole file is held in memory.
    static constexpr std::size_t kMaxBytes = std::size_t{256} << 20;

    // Throws std::runtime_error "PATH: <what is wrong>" when the file cannot
    // be read, is larger than kMaxBytes or holds no frame.
    explicit StreamFile(const std::string& path);

    const std::vector<FrameSpan>& frames() const { return m_frames; }
    std::span<const std::uint8_t> frame(std::size_t index) const {
        return std::span<const std::uint8_t>(m_bytes).subspan(m_frames[index].offset,
                                                              m_frames[index].size);
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    std::vector<std::uint8_t> m_bytes;
    std::vector<FrameSpan> m_frames;
};

} // namespace camsim
