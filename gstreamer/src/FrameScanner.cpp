/*
 * Cuts a growing byte buffer into frames by walking JPEG-style markers, without decoding anything.
 * scan() is a state machine: SeekStart brings a start-of-image to the front, Segments hops from
 * marker to marker by the stored lengths, and Entropy searches the coded data for the next real
 * marker and hands back to Segments. m_state and m_at survive a NeedMore answer, so the caller
 * must keep the same bytes at the front. Frame and Skip go through finished(), which resets both
 * for the shortened buffer.
 */
#include "FrameScanner.h"

#include <cstring>

namespace gsthalden {

namespace {

constexpr std::uint8_t kMarker = 0xFF;
constexpr std::uint8_t kStartOfImage = 0xD8;
constexpr std::uint8_t kEndOfImage = 0xD9;
constexpr std::uint8_t kStartOfScan = 0xDA;

bool standalone(std::uint8_t code) {
    // TEM and the restart markers carry no length.
    return code == 0x01 || (code >= 0xD0 && code <= 0xD7);
}

} // namespace

void FrameScanner::reset() {
    m_state = State::SeekStart;
    m_at = 0;
}

FrameScanner::Result FrameScanner::finished(Kind kind, std::size_t length, Why why) {
    reset();
    return Result{kind, length, why};
}

FrameScanner::Result FrameScanner::scan(const std::uint8_t* data, std::size_t size) {
    for (;;) {
        // m_at can lie beyond size, since a segment's length is added before its bytes have
        // arrived. The skip is therefore limited to the bytes the caller has.
        if (m_state != State::SeekStart && m_at > kMaxFrameBytes) {
            return finished(Kind::Skip, m_at <= size ? m_at : size, Why::TooLarge);
        }
        switch (m_state) {
        case State::SeekStart: {
            std::size_t i = m_at;
            while (i + 1 < size && !(data[i] == kMarker && data[i + 1] == kStartOfImage)) {
                ++i;
            }
            if (i + 1 >= size) {
                // Keep a last 0xFF: it may begin the marker.
                const std::size_t junk = size > 0 && data[size - 1] == kMarker ? size - 1 : size;
                if (junk > 0) {
                    return finished(Kind::Skip, junk, Why::NoFrame);
                }
                return Result{};
            }
            // Junk is dropped by itself first, so that the frame starts at byte 0 and m_at is also
            // its length so far.
            if (i > 0) {
                return finished(Kind::Skip, i, Why::NoFrame);
            }
            m_state = State::Segments;
            m_at = 2;
            break;
        }
        case State::Segments: {
            if (m_at + 2 > size) {
                return Result{};
            }
            if (data[m_at] != kMarker) {
                // Not a marker where one must be: skip the start-of-image and
                // look for the next frame.
                return finished(Kind::Skip, 2, Why::Broken);
            }
            const std::uint8_t code = data[m_at + 1];
            if (code == kMarker) {
                ++m_at; // fill byte
            } else if (code == kEndOfImage) {
                return finished(Kind::Frame, m_at + 2, Why::None);
            } else if (code == kStartOfImage) {
                // A new frame before this one ended.
                return finished(Kind::Skip, m_at, Why::Broken);
            } else if (standalone(code)) {
                m_at += 2;
            } else {
                if (m_at + 4 > size) {
                    return Result{};
                }
                // The length is big-endian and counts its own two bytes but not the marker, hence
                // the 2 added below and the refusal of less than 2. In FF D8 FF FE 00 04 x x FF D9
                // the segment at 2 has length 4, m_at becomes 8, and the end marker there gives a
                // frame of 10 bytes.
                const std::size_t length = std::size_t{data[m_at + 2]} << 8 | data[m_at + 3];
                if (length < 2) {
                    return finished(Kind::Skip, 2, Why::Broken);
                }
                m_at += 2 + length;
                if (code == kStartOfScan) {
                    m_state = State::Entropy;
                }
            }
            break;
        }
        case State::Entropy: {
            // Up to the next marker that is neither a stuffed byte nor a
            // restart marker.
            while (m_at < size) {
                const void* found = std::memchr(data + m_at, kMarker, size - m_at);
                if (found == nullptr) {
                    m_at = size;
                    return Result{};
                }
                m_at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - data);
                // The 0xFF is the last byte so far. m_at stays on it, because its meaning depends
                // on the byte still to come.
                if (m_at + 2 > size) {
                    return Result{};
                }
                const std::uint8_t code = data[m_at + 1];
                if (code == 0x00 || (code >= 0xD0 && code <= 0xD7)) {
                    m_at += 2;
                } else if (code == kMarker) {
                    ++m_at;
                } else {
                    // m_at stays on the marker for Segments to read. It may be the end of the
                    // image or a further segment, even another scan.
                    m_state = State::Segments;
                    break;
                }
            }
            if (m_state == State::Entropy) {
                return Result{};
            }
            break;
        }
        }
    }
}

} // namespace gsthalden
