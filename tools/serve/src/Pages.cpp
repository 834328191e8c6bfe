#include "Pages.h"

#include "JpegEncoder.h"

#include "net/Json.h"

#include <cmath>
#include <cstdio>
#include <functional>

namespace mxpegserve {
namespace {

using net::jsonString;

std::string number(double value) {
    if (!std::isfinite(value)) {
        return "0";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

std::string htmlEscape(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// A label value of the text format: backslash, double quote and line feed
// escaped.
std::string labelValue(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Milliseconds from now to a steady time point, not below 0.
long long millisUntil(SteadyClock::time_point when, SteadyClock::time_point now) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count();
    return ms < 0 ? 0 : static_cast<long long>(ms);
}

} // namespace

std::string cameraJson(const CameraView& camera, SteadyClock::time_point now) {
    const FeedState& s = camera.state;
    const FeedCounters& c = s.counters;
    const DeliveryCounters& d = camera.delivery;
    std::string j = "{";
    auto field = [&](const char* name, const std::string& value) {
        if (j.size() > 1) {
            j += ",";
        }
        j += "\"";
        j += name;
        j += "\":" + value;
    };
    field("id", jsonString(camera.feed->id()));
    field("name", jsonString(camera.feed->displayName()));
    field("address", jsonString(camera.feed->address()));
    field("online", s.online ? "true" : "false");
    field("reason", jsonString(s.reason));
    field("retry_in_ms", s.nextRetry ? std::to_string(millisUntil(*s.nextRetry, now)) : "null");
    field("frames_received", std::to_string(c.framesReceived));
    field("frames_delivered", std::to_string(d.framesDelivered));
    field("frames_dropped", std::to_string(d.framesDropped));
    field("frames_encoded", std::to_string(d.framesEncoded));
    field("decoding_errors", std::to_string(c.decodingErrors));
    field("network_errors", std::to_string(c.networkErrors));
    field("reconnects", std::to_string(c.reconnects));
    field("start_failures", std::to_string(c.startFailures));
    field("pixel_bytes_received", std::to_string(c.pixelBytes));
    field("network_bytes_received", c.networkBytes ? std::to_string(*c.networkBytes) : "null");
    field("capture_frames_dropped", c.captureDropped ? std::to_string(*c.captureDropped) : "null");
    field("bytes_sent", std::to_string(d.bytesSent));
    field("stream_clients", std::to_string(d.streamClients));
    field("fps", number(s.framesPerSecond));
    if (s.latest) {
        field("sequence", std::to_string(s.latest->sequence));
        field("width", std::to_string(s.latest->width));
        field("height", std::to_string(s.latest->height));
        field("last_picture_time", jsonString(isoTime(s.latest->wallTime)));
        field("last_picture_unix_ms",
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 s.latest->wallTime.time_since_epoch())
                                 .count()));
        field("last_picture_age_ms",
              std::to_string(
                  std::chrono::duration_cast<std::chrono::milliseconds>(now - s.latest->steadyTime)
                      .count()));
    } else {
        field("sequence", "0");
        field("width", "0");
        field("height", "0");
        field("last_picture_time", "null");
        field("last_picture_unix_ms", "null");
        field("last_picture_age_ms", "null");
    }
    field("ctx", jsonString(s.lastCtx));
    field("ctx_sequence", std::to_string(s.lastCtxSequence));
    return j + "}";
}

std::string statusJson(const std::vector<CameraView>& cameras, const ServerStats& stats,
                       SteadyClock::time_point now) {
    std::string j = "{\"server\":{\"time\":" + jsonString(isoTime(WallClock::now())) +
                    ",\"connections_open\":" + std::to_string(stats.connectionsOpen) +
                    ",\"connections_accepted\":" + std::to_string(stats.connectionsAccepted) +
                    ",\"connections_refused\":" + std::to_string(stats.connectionsRefused) +
                    ",\"clients_dropped\":" + std::to_string(stats.clientsDropped) +
                    ",\"bad_requests\":" + std::to_string(stats.badRequests) + "},\"cameras\":[";
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        j += (i ? "," : "") + cameraJson(cameras[i], now);
    }
    return j + "]}\n";
}

std::string metricsText(const std::vector<CameraView>& cameras, const ServerStats& stats) {
    std::string m;
    auto family = [&](const char* name, const char* type, const char* help,
                      const std::function<std::string(const CameraView&)>& value) {
        m += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
        for (const CameraView& camera : cameras) {
            m += std::string(name) + "{camera=\"" + labelValue(camera.feed->id()) + "\"} " +
                 value(camera) + "\n";
        }
    };
    auto counter = [&](const char* name, const char* help,
                       const std::function<std::uint64_t(const CameraView&)>& value) {
        family(name, "counter", help,
               [&](const CameraView& camera) { return std::to_string(value(camera)); });
    };
    counter("mxpeg_serve_frames_received_total", "Pictures ReadFrame returned.",
            [](const CameraView& c) { return c.state.counters.framesReceived; });
    counter("mxpeg_serve_frames_delivered_total",
            "Pictures handed to clients (stream parts and snapshots).",
            [](const CameraView& c) { return c.delivery.framesDelivered; });
    counter("mxpeg_serve_frames_dropped_total",
            "Pictures a stream client skipped because it was not ready for them.",
            [](const CameraView& c) { return c.delivery.framesDropped; });
    counter("mxpeg_serve_frames_encoded_total", "Pictures encoded as JPEG.",
            [](const CameraView& c) { return c.delivery.framesEncoded; });
    counter("mxpeg_serve_decoding_errors_total",
            "Captures ended by a decoding-side error, and unusable images.",
            [](const CameraView& c) { return c.state.counters.decodingErrors; });
    counter("mxpeg_serve_network_errors_total", "Captures ended by a network error or a timeout.",
            [](const CameraView& c) { return c.state.counters.networkErrors; });
    counter("mxpeg_serve_reconnects_total", "Captures started again after an earlier one.",
            [](const CameraView& c) { return c.state.counters.reconnects; });
    counter("mxpeg_serve_start_failures_total", "Capture starts that failed.",
            [](const CameraView& c) { return c.state.counters.startFailures; });
    counter("mxpeg_serve_pixel_bytes_received_total", "Pixel bytes of the pictures received.",
            [](const CameraView& c) { return c.state.counters.pixelBytes; });
    counter("mxpeg_serve_network_bytes_received_total",
            "Network bytes the captures received (0 while the plug-in does not count them).",
            [](const CameraView& c) { return c.state.counters.networkBytes.value_or(0); });
    counter("mxpeg_serve_bytes_sent_total", "Response bytes sent for the camera.",
            [](const CameraView& c) { return c.delivery.bytesSent; });
    family("mxpeg_serve_online", "gauge", "1 while the camera delivers pictures.",
           [](const CameraView& c) { return std::string(c.state.online ? "1" : "0"); });
    family("mxpeg_serve_stream_clients", "gauge", "Clients watching the MJPEG stream.",
           [](const CameraView& c) { return std::to_string(c.delivery.streamClients); });
    family("mxpeg_serve_last_picture_timestamp_seconds", "gauge",
           "Host wall-clock time (Unix seconds) when ReadFrame returned the newest picture.",
           [](const CameraView& c) {
               if (!c.state.latest) {
                   return std::string("0");
               }
               const std::chrono::duration<double> t = c.state.latest->wallTime.time_since_epoch();
               return number(t.count());
           });
    auto server = [&](const char* name, const char* type, const char* help, std::uint64_t value) {
        m += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" +
             name + " " + std::to_string(value) + "\n";
    };
    server("mxpeg_serve_connections_accepted_total", "counter", "Connections accepted.",
           stats.connectionsAccepted);
    server("mxpeg_serve_connections_refused_total", "counter",
           "Connections answered 503 because too many were open.", stats.connectionsRefused);
    server("mxpeg_serve_clients_dropped_total", "counter",
           "Clients dropped because they stopped reading.", stats.clientsDropped);
    server("mxpeg_serve_bad_requests_total", "counter", "Requests refused as malformed.",
           stats.badRequests);
    server("mxpeg_serve_connections_open", "gauge", "Connections open now.",
           static_cast<std::uint64_t>(stats.connectionsOpen));
    return m;
}

std::string pageHtml(const std::string& title, const std::vector<CameraView>& cameras) {
    std::string cards;
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        const CameraFeed& feed = *cameras[i].feed;
        const std::string index = std::to_string(i);
        cards += "<section class=\"camera\" data-camera=\"" + index + "\" data-id=\"" +
                 htmlEscape(feed.id()) + "\">\n<h2>" + htmlEscape(feed.displayName()) + " <small>" +
                 htmlEscape(feed.id()) + " &middot; " + htmlEscape(feed.address()) +
                 "</small></h2>\n"
                 "<div class=\"view\"><img class=\"live\" alt=\"live picture of " +
                 htmlEscape(feed.displayName()) +
                 "\"><div class=\"offline\"></div></div>\n"
                 "<table>\n"
                 "<tr><th>state</th><td class=\"state\">-</td></tr>\n"
                 "<tr><th>picture time</th><td class=\"last_picture_time\">-</td></tr>\n"
                 "<tr><th>size</th><td class=\"size\">-</td></tr>\n"
                 "<tr><th>frames per second</th><td class=\"fps\">-</td></tr>\n"
                 "<tr><th>frames received</th><td class=\"frames_received\">-</td></tr>\n"
                 "<tr><th>frames delivered</th><td class=\"frames_delivered\">-</td></tr>\n"
                 "<tr><th>frames dropped</th><td class=\"frames_dropped\">-</td></tr>\n"
                 "<tr><th>decoding errors</th><td class=\"decoding_errors\">-</td></tr>\n"
                 "<tr><th>network errors</th><td class=\"network_errors\">-</td></tr>\n"
                 "<tr><th>reconnects</th><td class=\"reconnects\">-</td></tr>\n"
                 "<tr><th>pixel bytes received</th><td class=\"pixel_bytes_received\">-</td></tr>\n"
                 "<tr><th>CTX</th><td><pre class=\"ctx\">-</pre></td></tr>\n"
                 "</table>\n</section>\n";
    }
    return R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>)html" +
           htmlEscape(title) +
           R"html(</title>
<style>
body { font-family: sans-serif; margin: 1em; background: #f4f4f4; color: #222; }
h1 { font-size: 1.3em; }
h2 { font-size: 1.1em; margin: 0 0 .4em 0; }
h2 small { color: #666; font-weight: normal; }
main { display: flex; flex-wrap: wrap; gap: 1em; }
.camera { background: #fff; padding: .8em; border-radius: 6px; box-shadow: 0 1px 3px #0003; }
.view { position: relative; width: fit-content; min-width: 160px; min-height: 120px;
        background: #333; }
.view img { display: block; max-width: 100%; }
.offline { display: none; position: absolute; inset: 0; color: #fff; background: #622;
           padding: 1em; font-weight: bold; }
.camera.is-offline .offline { display: block; }
.camera.is-offline img { visibility: hidden; }
table { border-collapse: collapse; margin-top: .5em; font-size: .9em; }
th { text-align: left; padding-right: 1em; font-weight: normal; color: #555; }
td { font-variant-numeric: tabular-nums; }
pre { margin: 0; white-space: pre-wrap; max-width: 40em; }
</style>
</head>
<body>
<h1>)html" +
           htmlEscape(title) +
           R"html(</h1>
<main>
)html" + cards +
           R"html(</main>
<script>
"use strict";
const cards = Array.from(document.querySelectorAll(".camera"));
function streamUrl(card) {
  return "/camera/" + encodeURIComponent(card.dataset.id) + "/stream.mjpeg?t=" + Date.now();
}
for (const card of cards) {
  const img = card.querySelector("img");
  img.onerror = () => setTimeout(() => { img.src = streamUrl(card); }, 2000);
  img.src = streamUrl(card);
}
function set(card, name, text) {
  const cell = card.querySelector("." + name);
  if (cell.textContent !== text) cell.textContent = text;
}
async function poll() {
  try {
    const response = await fetch("/status.json", {cache: "no-store"});
    const status = await response.json();
    for (const camera of status.cameras) {
      const card = cards.find(c => c.dataset.id === camera.id);
      if (!card) continue;
      const wasOffline = card.classList.contains("is-offline");
      card.classList.toggle("is-offline", !camera.online);
      if (camera.online && wasOffline) card.querySelector("img").src = streamUrl(card);
      let state = camera.online ? "online" : "offline: " + camera.reason;
      if (!camera.online && camera.retry_in_ms !== null)
        state += " (retry in " + (camera.retry_in_ms / 1000).toFixed(1) + " s)";
      set(card, "state", state);
      card.querySelector(".offline").textContent = camera.online ? "" : state;
      set(card, "last_picture_time", camera.last_picture_time === null ? "-" :
          camera.last_picture_time + " (" + camera.last_picture_age_ms + " ms ago)");
      set(card, "size", camera.width + " x " + camera.height);
      set(card, "fps", camera.fps.toFixed(1));
      for (const name of ["frames_received", "frames_delivered", "frames_dropped",
                          "decoding_errors", "network_errors", "reconnects", "pixel_bytes_received"])
        set(card, name, String(camera[name]));
      set(card, "ctx", camera.ctx === "" ? "-" : camera.ctx.trim());
    }
  } catch (e) {
    for (const card of cards) {
      card.classList.add("is-offline");
      card.querySelector(".offline").textContent = "server not reachable";
    }
  }
  setTimeout(poll, 1000);
}
poll();
</script>
</body>
</html>
)html";
}

} // namespace mxpegserve
