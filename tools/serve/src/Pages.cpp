/*
 * Turns gathered camera and server state into the text answers: a JSON status, a metrics listing
 * and the HTML wall page. Each builder reads the CameraViews it is handed, returns one finished
 * string and keeps nothing between calls. cameraJson and metricsText write many of the same
 * counters in two forms and differ where a count is unavailable: the JSON says null, the metrics
 * say 0. Ids, names, addresses and reasons pass through the escaper of the format they go into
 * before they are joined in. The page is built from tiles that are already escaped markup, set
 * into an embedded template.
 */
#include "Pages.h"

#include "JpegEncoder.h"

#include "net/Json.h"
#include "net/UtcTime.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <string_view>

namespace mxpegserve {
namespace page {
// tools/serve/page, embedded at build time (Embed.cmake).
extern const char wall_html[];
// The size has to travel beside the array: declared without a bound, the array is an incomplete
// type here, so sizeof cannot give it.
extern const std::size_t wall_html_size;
extern const char wall_js[];
extern const std::size_t wall_js_size;
extern const char wall_css[];
extern const std::size_t wall_css_size;
} // namespace page

namespace {

using net::jsonString;

// The page with its placeholders (@TITLE@, @TILES@) filled in, in one pass:
// what is put in is never searched again (a camera's name may hold anything).
std::string fillPage(std::string_view page, const std::string& title, const std::string& tiles) {
    std::string out;
    // A first guess that saves regrowth; the title is left out, so the string may still grow once.
    out.reserve(page.size() + tiles.size());
    while (!page.empty()) {
        // Without another '@', at is npos and the append below takes the whole rest of the page,
        // after which the loop ends.
        const std::size_t at = page.find('@');
        out.append(page.substr(0, at));
        if (at == std::string_view::npos) {
            break;
        }
        // From here the view starts with the '@' itself, which the starts_with tests rely on. Both
        // placeholders are 7 characters long, hence the 7 removed for either.
        page.remove_prefix(at);
        if (page.starts_with("@TITLE@")) {
            out += title;
            page.remove_prefix(7);
        } else if (page.starts_with("@TILES@")) {
            out += tiles;
            page.remove_prefix(7);
        } else {
            // An '@' that opens no placeholder is ordinary text, as in a style rule. It is copied
            // and stepped over alone, so the loop moves on and "@@TITLE@" still gets its title
            // after one plain '@'.
            out += '@';
            page.remove_prefix(1);
        }
    }
    return out;
}

// Three decimals, so 12.34567 becomes "12.346". JSON has no way to write NaN or infinity and one
// such value would make the whole document unreadable, so they become 0.
std::string number(double value) {
    if (!std::isfinite(value)) {
        return "0";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

// Covers text between tags and attribute values in either kind of quotes. Each input character is
// looked at once, so the '&' of an entity just written is not escaped again. Bytes of a multi-byte
// UTF-8 character match none of the cases and pass unchanged.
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
    // The id a"b becomes a\"b. An unescaped quote would end the label early, and a raw line feed
    // would split the sample over two lines.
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
    // The cast cuts toward zero, so 1.9 ms counts as 1. A time already past gives a negative
    // count, which becomes 0 below.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count();
    return ms < 0 ? 0 : static_cast<long long>(ms);
}

} // namespace

// Writes the object field by field, with the same keys whether or not the camera has a picture, so
// a reader need not test for missing ones. The caller passes now, so that the retry time and
// picture age of several cameras refer to the same moment.
std::string cameraJson(const CameraView& camera, SteadyClock::time_point now) {
    const FeedState& s = camera.state;
    const FeedCounters& c = s.counters;
    const DeliveryCounters& d = camera.delivery;
    std::string j = "{";
    // Puts in the value as it stands: the caller must pass finished JSON, which means jsonString
    // for text and bare text for numbers, true, false and null.
    auto field = [&](const char* name, const std::string& value) {
        // The opening brace alone has size 1, so anything longer already holds a field and needs a
        // comma first.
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
    // Being online wins: s.offline is looked at only when the camera is not online, so a reason
    // left over from an earlier outage cannot show.
    field("state", jsonString(offlineStateName(s.online ? OfflineState::Online : s.offline)));
    field("stale", s.stale ? "true" : "false");
    field("reason", jsonString(s.reason));
    // Null means that no retry is planned; 0 means that one is due already.
    field("retry_in_ms", s.nextRetry ? std::to_string(millisUntil(*s.nextRetry, now)) : "null");
    field("frames_received", std::to_string(c.framesReceived));
    field("frames_delivered", std::to_string(d.framesDelivered));
    field("frames_dropped", std::to_string(d.framesDropped));
    field("frames_encoded", std::to_string(d.framesEncoded));
    field("frames_decoded", std::to_string(c.framesDecoded));
    field("decoding_errors", std::to_string(c.decodingErrors));
    field("network_errors", std::to_string(c.networkErrors));
    field("reconnects", std::to_string(c.reconnects));
    field("start_failures", std::to_string(c.startFailures));
    field("pixel_bytes_received", std::to_string(c.pixelBytes));
    // Null keeps "not counted" apart from a true count of 0.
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
        // The age comes from the steady clock, not from the wall time written above, so setting
        // the host's clock does not make a picture look older or newer.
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
    // Since when pictures have been missing, as wall time; null while the camera is online.
    field("offline_since", s.online ? "null" : jsonString(net::isoTime(s.pictureSinceWall)));
    field("ctx", jsonString(s.lastCtx));
    field("ctx_sequence", std::to_string(s.lastCtxSequence));
    field("recording", s.recording ? "true" : "false");
    field("recording_error", s.recordingError.empty() ? "null" : jsonString(s.recordingError));
    return j + "}";
}

// Joins the server's counters, the cameras and the ids with recordings into one document. An empty
// list gives an empty array, so the three keys are there in each answer.
std::string statusJson(const std::vector<CameraView>& cameras, const ServerStats& stats,
                       SteadyClock::time_point now, const std::vector<std::string>& recorded) {
    std::string j = "{\"server\":{\"time\":" + jsonString(net::isoTime(WallClock::now())) +
                    ",\"connections_open\":" + std::to_string(stats.connectionsOpen) +
                    ",\"connections_accepted\":" + std::to_string(stats.connectionsAccepted) +
                    ",\"connections_refused\":" + std::to_string(stats.connectionsRefused) +
                    ",\"clients_dropped\":" + std::to_string(stats.clientsDropped) +
                    ",\"bad_requests\":" + std::to_string(stats.badRequests) + "},\"cameras\":[";
    // The comma goes before each element but the first, which leaves none trailing; JSON would not
    // allow it.
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        j += (i ? "," : "") + cameraJson(cameras[i], now);
    }
    j += "],\"recorded\":[";
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        j += (i ? "," : "") + jsonString(recorded[i]);
    }
    return j + "]}\n";
}

// The outer order is by metric and the inner one by camera, because the text format wants the
// samples of one metric together under a single HELP and TYPE.
std::string metricsText(const std::vector<CameraView>& cameras, const ServerStats& stats) {
    std::string m;
    auto family = [&](const char* name, const char* type, const char* help,
                      const std::function<std::string(const CameraView&)>& value) {
        m += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
        // One sample for each camera, such as mxpeg_serve_online{camera="door"} 1. Without cameras
        // the two header lines stand alone.
        for (const CameraView& camera : cameras) {
            m += std::string(name) + "{camera=\"" + labelValue(camera.feed->id()) + "\"} " +
                 value(camera) + "\n";
        }
    };
    // A family of type counter whose values are whole numbers, so that the calls below can return
    // the integer and leave its text to this helper.
    auto counter = [&](const char* name, const char* help,
                       const std::function<std::uint64_t(const CameraView&)>& value) {
        // Capturing value by reference is sound because family calls the function before it
        // returns and does not store it.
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
    counter("mxpeg_serve_frames_decoded_total",
            "Pictures decoded (a recorded camera is decoded only while someone looks).",
            [](const CameraView& c) { return c.state.counters.framesDecoded; });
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
    // A sample needs a number, so a missing count becomes 0 here, where the JSON has null.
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
    family("mxpeg_serve_recording", "gauge", "1 while the camera is being recorded.",
           [](const CameraView& c) { return std::string(c.state.recording ? "1" : "0"); });
    family("mxpeg_serve_recording_error", "gauge",
           "1 while the camera's recording fails (status.json says why).", [](const CameraView& c) {
               return std::string(c.state.recordingError.empty() ? "0" : "1");
           });
    family("mxpeg_serve_stream_clients", "gauge", "Clients watching the MJPEG stream.",
           [](const CameraView& c) { return std::to_string(c.delivery.streamClients); });
    // A camera without a picture reports 0, which a reader must take as "none yet" and not as a
    // time.
    family("mxpeg_serve_last_picture_timestamp_seconds", "gauge",
           "Host wall-clock time (Unix seconds) when ReadFrame returned the newest picture.",
           [](const CameraView& c) {
               if (!c.state.latest) {
                   return std::string("0");
               }
               // Converting to a duration in double gives seconds with a fraction, which number
               // then writes to the millisecond.
               const std::chrono::duration<double> t = c.state.latest->wallTime.time_since_epoch();
               return number(t.count());
           });
    // The same layout as family, but with a single sample and no camera label, since these values
    // belong to the whole server.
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

// Makes one tile for each feed, in the order given, then one for each recorded camera that no feed
// claimed. With feeds a and b and recordings of b and c, b's tile is marked as recorded and c gets
// a tile of its own.
std::string pageHtml(const std::string& title, const std::vector<CameraView>& cameras,
                     const std::vector<std::string>& recorded) {
    std::string tiles;
    // Starts as all recorded ids; the loop strikes out those that have a feed, and what remains
    // has recordings only.
    std::vector<std::string> archiveOnly = recorded;
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        const CameraFeed& feed = *cameras[i].feed;
        const std::string id = htmlEscape(feed.id());
        const std::string name = htmlEscape(feed.displayName());
        // The raw id is compared, since the recorded list is not escaped; the escaped copy would
        // miss an id with an '&'. The number of entries removed doubles as the test for a
        // recording.
        const bool hasRecording = std::erase(archiveOnly, feed.id()) > 0;
        tiles += "<a class=\"camera\" href=\"#camera=" + id + "\" data-id=\"" + id + "\"" +
                 (hasRecording ? " data-recorded=\"1\"" : "") + " title=\"" + name + " (" +
                 htmlEscape(feed.address()) + ")\">" +
                 "<img class=\"live\" alt=\"live picture of " + name + "\">" +
                 "<span class=\"top\"><span class=\"dot\"></span><span class=\"name\">" + name +
                 "</span><span class=\"rate\"></span></span>" +
                 "<span class=\"time\"></span><span class=\"offline\"></span></a>\n";
    }
    // A camera with a recording but no feed: its newest recorded picture.
    for (const std::string& camera : archiveOnly) {
        // Without a feed there is no display name or address, so the folder's id stands in for the
        // name as well.
        const std::string id = htmlEscape(camera);
        tiles += "<a class=\"camera recorded-only\" href=\"#camera=" + id + "\" data-id=\"" + id +
                 "\" data-recorded=\"1\" title=\"" + id + " (recording)\">" +
                 "<img class=\"live\" alt=\"recorded picture of " + id + "\">" +
                 "<span class=\"top\"><span class=\"dot\"></span><span class=\"name\">" + id +
                 "</span><span class=\"rate\">recording</span></span>" +
                 "<span class=\"time\"></span><span class=\"offline\"></span></a>\n";
    }
    // The title is still plain text and is escaped here. The tiles must not be, as that would turn
    // their tags into visible text.
    return fillPage({page::wall_html, page::wall_html_size}, htmlEscape(title), tiles);
}

// The view points into the embedded array, which lives as long as the program, so callers may keep
// it without copying.
std::string_view pageScript() {
    return {page::wall_js, page::wall_js_size};
}

std::string_view pageStyle() {
    return {page::wall_css, page::wall_css_size};
}

} // namespace mxpegserve
