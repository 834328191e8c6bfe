#include "Pages.h"

#include "JpegEncoder.h"

#include "net/Json.h"
#include "net/UtcTime.h"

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
        field("last_picture_time", jsonString(net::isoTime(s.latest->wallTime)));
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
    field("offline_since", s.online ? "null" : jsonString(net::isoTime(s.pictureSinceWall)));
    field("ctx", jsonString(s.lastCtx));
    field("ctx_sequence", std::to_string(s.lastCtxSequence));
    return j + "}";
}

std::string statusJson(const std::vector<CameraView>& cameras, const ServerStats& stats,
                       SteadyClock::time_point now) {
    std::string j = "{\"server\":{\"time\":" + jsonString(net::isoTime(WallClock::now())) +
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
    counter("mxpeg_serve_capture_frames_dropped_total",
            "Pictures the capture's frame queue dropped before ReadFrame could return them (0 "
            "while the plug-in does not count them).",
            [](const CameraView& c) { return c.state.counters.captureDropped.value_or(0); });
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
    std::string tiles;
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        const CameraFeed& feed = *cameras[i].feed;
        const std::string id = htmlEscape(feed.id());
        const std::string name = htmlEscape(feed.displayName());
        tiles += "<a class=\"camera\" href=\"#camera=" + id + "\" data-id=\"" + id + "\" title=\"" +
                 name + " (" + htmlEscape(feed.address()) + ")\">" +
                 "<img class=\"live\" alt=\"live picture of " + name + "\">" +
                 "<span class=\"top\"><span class=\"dot\"></span><span class=\"name\">" + name +
                 "</span><span class=\"rate\"></span></span>" +
                 "<span class=\"time\"></span><span class=\"offline\"></span></a>\n";
    }
    std::string html =
        R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)html" +
        htmlEscape(title) +
        R"html(</title>
<style>
* { box-sizing: border-box; }
html, body { margin: 0; height: 100%; background: #111; color: #eee;
             font-family: system-ui, sans-serif; font-size: 14px; }
header { height: 32px; display: flex; align-items: center; gap: 1em; padding: 0 10px;
         background: #1d1d1d; border-bottom: 1px solid #333; }
header h1 { font-size: 15px; margin: 0; font-weight: 600; }
header a { color: #9cf; }
#summary { color: #aaa; }
#wall { display: grid; gap: 4px; padding: 4px; height: calc(100vh - 32px); }
.camera { position: relative; overflow: hidden; background: #222; border-radius: 3px;
          color: #fff; text-decoration: none; min-width: 0; min-height: 0; }
.camera img { position: absolute; inset: 0; width: 100%; height: 100%; object-fit: contain; }
.camera .top, .camera .time { position: absolute; left: 0; right: 0; padding: 3px 7px;
          display: flex; gap: .5em; align-items: center; background: #0009;
          font-variant-numeric: tabular-nums; white-space: nowrap; overflow: hidden; }
.camera .top { top: 0; }
.camera .time { bottom: 0; color: #ccc; font-size: 12px; }
.camera .name { font-weight: 600; overflow: hidden; text-overflow: ellipsis; }
.camera .rate { margin-left: auto; color: #ccc; font-size: 12px; }
.dot { width: 10px; height: 10px; border-radius: 50%; background: #888; flex: none; }
.is-online .dot { background: #3c3; }
.is-offline .dot { background: #d33; }
.camera .offline { display: none; position: absolute; left: 8%; right: 8%; top: 50%;
          transform: translateY(-50%); padding: .8em 1em; background: #4a1515e6;
          border: 1px solid #a44; border-radius: 4px; text-align: center; line-height: 1.4; }
.camera.is-offline .offline { display: block; }
.camera.is-offline img { visibility: hidden; }
.camera:hover { outline: 2px solid #9cf; }
#single { display: none; height: calc(100vh - 32px); padding: 8px; gap: 12px; }
body.single #wall { display: none; }
body.single #single { display: flex; }
#single .view { flex: 1; position: relative; min-width: 0; }
#single .view .camera { position: absolute; inset: 0; }
#single aside { width: 340px; flex: none; overflow: auto; }
#single h2 { font-size: 18px; margin: 0 0 .3em 0; }
#single .where { color: #aaa; margin-bottom: .8em; }
#single .links a { color: #9cf; margin-right: 1em; }
table { border-collapse: collapse; margin: .8em 0; width: 100%; }
th { text-align: left; font-weight: normal; color: #aaa; padding: 2px 1em 2px 0; }
td { font-variant-numeric: tabular-nums; }
pre { margin: 0; white-space: pre-wrap; word-break: break-word; }
</style>
</head>
<body>
<header><h1>)html" +
        htmlEscape(title) +
        R"html(</h1><span id="summary"></span><a id="back" href="#" hidden>&larr; all cameras</a></header>
<main id="wall">
)html" + tiles +
        R"html(</main>
<section id="single">
<div class="view"></div>
<aside>
<h2 class="title"></h2>
<div class="where"></div>
<div class="links"><a class="stream">stream</a><a class="snapshot">snapshot</a><a class="status">status</a></div>
<table>
<tr><th>state</th><td class="state">-</td></tr>
<tr><th>picture time</th><td class="last_picture_time">-</td></tr>
<tr><th>size</th><td class="size">-</td></tr>
<tr><th>frames per second</th><td class="fps">-</td></tr>
<tr><th>network kbit/s</th><td class="kbits">-</td></tr>
<tr><th>frames received</th><td class="frames_received">-</td></tr>
<tr><th>frames delivered</th><td class="frames_delivered">-</td></tr>
<tr><th>frames dropped (clients)</th><td class="frames_dropped">-</td></tr>
<tr><th>frames dropped (capture)</th><td class="capture_frames_dropped">-</td></tr>
<tr><th>decoding errors</th><td class="decoding_errors">-</td></tr>
<tr><th>network errors</th><td class="network_errors">-</td></tr>
<tr><th>reconnects</th><td class="reconnects">-</td></tr>
<tr><th>network bytes received</th><td class="network_bytes_received">-</td></tr>
<tr><th>pixel bytes received</th><td class="pixel_bytes_received">-</td></tr>
<tr><th>stream clients</th><td class="stream_clients">-</td></tr>
<tr><th>CTX</th><td><pre class="ctx">-</pre></td></tr>
</table>
</aside>
</section>
<script>
"use strict";
// The wall: every camera a tile of a grid that fills the window (1, 2x2,
// 3x3, 4x4, ...). A tile fetches one snapshot after another at its own
// width (?width, ?after), so any number of tiles shares the browser's few
// connections to the server; the full-window view of one camera plays its
// MJPEG stream. /status.json, polled each second, gives the overlays.
const tiles = Array.from(document.querySelectorAll("#wall .camera"));
const wall = document.getElementById("wall");
const single = document.getElementById("single");
const columns = Math.max(1, Math.ceil(Math.sqrt(tiles.length)));
wall.style.gridTemplateColumns = "repeat(" + columns + ", minmax(0, 1fr))";
wall.style.gridTemplateRows = "repeat(" + Math.max(1, Math.ceil(tiles.length / columns)) +
                              ", minmax(0, 1fr))";
// Many small tiles need fewer pictures a second than one large one.
const tileFps = tiles.length > 4 ? 8 : 25;
const status = new Map(); // id -> the camera's latest status
const rates = new Map();  // id -> {bytes, at, kbits}
let shown = null;         // id of the full-window camera, or null
const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));
const path = id => "/camera/" + encodeURIComponent(id) + "/";

async function feedTile(tile) {
  const img = tile.querySelector("img");
  let after = 0;
  for (;;) {
    const camera = status.get(tile.dataset.id);
    if (shown !== null || (camera && !camera.online)) { await sleep(500); continue; }
    const started = performance.now();
    const width = Math.max(16, Math.min(8192, Math.round(tile.clientWidth * devicePixelRatio)));
    try {
      const response = await fetch(path(tile.dataset.id) + "snapshot.jpg?width=" + width +
                                   "&after=" + after, {cache: "no-store"});
      if (!response.ok) { await sleep(1000); continue; }
      after = Number(response.headers.get("X-Picture-Sequence")) || after;
      const url = URL.createObjectURL(await response.blob());
      await new Promise(resolve => { img.onload = img.onerror = resolve; img.src = url; });
      if (img.dataset.url) URL.revokeObjectURL(img.dataset.url);
      img.dataset.url = url;
    } catch (e) {
      await sleep(1000);
    }
    await sleep(Math.max(0, 1000 / tileFps - (performance.now() - started)));
  }
}
for (const tile of tiles) feedTile(tile);

// Every time on the page is UTC and says so, whatever the browser's zone:
// the server's log and status.json give UTC, so a time read here is the one
// found there. Durations are reckoned on the server's clock too (its time
// in the latest status), not on the browser's, which may be set otherwise.
let serverTime = Date.now();
function clock(iso) { // "03:00:00 UTC"
  return new Date(iso).toISOString().slice(11, 19) + " UTC";
}
function fullTime(iso) { // "2026-12-25 03:00:00.670 UTC"
  const t = new Date(iso).toISOString();
  return t.slice(0, 10) + " " + t.slice(11, 23) + " UTC";
}
function duration(ms) {
  const s = Math.max(0, Math.round(ms / 1000));
  if (s < 60) return s + " s";
  if (s < 3600) return Math.round(s / 60) + " min";
  if (s < 86400) return (s / 3600).toFixed(1) + " h";
  return (s / 86400).toFixed(1) + " days";
}
function offlineText(camera) {
  const since = camera.offline_since;
  let text = "offline";
  if (since) text += " since " + clock(since) + " (" + duration(serverTime - Date.parse(since)) + ")";
  // A stale camera's reason begins with the age that the text gives already.
  const reason = camera.reason.replace(/^no picture for \d+ s: /, "");
  if (reason) text += ": " + reason;
  if (camera.retry_in_ms !== null) text += "; next try in " + duration(camera.retry_in_ms);
  return text;
}
function set(root, name, text) {
  const cell = root.querySelector("." + name);
  if (cell && cell.textContent !== text) cell.textContent = text;
}
function kbits(camera) {
  const rate = rates.get(camera.id);
  return rate && rate.kbits !== null ? rate.kbits.toFixed(0) + " kbit/s" : "";
}
function paintTile(tile, camera) {
  tile.classList.toggle("is-online", camera.online);
  tile.classList.toggle("is-offline", !camera.online);
  set(tile, "rate", camera.online ? camera.fps.toFixed(1) + " fps" +
      (kbits(camera) ? " \u00b7 " + kbits(camera) : "") : "");
  set(tile, "time", camera.last_picture_time === null ? "no picture yet" :
      clock(camera.last_picture_time) + " \u00b7 " + camera.width + "\u00d7" + camera.height);
  set(tile, "offline", camera.online ? "" : offlineText(camera));
}
function paintSingle(camera) {
  set(single, "title", camera.name);
  set(single, "where", camera.id + " \u00b7 " + camera.address);
  set(single, "state", camera.online ? "online" : offlineText(camera));
  set(single, "last_picture_time", camera.last_picture_time === null ? "-" :
      fullTime(camera.last_picture_time) + " (" + duration(camera.last_picture_age_ms) + " ago)");
  set(single, "size", camera.width + " \u00d7 " + camera.height);
  set(single, "fps", camera.fps.toFixed(1));
  set(single, "kbits", kbits(camera) || "-");
  for (const name of ["frames_received", "frames_delivered", "frames_dropped",
                      "capture_frames_dropped", "decoding_errors", "network_errors",
                      "reconnects", "network_bytes_received", "pixel_bytes_received",
                      "stream_clients"])
    set(single, name, camera[name] === null ? "-" : String(camera[name]));
  set(single, "ctx", camera.ctx === "" ? "-" : camera.ctx.trim());
}
function paint(camera) {
  const tile = tiles.find(t => t.dataset.id === camera.id);
  if (tile) paintTile(tile, camera);
  if (shown === camera.id) {
    paintTile(single.querySelector(".camera"), camera);
    paintSingle(camera);
  }
}

// The cameras this page was made for; the server's set changes when it
// reads its camera file again. Then the page is loaded anew, unless one
// camera that is still there is shown full-window (until "all cameras").
const tileIds = tiles.map(t => t.dataset.id).join("\n");
let camerasChanged = false;

function route() {
  const match = /^#camera=(.+)$/.exec(location.hash);
  const id = match ? decodeURIComponent(match[1]) : null;
  const tile = tiles.find(t => t.dataset.id === id);
  if (camerasChanged && !tile) { location.reload(); return; }
  const view = single.querySelector(".view");
  view.textContent = "";
  shown = tile ? id : null;
  document.body.classList.toggle("single", shown !== null);
  document.getElementById("back").hidden = shown === null;
  if (shown === null) return;
  const big = tile.cloneNode(true);
  big.removeAttribute("href");
  const img = big.querySelector("img");
  img.removeAttribute("data-url");
  // The stream of a camera offline for long answers 503; the status poll
  // opens it again when the camera is back.
  img.onerror = () => setTimeout(() => {
    if (shown === id && status.get(id) && status.get(id).online) img.src = streamUrl(id);
  }, 2000);
  img.src = streamUrl(id);
  view.appendChild(big);
  for (const [name, file] of [["stream", "stream.mjpeg"], ["snapshot", "snapshot.jpg"],
                              ["status", "status.json"]])
    single.querySelector("a." + name).href = path(id) + file;
  if (status.has(id)) paint(status.get(id));
}
function streamUrl(id) {
  return path(id) + "stream.mjpeg?t=" + Date.now();
}
window.addEventListener("hashchange", route);
route();

async function poll() {
  try {
    const response = await fetch("/status.json", {cache: "no-store"});
    const body = await response.json();
    serverTime = Date.parse(body.server.time);
    if (body.cameras.map(c => c.id).join("\n") !== tileIds) {
      camerasChanged = true;
      if (shown === null || !body.cameras.some(c => c.id === shown)) { location.reload(); return; }
    }
    const now = performance.now();
    let online = 0;
    for (const camera of body.cameras) {
      const before = status.get(camera.id);
      const rate = rates.get(camera.id);
      if (camera.network_bytes_received !== null) {
        const kb = rate && rate.bytes !== null && now > rate.at ?
            (camera.network_bytes_received - rate.bytes) * 8 / (now - rate.at) : null;
        rates.set(camera.id, {bytes: camera.network_bytes_received, at: now,
                              kbits: kb !== null && kb >= 0 ? kb : (rate ? rate.kbits : null)});
      }
      status.set(camera.id, camera);
      if (camera.online) online++;
      if (shown === camera.id && camera.online && before && !before.online) {
        const img = single.querySelector("img");
        if (img) img.src = streamUrl(camera.id);
      }
      paint(camera);
    }
    document.getElementById("summary").textContent =
        online + " of " + body.cameras.length +
        (body.cameras.length === 1 ? " camera" : " cameras") + " online";
  } catch (e) {
    document.getElementById("summary").textContent = "server not reachable";
  }
  setTimeout(poll, 1000);
}
poll();
</script>
</body>
</html>
)html";
    return html;
}

} // namespace mxpegserve
