#include "Routes.h"

namespace mxpegserve {

void Router::serviceHead(Client& client, SteadyClock::time_point now) {
    net::Request request;
    const net::HeadStatus head =
        net::parseRequestHead(client.in, m_config.maxRequestLine, m_config.maxRequestHead, request);
    const std::string line = m_config.requestLog && head != net::HeadStatus::Complete
                                 ? std::string(net::firstLine(client.in).substr(0, 200))
                                 : std::string();
    switch (head) {
    case net::HeadStatus::Incomplete:
        if (now >= client.deadline) {
            refuse(client, m_counters, 408, "request head not complete in time", now);
        }
        break;
    case net::HeadStatus::Complete:
        handleRequest(client, request, now);
        break;
    case net::HeadStatus::Malformed:
        refuse(client, m_counters, 400, "malformed request", now);
        break;
    case net::HeadStatus::LineTooLong:
        refuse(client, m_counters, 414,
               "request line longer than " + std::to_string(m_config.maxRequestLine) + " bytes",
               now);
        break;
    case net::HeadStatus::HeadTooLarge:
        refuse(client, m_counters, 431,
               "request head larger than " + std::to_string(m_config.maxRequestHead) + " bytes",
               now);
        break;
    }
    if (m_config.requestLog && client.phase != Phase::Reading) {
        const std::string what =
            head == net::HeadStatus::Complete ? request.method + " " + request.target : line;
        const std::string status = client.phase == Phase::Streaming ? "stream"
                                   : client.phase == Phase::Snapshot
                                       ? "snapshot"
                                       : std::to_string(client.status);
        m_config.requestLog(client.peer + " " + what + " -> " + status);
    }
}

void Router::handleRequest(Client& client, const net::Request& request,
                           SteadyClock::time_point now) {
    client.in.clear();
    client.in.shrink_to_fit();
    if (request.method != "GET" && request.method != "HEAD") {
        refuse(client, m_counters, 405, "only GET and HEAD are served", now);
        return;
    }
    client.headOnly = request.method == "HEAD";
    const std::vector<std::string>& path = request.path;
    if (path.empty()) {
        respond(client, m_counters, 200, "text/html; charset=utf-8",
                pageHtml(m_config.title, viewsOf(m_cameras)), now);
        return;
    }
    if (path.size() == 1 && path[0] == "status.json") {
        respond(client, m_counters, 200, "application/json",
                statusJson(viewsOf(m_cameras), m_counters.stats(), SteadyClock::now()), now);
        return;
    }
    if (path.size() == 1 && path[0] == "metrics") {
        respond(client, m_counters, 200, "text/plain; version=0.0.4; charset=utf-8",
                metricsText(viewsOf(m_cameras), m_counters.stats()), now);
        return;
    }
    if (path.size() == 3 && path[0] == "camera") {
        for (std::size_t i = 0; i < m_cameras.size(); ++i) {
            if (m_cameras[i]->feed->id() == path[1]) {
                client.camera = static_cast<int>(i);
                cameraRequest(client, *m_cameras[i], path[2], now);
                return;
            }
        }
        refuse(client, m_counters, 404, "no camera " + path[1], now);
        return;
    }
    refuse(client, m_counters, 404, "not found: " + request.target, now);
}

void Router::cameraRequest(Client& client, Camera& camera, const std::string& what,
                           SteadyClock::time_point now) {
    if (what == "status.json") {
        const CameraView view{camera.feed, camera.feed->state(), deliveryOf(camera)};
        respond(client, m_counters, 200, "application/json",
                cameraJson(view, SteadyClock::now()) + "\n", now);
    } else if (what == "stream.mjpeg") {
        m_streams.beginStream(client, camera, now);
    } else if (what == "snapshot.jpg") {
        m_streams.beginSnapshot(client, camera, now);
    } else {
        refuse(client, m_counters, 404, "no such camera endpoint: " + what, now);
    }
}

} // namespace mxpegserve
