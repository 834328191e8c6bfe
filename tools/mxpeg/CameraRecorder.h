#pragma once

// The recording of one camera: connect, read, parse and write its stream
// into segments, and connect again after the backoff when the connection
// ends or fails. `mxpeg record` runs one per camera (a thread each with
// --config and no --device); the live view of `serve --record` runs one per
// camera on its feed's thread and decodes from the frames it is handed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <net/Backoff.h>

#include "CameraClient.h"
#include "RecordStream.h"
#include "SegmentWriter.h"

namespace mxpegcli {

// What a recording tells its owner, from the recording's thread. Each must
// return soon: the camera's bytes wait meanwhile.
class RecordingEvents {
public:
    virtual ~RecordingEvents() = default;
    // A connection is about to be made (1 for the first).
    virtual void connecting(long /*connection*/) {}
    // Bytes of the camera's stream arrived (the HTTP head not counted).
    virtual void received(std::size_t /*bytes*/) {}
    // A frame was parsed and is about to be written (see ParsedFrame).
    virtual void frame(const ParsedFrame& /*frame*/) {}
    // A segment was closed and renamed (its --keep applied).
    virtual void segmentClosed() {}
    // The connection ended or failed for `reason` ("the camera ended the
    // stream", the client's words for a failure); the next one is made
    // after `wait`.
    virtual void waiting(const std::string& /*reason*/, std::chrono::milliseconds /*wait*/) {}
};

class CameraRecorder {
public:
    // The settings must outlive the recorder.
    CameraRecorder(Camera camera, const RecordSettings& settings, FrameDrops& drops,
                   RecordingEvents& events);
    CameraRecorder(const CameraRecorder&) = delete;
    CameraRecorder& operator=(const CameraRecorder&) = delete;

    // Records until `stop` says so (asked at every wait: the connect, the
    // reads, the backoff). A connection that ends or fails is made again
    // after the backoff of serve (reset after a frame); a write that fails
    // pauses the recording until it can write again (SegmentWriter), the
    // connection going on. Throws LoginRefused (another connection would be
    // refused too); the recorder may be run again after it.
    void run(const std::function<bool()>& stop);

    const Camera& camera() const { return m_camera; }
    const SegmentWriter& writer() const { return m_writer; }
    // The camera's tables as the frames brought them, up to the frame being
    // handed on (for RecordingEvents::frame, on the recording's thread).
    const TableStore& tables() const { return m_tables; }
    // Called on the recording's thread when the writer pauses (a full disk)
    // or resumes (SegmentWriter::onStateChange); set before run().
    void onStateChange(std::function<void(const RecordingState&)> changed) {
        m_writer.onStateChange(std::move(changed));
    }
    long connections() const { return m_connections; }
    // Why the last connection ended, "" before any ended.
    const std::string& lastFailure() const { return m_lastFailure; }

private:
    Camera m_camera;
    const RecordSettings& m_settings;
    FrameDrops& m_drops;
    RecordingEvents& m_events;
    SegmentWriter m_writer;
    TableStore m_tables;
    net::Backoff m_backoff{net::BackoffPolicy{}};
    long m_connections = 0;
    std::string m_lastFailure;
};

} // namespace mxpegcli
