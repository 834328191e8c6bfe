#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace mxpegcli {

// Where the frames of a stream begin, read from the bytes alone.
//
// The parser hands frames on without their position in the stream and drops
// damaged ones silently, yet the program numbers output files by the frame's
// position (every start-of-image marker counts) and names byte offsets in
// its messages. So it runs this small marker scanner over the same bytes
// before they enter the pipeline. It follows the parser's reading of the
// marker syntax: segments are skipped by their length (a start-of-image
// marker inside a comment or audio payload is not a frame), scan data ends
// at 0xFF 0xD9, any other 0xFF in a scan damages the frame and the search
// goes on for the next 0xFF 0xD8 or 0xFF 0xD9, and an unknown marker outside
// a scan ends the stream for good.
//
// Memory: one small record per frame, kept until forgetBefore drops it, so a
// caller that walks the stream front to back holds only a few.
class FrameLocator {
public:
    struct Frame {
        std::uint64_t offset = 0;               // of the 0xFF of its start-of-image marker
        bool hasScan = false;                   // a scan header was read
        bool complete = false;                  // its scan ended with the end-of-image marker
        std::optional<std::uint64_t> damagedAt; // the 0xFF that broke its scan
        std::uint64_t end = 0;                  // just after its end-of-image marker, when complete
    };

    // Feeds the next `count` bytes of the stream.
    void scan(const std::uint8_t* bytes, std::size_t count);

    // Number of start-of-image markers found so far (frames 1..framesFound()).
    std::uint64_t framesFound() const { return m_framesFound; }
    // Frame `number` (1-based, not yet forgotten, at most framesFound()).
    const Frame& frame(std::uint64_t number) const;
    // Drops the records of the frames before `number`.
    void forgetBefore(std::uint64_t number);

    std::uint64_t bytesScanned() const { return m_offset; }
    // Bytes before the first start-of-image marker (all of them while there
    // is none), and whether they begin like an HTTP response head.
    std::uint64_t bytesBeforeFirstFrame() const;
    bool startsWithHttpHead() const { return m_httpHead; }

    // The marker that ends the stream for the parser: offset of its 0xFF and
    // its code (0xD9 outside a scan and 0xFF 0xFF count as unknown too).
    std::optional<std::uint64_t> unknownMarkerOffset() const { return m_unknownOffset; }
    std::uint8_t unknownMarkerCode() const { return m_unknownCode; }

private:
    enum class State : std::uint8_t {
        Seek,        // between segments: pass bytes up to 0xFF
        MarkerCode,  // after a 0xFF outside a scan: the marker code decides
        LengthHigh,  // first byte of a segment length
        LengthLow,   // second byte of a segment length
        Payload,     // passing m_payloadLeft payload bytes
        Scan,        // entropy-coded data: pass bytes up to 0xFF
        ScanAfterFF, // 0x00 is stuffing, 0xD9 ends the scan, anything else damages it
        Skip,        // in a damaged scan: pass bytes up to 0xFF
        SkipAfterFF, // 0xD8 starts a frame, 0xD9 ends the skip, 0xFF waits on
        Stopped,     // after an unknown marker: nothing more is read
    };

    void startFrame(std::uint64_t offsetOfFF);
    Frame* current();
    void endSegment();

    State m_state = State::Seek;
    std::uint64_t m_offset = 0; // stream offset of the next byte to scan
    std::uint8_t m_marker = 0;  // code of the segment being read
    std::uint8_t m_lengthHigh = 0;
    std::uint32_t m_payloadLeft = 0;
    // True only while the frame in m_frames.back() is the one being read
    // (a scan header before the first start-of-image marker has none).
    bool m_inFrame = false;

    std::deque<Frame> m_frames;    // frames m_firstKept .. m_framesFound
    std::uint64_t m_firstKept = 1; // number of m_frames.front()
    std::uint64_t m_framesFound = 0;
    std::uint64_t m_firstFrameOffset = 0;

    // The first bytes, to tell an HTTP response head ("HTTP/").
    std::uint8_t m_head[5] = {};
    bool m_httpHead = false;

    std::optional<std::uint64_t> m_unknownOffset;
    std::uint8_t m_unknownCode = 0;
};

} // namespace mxpegcli
