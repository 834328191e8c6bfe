#pragma once

// Finds whole MxPEG frames in a byte stream: start-of-image, the marker
// segments by their lengths, the entropy-coded data up to the next marker
// (stuffed bytes and restart markers skipped), end-of-image. The scan picks
// up where the previous call stopped, so bytes that arrive in small pieces
// are looked at once each.

#include <cstddef>
#include <cstdint>

namespace gsthalden {

class FrameScanner {
public:
    // The largest frame taken; a longer one is dropped, as the parser of a
    // capture drops it, so that a stream that never ends a frame does not
    // grow the pending bytes without bound.
    static constexpr std::size_t kMaxFrameBytes = 64u * 1024u * 1024u;

    enum class Kind {
        NeedMore, // no decision yet: call again with these bytes and more after them
        Frame,    // the first `length` bytes are one whole frame
        Skip,     // drop the first `length` bytes: no frame, or a broken one
    };
    enum class Why {
        None,
        NoFrame,  // bytes before a start-of-image marker
        Broken,   // a frame without end-of-image, or with bytes that are no marker
        TooLarge, // longer than kMaxFrameBytes
    };
    struct Result {
        Kind kind = Kind::NeedMore;
        std::size_t length = 0;
        Why why = Why::None;
    };

    // `data` holds the pending bytes from the first one not yet taken or
    // skipped: the same bytes as at the last call, perhaps with more after
    // them, unless that call returned Frame or Skip (after which the caller
    // removed `length` bytes from the front).
    Result scan(const std::uint8_t* data, std::size_t size);
    // Forget the frame in progress (after a flush or a seek).
    void reset();

private:
    enum class State { SeekStart, Segments, Entropy };
    Result finished(Kind kind, std::size_t length, Why why);

    State m_state = State::SeekStart;
    std::size_t m_at = 0; // where the scan goes on
};

} // namespace gsthalden
