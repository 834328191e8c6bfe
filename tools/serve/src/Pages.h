#pragma once

// What the server answers besides pictures: status.json, /metrics and the
// HTML page.

#include "mxpegserve/CameraFeed.h"
#include "mxpegserve/LiveServer.h"

#include <string>
#include <string_view>
#include <vector>

namespace mxpegserve {

// One camera as the pages show it, taken at one moment.
struct CameraView {
    const CameraFeed* feed = nullptr;
    FeedState state;
    DeliveryCounters delivery;
};

// One camera's status as a JSON object.
std::string cameraJson(const CameraView& camera, SteadyClock::time_point now);
// {"server": {...}, "cameras": [...]}
// `recorded`: the cameras with recordings (the key "recorded").
std::string statusJson(const std::vector<CameraView>& cameras, const ServerStats& stats,
                       SteadyClock::time_point now, const std::vector<std::string>& recorded = {});
// The Prometheus text exposition format, version 0.0.4.
std::string metricsText(const std::vector<CameraView>& cameras, const ServerStats& stats);
// The wall page (tools/serve/page/wall.html with the cameras' tiles), its
// script (/wall.js) and its style (/wall.css).
// A recorded camera without a feed gets a tile of its own after the others.
std::string pageHtml(const std::string& title, const std::vector<CameraView>& cameras,
                     const std::vector<std::string>& recorded = {});
std::string_view pageScript();
std::string_view pageStyle();

} // namespace mxpegserve
