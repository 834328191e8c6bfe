/*
 * Keeps one camera recorded in a loop: each pass opens a connection, feeds the bytes it reads to a
 * parser made for that connection, closes the segment and waits out the backoff. The writer, the
 * tables and the backoff belong to the object and carry over from pass to pass. The owner hears of
 * each step through the events object.
 */
#include "CameraRecorder.h"

#include <thread>
#include <utility>
#include <vector>

namespace mxpegcli {

CameraRecorder::CameraRecorder(Camera camera, const RecordSettings& settings, FrameDrops& drops,
                               RecordingEvents& events)
    : m_camera(std::move(camera)), m_settings(settings), m_drops(drops), m_events(events),
      m_writer(settings) {}

void CameraRecorder::run(const std::function<bool()>& stop) {
    using Clock = std::chrono::steady_clock;
    std::vector<std::uint8_t> buffer(64 * 1024);
    while (!stop()) {
        ++m_connections;
        m_events.connecting(m_connections);
        try {
            CameraConnection connection(m_camera, stop);
            StreamRecorder recorder(m_writer, m_tables, m_settings, m_drops, m_connections);
            recorder.onFrame = [this](const ParsedFrame& frame) { m_events.frame(frame); };
            bool ended = false; // by the camera, not by a stop
            for (;;) {
                const long n = connection.read(buffer.data(), buffer.size(), stop);
                if (n <= 0) {
                    ended = n == 0; // the end of the stream, or asked to stop
                    break;
                }
                m_events.received(static_cast<std::size_t>(n));
                // Counted before the feed, so that a segment closed inside it shows as a
                // difference; several closed by one chunk are told as one event.
                const long segments = m_writer.segments();
                recorder.feed(buffer.data(), static_cast<std::size_t>(n));
                // Connecting alone does not reset the backoff: a camera that accepts and then
                // sends no frame keeps the wait it has reached.
                if (recorder.framesThisConnection() > 0) {
                    m_backoff.reset();
                }
                if (m_writer.segments() != segments) {
                    m_events.segmentClosed();
                }
            }
            if (ended) {
                m_lastFailure = "the camera ended the stream";
            } else if (connection.stoppedConnecting() && m_lastFailure.empty()) {
                m_lastFailure = "the camera did not answer the connection";
            }
        } catch (const LoginRefused&) {
            // The throw skips the close after the try block, so the segment is closed here.
            m_writer.close();
            throw;
        } catch (const CameraFailure& failure) {
            m_lastFailure = failure.reason();
        }
        // A segment never spans two connections: its frames are complete.
        const long segments = m_writer.segments();
        m_writer.close();
        if (m_writer.segments() != segments) {
            m_events.segmentClosed();
        }
        // Asked before the backoff, so that a stopped run announces no further connection.
        if (stop()) {
            break;
        }
        const auto wait = m_backoff.next();
        m_events.waiting(m_lastFailure, wait);
        const auto until = Clock::now() + wait;
        // Slept in slices of 50 ms, so that a stop cuts a long backoff short.
        while (Clock::now() < until && !stop()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    const long segments = m_writer.segments();
    m_writer.close();
    if (m_writer.segments() != segments) {
        m_events.segmentClosed();
    }
}

} // namespace mxpegcli
