#pragma once

// The picture endpoints: multipart MJPEG streams and snapshots. A stream
// client is given the newest encoded picture only once everything before
// it has gone to its socket, so a slow client skips pictures and never
// queues them.

#include "ServerParts.h"

namespace mxpegserve {

class MjpegStreams {
public:
    MjpegStreams(const ServerConfig& config, std::vector<std::unique_ptr<Camera>>& cameras,
                 ServerCounters& counters)
        : m_config(config), m_cameras(cameras), m_counters(counters) {}

    // The boundary of every stream (without the leading dashes).
    static const char* boundary();

    // /camera/ID/stream.mjpeg: the multipart head; parts follow in serviceStream.
    void beginStream(Client& client, Camera& camera, SteadyClock::time_point now);
    // /camera/ID/snapshot.jpg: 503 without any picture yet, else the client
    // waits in serviceSnapshot for one at least as new as the newest now.
    void beginSnapshot(Client& client, Camera& camera, SteadyClock::time_point now);

    void serviceStream(Client& client, SteadyClock::time_point now);
    void serviceSnapshot(Client& client, SteadyClock::time_point now);

private:
    // 503 with Retry-After and the reason when the camera has had no picture
    // for more than kStaleAfter (unless the client asked for ?stale=1 and
    // there is an old one), or has none yet and the caller does not wait for
    // the first. True when it answered.
    bool refuseStale(Client& client, Camera& camera, bool waitForFirst,
                     SteadyClock::time_point now);
    Camera& cameraOf(const Client& client) {
        return *m_cameras[static_cast<std::size_t>(client.camera)];
    }

    const ServerConfig& m_config;
    std::vector<std::unique_ptr<Camera>>& m_cameras;
    ServerCounters& m_counters;
};

} // namespace mxpegserve
