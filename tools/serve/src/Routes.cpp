/*
 * Turns what a client has sent into one answer, or hands the client on for a stream, a snapshot or
 * a recording. serviceHead() passes a complete head to handleRequest(), which checks the Host
 * name, the method and the login in that order before route() picks the endpoint by path. A login
 * whose check takes time parks the request in the client, and loginChecked() resumes it at
 * route(). Short answers go through respond() and refuse(), which queue bytes and move the client
 * to Phase::Responding.
 */
#include "Routes.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <optional>
#include <string_view>

namespace mxpegserve {
namespace {

// A whole decimal number from..to, or nullopt.
std::optional<int> boundedNumber(std::string_view text, int from, int to) {
    // Checking for digits first keeps out the sign and the leading blanks that stoi would take,
    // and six digits at most (999999) cannot overflow an int. An empty value, as in "width=", ends
    // here too.
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != text.npos) {
        return std::nullopt;
    }
    const int value = std::stoi(std::string(text));
    if (value < from || value > to) {
        return std::nullopt;
    }
    return value;
}

// The picture options of a stream or snapshot request: ?width=W (16..8192,
// the picture scaled down before encoding), ?fps=N (1..100, at most N parts
// a second), ?stale=1 (the last picture even when it is old) and ?after=SEQ
// (a snapshot of a picture newer than SEQ, so that a page can fetch one
// picture after another without getting the same one twice). Unknown
// names are ignored, as browsers and proxies add their own; a known one
// with a bad value is an error, returned in words.
std::string applyOptions(Client& client, const std::string& target) {
    // Each option is stored in the client as it is read, so an error can leave earlier ones set;
    // the caller then refuses the request. A name given twice takes its last value.
    const std::size_t question = target.find('?');
    if (question == std::string::npos) {
        return {};
    }
    std::string_view query(target);
    query.remove_prefix(question + 1);
    while (!query.empty()) {
        // With "width=640&fps=25" the first pass cuts off "width=640" and leaves "fps=25"; the
        // second finds no '&', so substr() takes the rest and the query becomes empty, which ends
        // the loop.
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
        const std::size_t equals = pair.find('=');
        const std::string_view name = pair.substr(0, equals);
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
        if (name == "width") {
            const auto width = boundedNumber(value, 16, 8192);
            if (!width) {
                return "width wants a number of pixels 16..8192";
            }
            client.width = pictureWidth(*width);
        } else if (name == "fps") {
            const auto fps = boundedNumber(value, 1, 100);
            if (!fps) {
                return "fps wants a number of pictures a second 1..100";
            }
            // The gap between parts: fps=25 gives 1/25 s, which is 40 ms. The range starts at 1,
            // so there is no division by zero.
            client.interval = std::chrono::duration_cast<SteadyClock::duration>(
                std::chrono::duration<double>(1.0 / *fps));
        } else if (name == "after") {
            // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits, so stoull
            // below cannot throw for range; a twentieth digit could pass 18446744073709551615.
            if (value.empty() || value.size() > 19 ||
                value.find_first_not_of("0123456789") != std::string_view::npos) {
                return "after wants a picture sequence number";
            }
            client.after = std::stoull(std::string(value));
        } else if (name == "stale") {
            if (value != "0" && value != "1") {
                return "stale wants 0 or 1";
            }
            client.allowStale = value == "1";
        }
    }
    return {};
}

char lowerCase(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// The sizes are compared first because std::equal() reads as many characters from b as a has.
bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lowerCase(x) == lowerCase(y);
           });
}

// Whether a Host header names this server: one of the names taken (see
// ServerConfig::allowedHosts) and the server's port, which only port 80
// may leave out (RFC 9110 7.2: a missing port is the scheme's default).
bool hostAllowed(std::string_view host, const Client& client, const ServerConfig& config) {
    std::string_view name = host;
    std::string_view port;
    // The last colon starts a port only when no ']' follows it: "[::1]:8080" splits into "[::1]"
    // and "8080", while in "[::1]" the last colon belongs to the address and the whole text stays
    // the name.
    const std::size_t colon = host.rfind(':');
    if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
    }
    // On port 8080 "localhost:8080" goes on and "localhost" fails; on port 80 both "localhost" and
    // "localhost:80" go on. The port is compared as text, so "080" is not 80.
    if (port.empty() ? config.port != 80 : port != std::to_string(config.port)) {
        return false;
    }
    if (!client.localHost.empty() && sameName(name, client.localHost)) {
        return true;
    }
    // The loopback names count only for a connection that came in on a loopback address; on
    // another one "localhost" passes only if allowedHosts has it.
    if (client.localLoopback) {
        for (const std::string_view loopback : {"127.0.0.1", "localhost", "[::1]"}) {
            if (sameName(name, loopback)) {
                return true;
            }
        }
    }
    return std::any_of(config.allowedHosts.begin(), config.allowedHosts.end(),
                       [name](const std::string& allowed) { return sameName(name, allowed); });
}

} // namespace

// Gives the whole of client.in to the parser on each call, so it can be repeated while a head is
// arriving: an incomplete head before its deadline leaves the client in Reading.
void Router::serviceHead(Client& client, SteadyClock::time_point now) {
    net::Request request;
    const net::HeadStatus head =
        net::parseRequestHead(client.in, m_config.maxRequestLine, m_config.maxRequestHead, request);
    // A head refused is not a client served: heads that time out together
    // (a flood that pauses) must not take the places of requests.
    client.refused = head != net::HeadStatus::Complete &&
                     (head != net::HeadStatus::Incomplete || now >= client.deadline);
    switch (head) {
    case net::HeadStatus::Incomplete:
        if (now >= client.deadline) {
            refuse(client, m_counters, 408, "request head not complete in time", now);
        }
        break;
    case net::HeadStatus::Complete:
        if (m_config.requestLog) {
            client.request = request.method + " " + request.target;
        }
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
}

// The request must keep its own text and not views into client.in, which is wiped and released
// before the fields are used.
void Router::handleRequest(Client& client, const net::Request& request,
                           SteadyClock::time_point now) {
    // The head may hold a password (Authorization): it does not stay in
    // freed memory.
    OPENSSL_cleanse(client.in.data(), client.in.size());
    // Only after the wipe: clear() and shrink_to_fit() may hand the memory back with its bytes
    // unchanged.
    client.in.clear();
    client.in.shrink_to_fit();
    // Before anything is answered: a page whose name an attacker has
    // rebound to this address sends the attacker's name here.
    if (request.host && !hostAllowed(*request.host, client, m_config)) {
        refuse(client, m_counters, 421,
               "this server does not answer for that Host name (mxpeg serve --allow-host NAME)",
               now);
        return;
    }
    // Exactly these two segments, so /admin/reload is the one path for which POST passes the check
    // below; route() relies on that and takes any POST for a reload.
    const bool reload =
        request.path.size() == 2 && request.path[0] == "admin" && request.path[1] == "reload";
    if (request.method != "GET" && request.method != "HEAD" &&
        !(reload && request.method == "POST")) {
        refuse(client, m_counters, 405, "only GET and HEAD are served", now);
        return;
    }
    client.headOnly = request.method == "HEAD";
    // For load balancers and supervisors: no login, nothing about the cameras.
    if (request.path.size() == 1 && request.path[0] == "healthz") {
        respond(client, m_counters, 200, "text/plain; charset=utf-8", "ok\n", now);
        return;
    }
    if (m_auth != nullptr) {
        const LoginOutcome outcome = m_auth->check(client, request, now);
        if (outcome == LoginOutcome::Pending) {
            // The request is copied because the caller's is a local of serviceHead() and ends with
            // it; loginChecked() takes the copy up again once the hash has been checked.
            client.pending = std::make_unique<net::Request>(request);
            client.phase = Phase::LoggingIn;
            return;
        }
        if (outcome != LoginOutcome::Allowed) {
            answerLogin(client, outcome, now);
            return;
        }
    }
    route(client, request, now);
}

// Resumes a request parked by handleRequest(). Host, method and headOnly were settled before it
// was parked, so an allowed login goes straight to route().
void Router::loginChecked(Client& client, bool matched, SteadyClock::time_point now) {
    const std::unique_ptr<net::Request> request = std::move(client.pending);
    // The password text is not needed once its check has ended: it is wiped before the copy is
    // freed, and complete() is given only the client, the result and the time.
    if (request && request->authorization) {
        OPENSSL_cleanse(request->authorization->data(), request->authorization->size());
    }
    const LoginOutcome outcome = m_auth->complete(client, matched, now);
    if (outcome != LoginOutcome::Allowed || !request) {
        answerLogin(client, outcome, now);
        return;
    }
    route(client, *request, now);
}

// Limited and Busy tell the client how many seconds to wait; whatever else arrives here gets the
// 401, whose WWW-Authenticate line makes a browser ask for a name and password.
void Router::answerLogin(Client& client, LoginOutcome outcome, SteadyClock::time_point now) {
    if (outcome == LoginOutcome::Limited) {
        respond(client, m_counters, 429, "text/plain; charset=utf-8",
                "too many failed logins from this address; try again later\n", now,
                "Retry-After: " + std::to_string(m_auth->retryAfter(client.peerAddress, now)) +
                    "\r\n");
    } else if (outcome == LoginOutcome::Busy) {
        respond(client, m_counters, 503, "text/plain; charset=utf-8",
                "too many logins being checked at once\n", now, "Retry-After: 1\r\n");
    } else {
        respond(client, m_counters, 401, "text/plain; charset=utf-8",
                "log in to see the cameras (HTTP Basic)\n", now,
                "WWW-Authenticate: Basic realm=\"mxpeg serve\", charset=\"UTF-8\"\r\n");
    }
}

void Router::route(Client& client, const net::Request& request, SteadyClock::time_point now) {
    if (request.method == "POST") { // /admin/reload, the one path that takes it
        if (m_config.adminReload == nullptr) {
            refuse(client, m_counters, 404, "not found: " + request.target, now);
        } else if (m_auth != nullptr && client.role != Role::Admin) {
            // Without logins client.role stays at its default, Viewer, so the role is asked for
            // only when m_auth is set.
            refuse(client, m_counters, 403, "only an admin may reload", now);
        } else {
            m_config.adminReload();
            respond(client, m_counters, 202, "text/plain; charset=utf-8", "reload requested\n",
                    now);
        }
        return;
    }
    const std::vector<std::string>& path = request.path;
    if (path.empty()) {
        respond(client, m_counters, 200, "text/html; charset=utf-8",
                pageHtml(m_config.title, viewsOf(m_cameras), recorded()), now);
        return;
    }
    if (path.size() == 1 && (path[0] == "wall.js" || path[0] == "wall.css")) {
        const bool js = path[0] == "wall.js";
        respond(client, m_counters, 200,
                js ? "text/javascript; charset=utf-8" : "text/css; charset=utf-8",
                std::string(js ? pageScript() : pageStyle()), now);
        return;
    }
    if (path.size() == 1 && path[0] == "status.json") {
        respond(client, m_counters, 200, "application/json",
                statusJson(viewsOf(m_cameras), m_counters.stats(), SteadyClock::now(), recorded()),
                now);
        return;
    }
    if (path.size() == 1 && path[0] == "metrics") {
        respond(client, m_counters, 200, "text/plain; version=0.0.4; charset=utf-8",
                metricsText(viewsOf(m_cameras), m_counters.stats()), now);
        return;
    }
    // The path is /camera/ID/ENDPOINT. A camera with a feed is looked for first, and its index
    // goes into client.camera; an ID found only in the archive gets no index here.
    if (path.size() == 3 && path[0] == "camera") {
        for (std::size_t i = 0; i < m_cameras.size(); ++i) {
            if (m_cameras[i]->feed->id() == path[1]) {
                client.camera = static_cast<int>(i);
                cameraRequest(client, *m_cameras[i], path[2], request.target, now);
                return;
            }
        }
        // A camera that only the archive has: its worker finds out.
        if (m_playback != nullptr && m_playback->enabled() && Playback::isEndpoint(path[2])) {
            m_playback->begin(client, path[1], path[2], request.target, now);
            return;
        }
        refuse(client, m_counters, 404, "no camera " + path[1], now);
        return;
    }
    refuse(client, m_counters, 404, "not found: " + request.target, now);
}

void Router::cameraRequest(Client& client, Camera& camera, const std::string& what,
                           const std::string& target, SteadyClock::time_point now) {
    if (what == "status.json") {
        const CameraView view{camera.feed, camera.feed->state(), deliveryOf(camera)};
        respond(client, m_counters, 200, "application/json",
                cameraJson(view, SteadyClock::now()) + "\n", now);
    } else if (what == "stream.mjpeg" || what == "snapshot.jpg") {
        const std::string bad = applyOptions(client, target);
        if (!bad.empty()) {
            refuse(client, m_counters, 400, bad, now);
        } else if (what == "stream.mjpeg") {
            m_streams.beginStream(client, camera, now);
        } else {
            m_streams.beginSnapshot(client, camera, now);
        }
    } else if (m_playback != nullptr && Playback::isEndpoint(what)) {
        m_playback->begin(client, camera.feed->id(), what, target, now);
    } else {
        refuse(client, m_counters, 404, "no such camera endpoint: " + what, now);
    }
}

// The list is empty when recordings are not in use: both a Playback and an archive are needed, and
// the archive is tested before cameras() is called on it.
std::vector<std::string> Router::recorded() const {
    return m_playback != nullptr && m_config.archive ? m_config.archive->cameras()
                                                     : std::vector<std::string>();
}

} // namespace mxpegserve
