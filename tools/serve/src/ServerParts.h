#pragma once

// What the live server's parts share: a connection and its output queue,
// a camera on the serving side, the server's counters, and the answers
// every part writes. Loop thread only, except the atomics.

#include "mxpegserve/CameraFeed.h"
#include "mxpegserve/LiveServer.h"

#include "JpegEncoder.h"
#include "Pages.h"

#include "net/HttpHead.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using SSL = struct ssl_st;

namespace mxpegserve {

// Bytes to send: an owned text, or a slice of a shared encoded picture.
struct Segment {
    std::string owned;
    std::shared_ptr<const EncodedPicture> picture; // keeps the slice alive
    const char* data = nullptr;
    std::size_t size = 0;
    std::size_t offset = 0;
};

enum class Phase {
    Reading,    // the request head is arriving
    Responding, // one answer, then drain and close
    Streaming,  // multipart parts until the client leaves
    Snapshot,   // waiting for an encoded picture fresh enough
    Draining,   // answer sent, write side shut: reading until EOF or the drain time
    LoggingIn,  // a complete request waits for its password's hash to be checked
    Archive,    // a recording endpoint: its worker's answer, or a playback's parts
};

struct ArchiveTask; // Playback.h

struct Client {
    int fd = -1;
    std::uint64_t serial = 0; // unique for the server's life
    // TLS: the connection, whether its handshake is still going, and whether
    // OpenSSL waits for the socket to take bytes before it can go on.
    SSL* ssl = nullptr;
    bool handshaking = false;
    bool tlsWantsWrite = false;
    Phase phase = Phase::Reading;
    bool refused = false; // a 503 for one too many, or a head refused or evicted: not a client
    bool headOnly = false;
    bool dead = false;
    bool dropped = false;    // stopped reading
    bool peerClosed = false; // read side at its end: no more polling for input
    bool readOnce = false;   // some byte of the request has arrived
    bool headEnded = false;  // the empty line that ends the head has arrived
    std::string in;
    std::deque<Segment> out;
    std::size_t outBytes = 0;
    SteadyClock::time_point since;        // accepted
    SteadyClock::time_point deadline;     // of Reading, Snapshot and Draining
    SteadyClock::time_point lastProgress; // last byte taken by the socket, or the start of waiting
    int camera = -1;
    // The address the connection came in on as a Host header names it
    // ("192.0.2.1", "[2001:db8::1]", IPv4-mapped addresses as IPv4), and
    // whether it is a loopback one.
    std::string localHost;
    bool localLoopback = false;
    // The status of the answer once its status line is queued (a stream's
    // 200 with its head, a snapshot's when its picture or 503 goes); 0 before.
    int status = 0;
    // Only when requests are logged: "ADDRESS:PORT", "METHOD TARGET" of a
    // complete head, and whether the log has the request's line.
    std::string peer;
    std::string request;
    bool logged = false;
    std::uint64_t lastSent = 0; // sequence of the last part or snapshot sent
    // Picture options of the request (?width=W, ?fps=N, ?stale=1).
    int width = 0;                       // pictureWidth() of ?width; 0: the picture's own
    SteadyClock::duration interval{0};   // ?fps: at most one part per interval
    SteadyClock::time_point nextPartDue; // when the next part may go
    bool allowStale = false;
    std::uint64_t after = 0; // ?after=SEQ: a snapshot newer than that picture
    std::uint64_t want = 0;  // Snapshot: the sequence it must be at least
    // The login: who, what they may do, the head lines every answer adds
    // (Set-Cookie), the request waiting in LoggingIn, the name it gave and
    // the peer's address (for the failure table and the log).
    std::string user;
    Role role = Role::Viewer;
    std::string extraHead;
    std::unique_ptr<net::Request> pending;
    std::string loginName;
    std::string peerAddress;
    // Phase::Archive: what the client's worker hands over (Playback.h).
    std::shared_ptr<ArchiveTask> task;
};

// Hands feed notifications to an encoder until detached; detach() waits for
// a notification in progress, so the encoder can then be destroyed.
class Relay {
public:
    explicit Relay(JpegEncoder* encoder) : m_encoder(encoder) {}
    void fire() {
        std::lock_guard lock(m_mutex);
        if (m_encoder != nullptr) {
            m_encoder->notify();
        }
    }
    void detach() {
        std::lock_guard lock(m_mutex);
        m_encoder = nullptr;
    }

private:
    std::mutex m_mutex;
    JpegEncoder* m_encoder;
};

struct Camera {
    CameraFeed* feed = nullptr;
    std::unique_ptr<JpegEncoder> encoder;
    std::shared_ptr<Relay> relay;
    std::vector<int> demand; // widths being waited for; loop thread only
    std::atomic<std::uint64_t> framesDelivered{0};
    std::atomic<std::uint64_t> framesDropped{0};
    std::atomic<std::uint64_t> bytesSent{0};
    std::atomic<int> streamClients{0};
};

DeliveryCounters deliveryOf(const Camera& camera);
std::vector<CameraView> viewsOf(const std::vector<std::unique_ptr<Camera>>& cameras);

struct ServerCounters {
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> refused{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> badRequests{0};
    std::atomic<int> open{0};

    ServerStats stats() const {
        return {accepted.load(), refused.load(), dropped.load(), badRequests.load(), open.load()};
    }
};

// Queues bytes for the client; the stall clock starts when the queue was empty.
void push(Client& client, Segment segment, SteadyClock::time_point now);
void pushText(Client& client, std::string text, SteadyClock::time_point now);

// One complete answer that closes the connection (the body is left out for
// HEAD); the client goes to Responding. Refusals (4xx) other than 404 count
// as bad requests.
void respond(Client& client, ServerCounters& counters, int status, const std::string& contentType,
             const std::string& body, SteadyClock::time_point now,
             const std::string& extraHeaders = {});
// A plain-text refusal (405 names the methods served).
void refuse(Client& client, ServerCounters& counters, int status, const std::string& message,
            SteadyClock::time_point now);

} // namespace mxpegserve
