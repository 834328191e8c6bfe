#pragma once

// The live view's HTTP server. One event-loop thread serves every client
// with non-blocking sockets; one encoder thread per camera turns the feed's
// newest picture into a JPEG (libjpeg-turbo) whenever a client waits for
// one, so a picture is encoded once however many clients watch it.
//
// Endpoints:
//   /                           the HTML page: every camera, live, with its counters
//   /status.json                every camera's status (the page polls it)
//   /camera/ID/status.json      one camera's status
//   /camera/ID/stream.mjpeg     multipart/x-mixed-replace MJPEG stream (RFC 2046)
//   /camera/ID/snapshot.jpg     the newest picture, never older than the newest
//                               picture the capture had delivered when the
//                               request arrived
//   /camera/ID/recordings.json  with ServerConfig::archive: the recorded spans,
//   /camera/ID/at.jpg           segments and activity, the picture of a
//   /camera/ID/playback.mjpeg   recorded moment, a paced playback (Playback.h)
//   /metrics                    Prometheus text format
//   /healthz                    "ok", without a login
//   POST /admin/reload          ServerConfig::adminReload, for an admin
//
// Requests must name the server in Host (ServerConfig::allowedHosts).
//
// Bounds: the request head (request line and headers), the number of
// connections served (503 beyond) and, apart from them, of connections still
// sending their head (the oldest evicted), the time to send a request, the bytes waiting to
// be sent to a client (one multipart part at most: a stream client is given
// the newest picture only once everything before it has gone to the socket,
// so older pictures are skipped, never queued), and the time a client may
// leave sent bytes unread (then it is dropped).

#include "mxpegserve/CameraFeed.h"
#include "mxpegserve/CameraIds.h"
#include "mxpegserve/RecordingArchive.h"
#include "mxpegserve/Tls.h"
#include "mxpegserve/Users.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace mxpegserve {

struct ServerConfig {
    std::string address = "127.0.0.1"; // numeric IPv4 or IPv6
    std::uint16_t port = 8090;         // 0: an ephemeral port, see LiveServer::port()
    // A listening socket to serve on instead of binding address:port; the
    // caller keeps it open (a server made anew on it refuses no connection:
    // the ones that come in between wait in its queue). -1: bind.
    int listenFd = -1;
    int maxClients = 32; // connections served at once (not counting unfinished heads); more: 503
    // Connections still sending their request head. Every connection that
    // waits is accepted and read at once; one more unfinished head evicts
    // the oldest that has sent something (408) at once, while a connection
    // which has sent nothing yet keeps its place for unreadHeadGrace, beyond
    // this number if need be (up to 8 times it), as its request may be on
    // its way. From half this number on, a head has pressedRequestTimeout
    // instead of requestTimeout.
    int maxUnfinishedHeads = 32;
    std::chrono::milliseconds unreadHeadGrace{250};
    std::chrono::milliseconds pressedRequestTimeout{1000};
    std::size_t maxRequestLine = 2048;                 // longer: 414
    std::size_t maxRequestHead = 8192;                 // request line and headers; larger: 431
    std::chrono::milliseconds requestTimeout{10000};   // for the whole request head: 408
    std::chrono::milliseconds sendStallTimeout{10000}; // no byte taken for this long: dropped
    std::chrono::milliseconds snapshotTimeout{5000};   // no fresh picture by then: 503
    int socketSendBuffer = 256 * 1024; // SO_SNDBUF of every client socket; 0: the system's
    int jpegQuality = 80;
    std::string title = "mxpeg serve";
    // The names a request's Host header may give (RFC 9110 7.2), besides
    // those always taken: the address the connection came in on and, on a
    // loopback address, 127.0.0.1, localhost and [::1]. Each with the
    // server's port (without one only on port 80); case does not matter; an
    // IPv6 address in brackets. Any other Host gets 421, so that a page
    // whose name an attacker has rebound to this address (DNS rebinding)
    // cannot read the cameras. A request without Host (HTTP/1.0) is served.
    std::vector<std::string> allowedHosts;
    // When set, called on the loop thread once per request with "PEER
    // METHOD TARGET -> STATUS" when the answer's status line is queued, so
    // before the client can read it: a stream's 200 with its head, a
    // snapshot's 200 or 503 when its picture comes or its wait ends, every
    // refusal (408, 414, 431, 400, 503 ...). A request that never got an
    // answer (the server stopped or its camera went while it waited, or its
    // connection was closed unanswered) ends in "-> no answer (the
    // connection ended first)". Bytes that are no complete request are
    // shown as far as they came (at most 200, the version left out, bytes
    // that are not printable ASCII as \xNN). It must not block.
    std::function<void(const std::string&)> requestLog;

    // TLS on every connection (null: plain HTTP). The handshake is part of
    // the request head: it has the head's deadline and counts among the
    // unfinished heads.
    std::shared_ptr<TlsCredentials> tls;
    // Logins (null: none). Every path but /healthz wants one: HTTP Basic
    // (401 with the challenge), then a session cookie (HttpOnly,
    // SameSite=Strict, Secure with TLS). The hash is checked on a worker
    // thread, once per session.
    std::shared_ptr<const UsersFile> users;
    std::chrono::seconds sessionLifetime{12 * 3600};
    int maxSessions = 1024; // beyond: the session nearest its end goes
    // Failed logins an address may make within loginLockout; then it gets
    // 429 until the lockout has passed.
    int loginFailures = 5;
    std::chrono::seconds loginLockout{60};
    // Called on the loop thread for each failed login (name, address, why;
    // never the password). It must not block.
    std::function<void(const std::string&)> loginLog;
    // POST /admin/reload by an admin calls it (null: 404); on the loop thread.
    std::function<void()> adminReload;

    // Recordings to play back (null: the recording endpoints answer 404).
    // A camera of the archive without a feed has a tile of its own on the
    // page; its cameras() is asked on the loop thread (a folder listing, which
    // the archive keeps for a moment), everything else on workers.
    std::shared_ptr<RecordingArchive> archive;
    int maxArchiveJobs = 4; // recordings.json and at.jpg answered at once; more: 503
    int maxPlaybacks = 4;   // playback.mjpeg streams at once; more: 503
};

// Counters of one camera on the serving side, monotonic.
struct DeliveryCounters {
    std::uint64_t framesDelivered = 0; // stream parts and snapshots handed to clients
    std::uint64_t framesDropped = 0;   // pictures a stream client skipped (it was busy)
    std::uint64_t framesEncoded = 0;
    std::uint64_t bytesSent = 0; // all response bytes for this camera's endpoints
    int streamClients = 0;       // now
};

struct ServerStats {
    std::uint64_t connectionsAccepted = 0;
    std::uint64_t connectionsRefused = 0; // 503: too many clients
    std::uint64_t clientsDropped = 0;     // stopped reading
    std::uint64_t badRequests = 0;        // 400, 405, 408, 414, 421, 431
    int connectionsOpen = 0;
};

class LiveServer {
public:
    // Binds and listens before returning (throws std::system_error, or
    // std::invalid_argument for a bad address), and sets itself as the
    // listener of every feed: call before starting the feeds. The feeds must
    // outlive the server; their order is the page's order. An id that is
    // not unique or cannot stand in a URL path segment and a label unchanged
    // is renamed (CameraIds.h; see idChanges()).
    LiveServer(const ServerConfig& config, std::vector<CameraFeed*> feeds);
    ~LiveServer(); // stop()
    LiveServer(const LiveServer&) = delete;
    LiveServer& operator=(const LiveServer&) = delete;

    std::uint16_t port() const { return m_port; }
    const ServerConfig& config() const { return m_config; }
    // Wakes and joins the event loop and the encoders, closes every socket.
    void stop();

    // The ids the constructor renamed, for the user to be told.
    const std::vector<IdChange>& idChanges() const { return m_idChanges; }

    // Serves these feeds from now on, in this order, without a break for
    // the ones already served: their clients, streams, encoders, counters
    // and ids stay. A feed no longer given is let go: its clients are
    // closed (a stream ends) and nothing refers to it when this returns, so
    // it may then be destroyed. A new feed is taken as by the constructor
    // (call before starting it); its id is made usable and unique against
    // the ids already served, which never change. Returns the new feeds'
    // renamed ids (index: into `feeds`). The listening socket stays open: a
    // client that connects meanwhile waits in its queue. From the thread
    // that made the server; not while stats() or delivery() run elsewhere.
    std::vector<IdChange> setFeeds(std::vector<CameraFeed*> feeds);

    // The users from now on (a users file read again); sessions of users
    // whose line changed or went end. Any thread; only with logins on.
    void setUsers(std::shared_ptr<const UsersFile> users);

    ServerStats stats() const;
    DeliveryCounters delivery(const std::string& cameraId) const;

    // The multipart boundary of the streams (without the leading dashes).
    static const char* boundary();

    struct Impl; // the event loop and its state, in LiveServer.cpp

private:
    ServerConfig m_config;
    std::uint16_t m_port = 0;
    std::vector<IdChange> m_idChanges;
    std::unique_ptr<Impl> m_impl;
};

} // namespace mxpegserve
