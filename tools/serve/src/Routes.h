#pragma once

// The request side: waits for a complete request head within its bounds,
// then answers it or hands the client to the picture endpoints.

#include "Auth.h"
#include "MjpegStreams.h"
#include "Playback.h"
#include "ServerParts.h"

#include "net/HttpHead.h"

namespace mxpegserve {

class Router {
public:
    Router(const ServerConfig& config, std::vector<std::unique_ptr<Camera>>& cameras,
           ServerCounters& counters, MjpegStreams& streams, Authenticator* auth)
        : m_config(config), m_cameras(cameras), m_counters(counters), m_streams(streams),
          m_auth(auth) {}

    // A client in Phase::Reading: what has arrived so far, and the deadline.
    void serviceHead(Client& client, SteadyClock::time_point now);
    void setAuthenticator(Authenticator* auth) { m_auth = auth; }
    void setPlayback(Playback* playback) { m_playback = playback; }
    // A client in Phase::LoggingIn whose password's check has ended.
    void loginChecked(Client& client, bool matched, SteadyClock::time_point now);

private:
    void handleRequest(Client& client, const net::Request& request, SteadyClock::time_point now);
    void answerLogin(Client& client, LoginOutcome outcome, SteadyClock::time_point now);
    void route(Client& client, const net::Request& request, SteadyClock::time_point now);
    void cameraRequest(Client& client, Camera& camera, const std::string& what,
                       const std::string& target, SteadyClock::time_point now);

    const ServerConfig& m_config;
    std::vector<std::unique_ptr<Camera>>& m_cameras;
    ServerCounters& m_counters;
    MjpegStreams& m_streams;
    Authenticator* m_auth; // null: no logins
    Playback* m_playback = nullptr;
    // The archive's cameras (none without one).
    std::vector<std::string> recorded() const;
};

} // namespace mxpegserve
