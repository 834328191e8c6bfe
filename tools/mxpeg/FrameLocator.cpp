/*
 * Scans a stream piece by piece with a state machine and records where each frame begins, and
 * whether and where its scan ended or broke. The state, the pending segment length and the stream
 * offset live in members, so a marker, a length or a payload may be split between two calls of
 * scan. The pieces must come in stream order without gaps, as offsets are counted from the bytes
 * fed. Records queue up in a deque under 1-based numbers until the caller drops them from the
 * front.
 */
#include "FrameLocator.h"

#include <cstring>
#include <stdexcept>

namespace mxpegcli {

namespace {

constexpr std::uint8_t kSOI = 0xD8;
constexpr std::uint8_t kEOI = 0xD9;
constexpr std::uint8_t kSOS = 0xDA;

// The marker codes that the parser reads as segments; every other code
// outside a scan stops it.
bool isSegmentMarker(std::uint8_t code) {
    // The start-of-image code is handled before this is asked. The end-of-image code is absent on
    // purpose: outside a scan it stops the scanner.
    switch (code) {
    case 0xC0: // SOF0
    case 0xC4: // DHT
    case 0xDA: // SOS
    case 0xDB: // DQT
    case 0xDD: // DRI
    case 0xE0: // APP0
    case 0xED: // APP13, audio
    case 0xFE: // COM
        return true;
    default:
        return false;
    }
}

} // namespace

const FrameLocator::Frame& FrameLocator::frame(std::uint64_t number) const {
    if (number < m_firstKept || number > m_framesFound) {
        throw std::out_of_range("frame record not kept");
    }
    // With m_firstKept at 5, frame 7 is entry 2. The reference survives the adding of later
    // frames, but not a forgetBefore that drops its record.
    return m_frames[static_cast<std::size_t>(number - m_firstKept)];
}

void FrameLocator::forgetBefore(std::uint64_t number) {
    // Stops when the deque is empty, so a number beyond the frames found leaves m_firstKept at the
    // next frame to come and the numbering intact.
    while (m_firstKept < number && !m_frames.empty()) {
        m_frames.pop_front();
        ++m_firstKept;
    }
}

std::uint64_t FrameLocator::bytesBeforeFirstFrame() const {
    return m_framesFound == 0 ? m_offset : m_firstFrameOffset;
}

FrameLocator::Frame* FrameLocator::current() {
    // The deque can be empty in the middle of a frame if the caller has already forgotten it; the
    // scan then goes on without recording.
    return m_inFrame && !m_frames.empty() ? &m_frames.back() : nullptr;
}

void FrameLocator::startFrame(std::uint64_t offsetOfFF) {
    if (m_framesFound == 0) {
        m_firstFrameOffset = offsetOfFF;
    }
    ++m_framesFound;
    Frame frame;
    frame.offset = offsetOfFF;
    m_frames.push_back(frame);
    // An earlier frame still open here stays neither complete nor damaged, as it got no
    // end-of-image marker and no broken scan.
    m_inFrame = true;
    m_state = State::Seek;
}

void FrameLocator::endSegment() {
    // A scan header is followed by entropy-coded data without a length, so from here on just
    // markers can tell where it ends.
    if (m_marker == kSOS) {
        if (Frame* frame = current()) {
            frame->hasScan = true;
        }
        m_state = State::Scan;
    } else {
        m_state = State::Seek;
    }
}

void FrameLocator::scan(const std::uint8_t* bytes, std::size_t count) {
    // The first five bytes of the stream tell an HTTP response head.
    for (std::size_t i = 0; i < count && m_offset + i < sizeof m_head; ++i) {
        m_head[m_offset + i] = bytes[i];
        if (m_offset + i + 1 == sizeof m_head) {
            m_httpHead = std::memcmp(m_head, "HTTP/", sizeof m_head) == 0;
        }
    }
    std::size_t i = 0;
    while (i < count) {
        const std::uint64_t here = m_offset + i; // stream offset of bytes[i]
        const std::uint8_t byte = bytes[i];
        switch (m_state) {
        case State::Seek:
        case State::Scan:
        case State::Skip: {
            // The three searching states only look for the next 0xFF.
            const void* ff = std::memchr(bytes + i, 0xFF, count - i);
            if (ff == nullptr) {
                i = count;
                break;
            }
            i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - bytes) + 1;
            m_state = m_state == State::Seek   ? State::MarkerCode
                      : m_state == State::Scan ? State::ScanAfterFF
                                               : State::SkipAfterFF;
            break;
        }
        case State::MarkerCode:
            ++i;
            if (byte == kSOI) {
                startFrame(here - 1);
            } else if (isSegmentMarker(byte)) {
                m_marker = byte;
                m_state = State::LengthHigh;
            } else {
                m_unknownOffset = here - 1;
                m_unknownCode = byte;
                m_inFrame = false;
                m_state = State::Stopped;
            }
            break;
        case State::LengthHigh:
            ++i;
            m_lengthHigh = byte;
            m_state = State::LengthLow;
            break;
        case State::LengthLow: {
            ++i;
            const std::uint32_t length = static_cast<std::uint32_t>(m_lengthHigh) << 8 | byte;
            // The length counts its own two bytes; 0 and 1 are read as an
            // empty payload, as the parser reads them.
            m_payloadLeft = length >= 2 ? length - 2 : 0;
            if (m_payloadLeft == 0) {
                endSegment();
            } else {
                m_state = State::Payload;
            }
            break;
        }
        case State::Payload: {
            const std::size_t available = count - i;
            // The payload reaches beyond this piece: the remainder is carried over to the next
            // call. When it ends exactly with the piece, the other branch closes the segment at
            // once.
            if (available < m_payloadLeft) {
                m_payloadLeft -= static_cast<std::uint32_t>(available);
                i = count;
            } else {
                i += m_payloadLeft;
                m_payloadLeft = 0;
                endSegment();
            }
            break;
        }
        case State::ScanAfterFF:
            if (byte == 0x00) {
                ++i;
                m_state = State::Scan;
            } else if (byte == kEOI) {
                ++i;
                if (Frame* frame = current()) {
                    frame->complete = true;
                    frame->end = here + 1;
                }
                m_inFrame = false;
                m_state = State::Seek;
            } else {
                // The parser drops the frame and looks at this byte again as
                // the one after a 0xFF: it may start the next frame.
                if (Frame* frame = current()) {
                    frame->damagedAt = here - 1;
                }
                m_inFrame = false;
                m_state = State::SkipAfterFF;
            }
            break;
        case State::SkipAfterFF:
            ++i;
            if (byte == kSOI) {
                startFrame(here - 1);
            } else if (byte == kEOI) {
                // The end of the damaged scan leads back to reading segments, where an unknown
                // marker stops the scanner again.
                m_state = State::Seek;
            } else if (byte != 0xFF) {
                m_state = State::Skip;
            }
            break;
        case State::Stopped:
            i = count;
            break;
        }
    }
    // Added after the loop, since the offsets inside it are computed as m_offset + i.
    m_offset += count;
}

} // namespace mxpegcli
