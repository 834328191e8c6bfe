#pragma once

#include "camsim/Auth.h"
#include "camsim/Content.h"
#include "camsim/Tls.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// The simulated camera: a real HTTP/1.0 server answering
// GET /control/faststream.jpg?stream=..&camera=..&fps=..&error=.. with
// "HTTP/1.0 200 OK", a content type, an empty line and an endless MxPEG
// stream, or with one of the faults below.
namespace camsim {

class StreamFile;

// What every connection of a server gets. N is ServerConfig::faultFrames.
enum class Fault {
    None,           // head, then frames until the client leaves or the server stops
    Refuse,         // the port is bound but never listened on: connects are refused
    CloseOnAccept,  // FIN right after accept, nothing sent (the request is still logged)
    CloseMidFrame,  // head, N frames, the first half of frame N's bytes, then FIN
    StallOnAccept,  // reads the request, sends nothing, holds the connection
    StallAfterHead, // head, N frames, then nothing; holds the connection
    Garbage,        // head, N frames, garbageBytes bytes of non-MxPEG (FF 01 first), FIN
    Finite,         // head, N frames, FIN
    Reset,          // head, N frames, then an abortive close (RST: the client's receive fails)
    Endless,        // head, N frames, then endless bytes that never form a frame (no FF byte)
    EndlessHead,    // a 200 status line, then a header line every 100 ms, never the empty line
    Trickle,        // the stream (head, frames) one byte every trickleInterval
    // Listens but never accepts, and keeps its accept queue full with a
    // connection of its own, so a client's SYN is dropped and its connect
    // never completes (an unplugged camera behind a router). Loopback only.
    Unreachable,
    // A 401 with a fresh challenge to every request, a valid login too
    // (Digest: marked stale=true, so the client asks again and again).
    LoginLoop,
    // Accepts and then neither reads nor sends: with TLS, a camera that
    // never answers the client's hello. Holds the connection.
    StallHandshake,
};

// "none", "refuse", "close", "midframe", "stall", "stall-after-head",
// "garbage", "finite", "reset", "endless", "endless-head", "trickle",
// "unreachable", "login-loop", "stall-handshake".
std::string_view faultName(Fault fault);
std::optional<Fault> parseFault(std::string_view name);

// TLS on the camera's port (TLS 1.2 or later): the certificate and key
// from PEM files, else `certificate`, else a self-signed one made at start
// (for localhost, 127.0.0.1 and ::1). A plain HTTP request on the port gets
// a 400 whose reason says so, as web servers answer one.
struct TlsConfig {
    bool enabled = false;
    std::string certificateFile;
    std::string keyFile;
    Certificate certificate;
};

struct ServerConfig {
    std::string address = "127.0.0.1"; // numeric IPv4 or IPv6 ("::1")
    std::uint16_t port = 0;            // 0: an ephemeral port, see Server::port()
    SceneConfig scene;
    // Replay this stream file (frames split at SOI, looping) instead of the
    // scene; stream=full replays its full frames only. Empty: the scene.
    std::string inputFile;
    Fault fault = Fault::None;
    int faultFrames = 0;
    std::size_t garbageBytes = 4096;
    std::chrono::milliseconds trickleInterval{20}; // Fault::Trickle
    // Answer every stream request with this HTTP status (and no stream)
    // instead of 200, e.g. 404, 500 or 302.
    std::optional<int> status;
    // A login the stream request must carry (checked before any fault).
    // Fault::LoginLoop asks for it (Digest when no scheme is set) and
    // refuses every answer.
    AuthConfig auth;
    // Frame rate for every connection, instead of the request's fps. Either
    // way 0 or above kMaxPacedFps means as fast as the client reads.
    std::optional<int> fps;
    int maxClients = 32;                            // more at once get a 503 and are closed
    std::chrono::milliseconds requestTimeout{5000}; // for the whole request head, then 408
    std::size_t maxRequestBytes = 8192;             // a longer head gets a 400
    TlsConfig tls;
    // The server stops by itself this long after it started.
    std::chrono::milliseconds maxLifetime{60000};
};

inline constexpr int kMaxPacedFps = 1000;

// One request the server received, logged before it answers, so that a
// client that has read the answer's head finds its request in the log.
struct RequestRecord {
    std::string requestLine; // as received, without line end; "" when no line arrived
    int status =
        0; // 200, 400, 401, 404, 408, 503, ServerConfig::status; 0: not answered (CloseOnAccept)
    std::string reason; // for refusals
    std::string stream; // decoded query values
    std::string camera;
    std::string error;
    std::optional<int> fps;
    std::string auth;   // scheme of the request's Authorization field: "", "basic", "digest"
    std::string nc;     // its Digest nonce count
    bool stale = false; // refused as a Digest answer to a nonce no longer good
};

// Threads: an acceptor and one thread per connection, all ended by the one
// stop path (stop(), the destructor or the end of maxLifetime): a byte on a
// wake pipe that every blocking poll of the server watches, then the joins
// (in stop() or the destructor). All public members are thread-safe.
class Server {
public:
    // Binds (and, unless Fault::Refuse, listens) before returning, so the
    // port can be connected at once. Throws std::system_error for socket
    // failures, std::invalid_argument for a bad address or scene, and
    // std::runtime_error for an unusable input file.
    explicit Server(const ServerConfig& config);
    ~Server(); // stop()
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const { return m_port; }
    const std::string& address() const { return m_config.address; }
    const ServerConfig& config() const { return m_config; }
    // The SHA-256 fingerprint ("AB:CD:...") of the TLS certificate; "" without TLS.
    const std::string& tlsFingerprint() const { return m_fingerprint; }
    // Connections whose TLS handshake completed.
    int tlsHandshakes() const { return m_handshakes.load(); }

    // Signals every thread, joins them and closes every socket; later calls
    // return at once. Clients then see their connection closed.
    void stop();
    // True once stop() began or maxLifetime passed (threads may still be ending).
    bool stopping() const { return m_stopping.load(); }
    bool waitUntilStopping(std::chrono::milliseconds timeout) const;

    std::vector<RequestRecord> requests() const;
    // Waits until at least `count` requests are logged; false on timeout or stop.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    int connectionsAccepted() const { return m_accepted.load(); }
    long long framesSent() const { return m_framesSent.load(); } // whole frames, all connections

private:
    struct Connection;

    void acceptLoop();
    void serve(int fd);
    void signalStop();
    void log(RequestRecord record);

    ServerConfig m_config;
    std::uint16_t m_port = 0;
    int m_listenFd = -1; // owned by the acceptor thread, which closes it when it ends
    int m_wakeRead = -1; // readable once the server stops: every poll watches it
    int m_wakeWrite = -1;
    std::shared_ptr<const StreamFile> m_file; // shared read-only by connections
    std::unique_ptr<Authenticator> m_auth;    // shared by connections; thread-safe
    std::vector<int> m_fillers; // Fault::Unreachable: our own connections in the accept queue
    struct TlsContext;
    std::unique_ptr<TlsContext> m_tls; // shared by connections (libssl's context is thread-safe)
    std::string m_fingerprint;
    std::atomic<int> m_handshakes{0};

    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_accepted{0};
    std::atomic<long long> m_framesSent{0};

    mutable std::mutex m_mutex; // guards m_log; m_stopping changes are notified under it
    mutable std::condition_variable m_changed;
    std::vector<RequestRecord> m_log;

    std::mutex m_stopMutex; // one stop() at a time: the joins happen once
    bool m_joined = false;
    std::thread m_acceptor;
    // Owned by the acceptor thread while it runs, by stop() after its join.
    std::vector<std::unique_ptr<Connection>> m_connections;
};

} // namespace camsim
