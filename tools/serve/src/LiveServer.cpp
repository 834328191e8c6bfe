#include "mxpegserve/LiveServer.h"

#include "JpegEncoder.h"
#include "Pages.h"

#include "net/HttpHead.h"
#include "net/Listener.h"
#include "net/StatusText.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mxpegserve {
namespace {

// The boundary of every stream. RFC 2046 allows 1 to 70 characters; this
// one cannot occur in a JPEG's entropy-coded data by chance in practice,
// and the part headers never contain it.
constexpr const char* kBoundary = "mxpeg-serve-5f0c2a9e71d34b68-boundary";

// How long a connection is drained after its answer before it is closed:
// closing a socket with unread request bytes makes the kernel send a reset,
// which can destroy the answer before the client has read it.
constexpr auto kDrainTime = std::chrono::milliseconds(1000);
// The longest poll: deadlines are checked at least this often.
constexpr int kMaxPollMs = 500;
// Connections accepted per loop pass, so a flood cannot starve the others.
constexpr int kAcceptsPerPass = 16;

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::system_category(), what);
}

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
};

struct Client {
    int fd = -1;
    Phase phase = Phase::Reading;
    bool refused = false; // a 503 for one connection too many: not counted as a client
    bool headOnly = false;
    bool dead = false;
    bool dropped = false;    // stopped reading
    bool peerClosed = false; // read side at its end: no more polling for input
    std::string in;
    std::deque<Segment> out;
    std::size_t outBytes = 0;
    SteadyClock::time_point deadline;     // of Reading, Snapshot and Draining
    SteadyClock::time_point lastProgress; // last byte taken by the socket, or the start of waiting
    int camera = -1;
    std::uint64_t lastSent = 0; // sequence of the last part or snapshot sent
    std::uint64_t want = 0;     // Snapshot: the sequence it must be at least
};

// Hands feed notifications to an encoder until detached; detach() waits for
// a notification in progress, so the encoder can then be destroyed.
class Relay {
public:
    explicit Relay(JpegEncoder* encoder) : encoder_(encoder) {}
    void fire() {
        std::lock_guard lock(mutex_);
        if (encoder_ != nullptr) {
            encoder_->notify();
        }
    }
    void detach() {
        std::lock_guard lock(mutex_);
        encoder_ = nullptr;
    }

private:
    std::mutex mutex_;
    JpegEncoder* encoder_;
};

struct Camera {
    CameraFeed* feed = nullptr;
    std::unique_ptr<JpegEncoder> encoder;
    std::shared_ptr<Relay> relay;
    bool demand = false; // loop thread only
    std::atomic<std::uint64_t> framesDelivered{0};
    std::atomic<std::uint64_t> framesDropped{0};
    std::atomic<std::uint64_t> bytesSent{0};
    std::atomic<int> streamClients{0};
};

} // namespace

struct LiveServer::Impl {
    ServerConfig config;
    int listenFd = -1;
    int wakeFd = -1; // eventfd: encoders and stop() wake the loop through it
    std::vector<std::unique_ptr<Camera>> cameras;
    std::vector<std::unique_ptr<Client>> clients; // loop thread only
    std::atomic<bool> stopping{false};
    std::thread loop;
    SteadyClock::time_point acceptPausedUntil{};

    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> refused{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> badRequests{0};
    std::atomic<int> open{0};

    ~Impl() {
        if (listenFd >= 0) {
            ::close(listenFd);
        }
        if (wakeFd >= 0) {
            ::close(wakeFd);
        }
    }

    void wake() const {
        const std::uint64_t one = 1;
        // A full counter still wakes the loop; nothing to do on failure.
        [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
    }

    ServerStats stats() const {
        return {accepted.load(), refused.load(), dropped.load(), badRequests.load(), open.load()};
    }

    DeliveryCounters delivery(const Camera& camera) const {
        DeliveryCounters d;
        d.framesDelivered = camera.framesDelivered.load();
        d.framesDropped = camera.framesDropped.load();
        d.framesEncoded = camera.encoder->framesEncoded();
        d.bytesSent = camera.bytesSent.load();
        d.streamClients = camera.streamClients.load();
        return d;
    }

    std::vector<CameraView> views() const {
        std::vector<CameraView> v;
        for (const auto& camera : cameras) {
            v.push_back({camera->feed, camera->feed->state(), delivery(*camera)});
        }
        return v;
    }

    // ---------------------------------------------------------------- output

    void push(Client& client, Segment segment, SteadyClock::time_point now) {
        if (client.outBytes == 0) {
            client.lastProgress = now;
        }
        if (segment.data == nullptr) {
            segment.data = segment.owned.data();
            segment.size = segment.owned.size();
        }
        client.outBytes += segment.size;
        client.out.push_back(std::move(segment));
    }

    void pushText(Client& client, std::string text, SteadyClock::time_point now) {
        Segment s;
        s.owned = std::move(text);
        push(client, std::move(s), now);
    }

    void respond(Client& client, int status, const std::string& contentType,
                 const std::string& body, SteadyClock::time_point now,
                 const std::string& extraHeaders = {}) {
        std::string head =
            "HTTP/1.1 " + net::statusLine(status) + "\r\nContent-Type: " + contentType +
            "\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nCache-Control: no-store\r\nConnection: close\r\n" + extraHeaders + "\r\n";
        if (!client.headOnly) {
            head += body;
        }
        pushText(client, std::move(head), now);
        client.phase = Phase::Responding;
        if (status >= 400 && status != 404 && status != 503) {
            badRequests.fetch_add(1);
        }
    }

    void refuse(Client& client, int status, const std::string& message,
                SteadyClock::time_point now) {
        respond(client, status, "text/plain; charset=utf-8", message + "\n", now,
                status == 405 ? "Allow: GET, HEAD\r\n" : "");
    }

    // Sends what the socket takes; false when the connection has failed.
    bool flush(Client& client, SteadyClock::time_point now) {
        while (!client.out.empty()) {
            Segment& s = client.out.front();
            const ssize_t n = ::send(client.fd, s.data + s.offset, s.size - s.offset,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    return true;
                }
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            const auto sent = static_cast<std::size_t>(n);
            s.offset += sent;
            client.outBytes -= sent;
            client.lastProgress = now;
            if (client.camera >= 0) {
                cameras[static_cast<std::size_t>(client.camera)]->bytesSent.fetch_add(sent);
            }
            if (s.offset == s.size) {
                client.out.pop_front();
            }
        }
        return true;
    }

    // ---------------------------------------------------------------- input

    // Reads what has arrived; false when the peer has closed or failed.
    bool readInput(Client& client) {
        char buffer[4096];
        for (;;) {
            std::size_t room = sizeof buffer;
            if (client.phase == Phase::Reading) {
                // The head is kept up to one byte past its bound, enough to
                // tell that it is too large.
                room = std::min(room, config.maxRequestHead + 1 - client.in.size());
                if (room == 0) {
                    return true;
                }
            }
            const ssize_t n = ::recv(client.fd, buffer, room, MSG_DONTWAIT);
            if (n == 0) {
                return false;
            }
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errno == EAGAIN || errno == EWOULDBLOCK;
            }
            if (client.phase == Phase::Reading) {
                client.in.append(buffer, static_cast<std::size_t>(n));
            } // later bytes (a pipelined request, a browser's noise) are discarded
        }
    }

    void handleRequest(Client& client, const net::Request& request, SteadyClock::time_point now) {
        client.in.clear();
        client.in.shrink_to_fit();
        if (request.method != "GET" && request.method != "HEAD") {
            refuse(client, 405, "only GET and HEAD are served", now);
            return;
        }
        client.headOnly = request.method == "HEAD";
        const std::vector<std::string>& path = request.path;
        if (path.empty()) {
            respond(client, 200, "text/html; charset=utf-8", pageHtml(config.title, views()), now);
            return;
        }
        if (path.size() == 1 && path[0] == "status.json") {
            respond(client, 200, "application/json",
                    statusJson(views(), stats(), SteadyClock::now()), now);
            return;
        }
        if (path.size() == 1 && path[0] == "metrics") {
            respond(client, 200, "text/plain; version=0.0.4; charset=utf-8",
                    metricsText(views(), stats()), now);
            return;
        }
        if (path.size() == 3 && path[0] == "camera") {
            for (std::size_t i = 0; i < cameras.size(); ++i) {
                if (cameras[i]->feed->id() == path[1]) {
                    client.camera = static_cast<int>(i);
                    cameraRequest(client, *cameras[i], path[2], now);
                    return;
                }
            }
            refuse(client, 404, "no camera " + path[1], now);
            return;
        }
        refuse(client, 404, "not found: " + request.target, now);
    }

    void cameraRequest(Client& client, Camera& camera, const std::string& what,
                       SteadyClock::time_point now) {
        if (what == "status.json") {
            CameraView view{camera.feed, camera.feed->state(), delivery(camera)};
            respond(client, 200, "application/json", cameraJson(view, SteadyClock::now()) + "\n",
                    now);
        } else if (what == "stream.mjpeg") {
            std::string head = std::string("HTTP/1.1 200 OK\r\n"
                                           "Content-Type: multipart/x-mixed-replace;boundary=") +
                               kBoundary +
                               "\r\nCache-Control: no-store, no-cache, must-revalidate\r\n"
                               "Pragma: no-cache\r\nConnection: close\r\n\r\n";
            if (client.headOnly) {
                pushText(client, std::move(head), now);
                client.phase = Phase::Responding;
                return;
            }
            // The delimiter line of the first part; each part then ends
            // with the delimiter of the next one.
            head += std::string("--") + kBoundary + "\r\n";
            pushText(client, std::move(head), now);
            client.phase = Phase::Streaming;
            camera.streamClients.fetch_add(1);
        } else if (what == "snapshot.jpg") {
            client.want = camera.feed->latestSequence();
            if (client.want == 0) {
                const FeedState state = camera.feed->state();
                respond(client, 503, "text/plain; charset=utf-8",
                        "camera " + camera.feed->id() + " has no picture yet: " + state.reason +
                            "\n",
                        now, "Retry-After: 1\r\n");
                return;
            }
            client.phase = Phase::Snapshot;
            client.deadline = now + config.snapshotTimeout;
        } else {
            refuse(client, 404, "no such camera endpoint: " + what, now);
        }
    }

    // -------------------------------------------------------------- service

    void service(Client& client, SteadyClock::time_point now) {
        switch (client.phase) {
        case Phase::Reading: {
            net::Request request;
            switch (net::parseRequestHead(client.in, config.maxRequestLine, config.maxRequestHead,
                                          request)) {
            case net::HeadStatus::Incomplete:
                if (now >= client.deadline) {
                    refuse(client, 408, "request head not complete in time", now);
                }
                break;
            case net::HeadStatus::Complete:
                handleRequest(client, request, now);
                break;
            case net::HeadStatus::Malformed:
                refuse(client, 400, "malformed request", now);
                break;
            case net::HeadStatus::LineTooLong:
                refuse(client, 414,
                       "request line longer than " + std::to_string(config.maxRequestLine) +
                           " bytes",
                       now);
                break;
            case net::HeadStatus::HeadTooLarge:
                refuse(client, 431,
                       "request head larger than " + std::to_string(config.maxRequestHead) +
                           " bytes",
                       now);
                break;
            }
            break;
        }
        case Phase::Streaming: {
            if (client.outBytes != 0) {
                break; // the newest picture goes out once this one has
            }
            Camera& camera = *cameras[static_cast<std::size_t>(client.camera)];
            auto picture = camera.encoder->encoded();
            if (!picture || picture->sequence <= client.lastSent) {
                break;
            }
            if (client.lastSent != 0 && picture->sequence > client.lastSent + 1) {
                camera.framesDropped.fetch_add(picture->sequence - client.lastSent - 1);
            }
            client.lastSent = picture->sequence;
            camera.framesDelivered.fetch_add(1);
            Segment s;
            s.data = reinterpret_cast<const char*>(picture->part.data());
            s.size = picture->part.size();
            s.picture = std::move(picture);
            push(client, std::move(s), now);
            break;
        }
        case Phase::Snapshot: {
            Camera& camera = *cameras[static_cast<std::size_t>(client.camera)];
            auto picture = camera.encoder->encoded();
            if (picture && picture->sequence >= client.want) {
                std::string head =
                    "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                    std::to_string(picture->jpegSize) +
                    "\r\nCache-Control: no-store\r\nConnection: close\r\nX-Picture-Sequence: " +
                    std::to_string(picture->sequence) +
                    "\r\nX-Picture-Time: " + isoTime(picture->wallTime) + "\r\n\r\n";
                pushText(client, std::move(head), now);
                if (!client.headOnly) {
                    Segment s;
                    s.data =
                        reinterpret_cast<const char*>(picture->part.data()) + picture->jpegOffset;
                    s.size = picture->jpegSize;
                    s.picture = std::move(picture);
                    push(client, std::move(s), now);
                }
                camera.framesDelivered.fetch_add(1);
                client.phase = Phase::Responding;
            } else if (now >= client.deadline) {
                respond(client, 503, "text/plain; charset=utf-8",
                        "camera " + camera.feed->id() + ": no fresh picture in time\n", now,
                        "Retry-After: 1\r\n");
            }
            break;
        }
        case Phase::Responding:
            if (client.outBytes == 0) {
                ::shutdown(client.fd, SHUT_WR);
                client.phase = Phase::Draining;
                client.deadline = now + kDrainTime;
            }
            break;
        case Phase::Draining:
            if (client.peerClosed || now >= client.deadline) {
                client.dead = true;
            }
            break;
        }
        if (client.outBytes != 0 && now - client.lastProgress >= config.sendStallTimeout) {
            client.dead = true;
            client.dropped = true;
        }
    }

    void acceptClients(SteadyClock::time_point now) {
        for (int i = 0; i < kAcceptsPerPass; ++i) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    acceptPausedUntil = now + std::chrono::milliseconds(100);
                }
                return;
            }
            accepted.fetch_add(1);
            if (config.socketSendBuffer > 0) {
                const int size = config.socketSendBuffer;
                ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            }
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            const auto counted = std::count_if(clients.begin(), clients.end(),
                                               [](const auto& c) { return !c->refused; });
            auto client = std::make_unique<Client>();
            client->fd = fd;
            client->deadline = now + config.requestTimeout;
            client->lastProgress = now;
            if (counted >= config.maxClients) {
                refused.fetch_add(1);
                if (static_cast<int>(clients.size() - static_cast<std::size_t>(counted)) >=
                    config.maxClients) {
                    ::close(fd); // refusals beyond refusals: no answer at all
                    continue;
                }
                client->refused = true;
                respond(*client, 503, "text/plain; charset=utf-8",
                        "too many clients (at most " + std::to_string(config.maxClients) + ")\n",
                        now, "Retry-After: 5\r\n");
            }
            clients.push_back(std::move(client));
            open.store(static_cast<int>(clients.size()));
        }
    }

    void close(Client& client) {
        if (client.phase == Phase::Streaming) {
            cameras[static_cast<std::size_t>(client.camera)]->streamClients.fetch_sub(1);
        }
        if (client.dropped) {
            dropped.fetch_add(1);
        }
        ::close(client.fd);
        client.fd = -1;
    }

    void updateDemand() {
        for (std::size_t i = 0; i < cameras.size(); ++i) {
            const bool wanted = std::any_of(clients.begin(), clients.end(), [&](const auto& c) {
                return c->camera == static_cast<int>(i) &&
                       (c->phase == Phase::Streaming || c->phase == Phase::Snapshot);
            });
            if (wanted != cameras[i]->demand) {
                cameras[i]->demand = wanted;
                cameras[i]->encoder->setDemand(wanted);
            }
        }
    }

    int pollTimeout(SteadyClock::time_point now) const {
        auto next = now + std::chrono::milliseconds(kMaxPollMs);
        for (const auto& c : clients) {
            // Only these phases have a deadline; the others wait for the
            // socket, a picture or the stall time.
            if (c->phase == Phase::Reading || c->phase == Phase::Snapshot ||
                c->phase == Phase::Draining) {
                next = std::min(next, c->deadline);
            }
            if (c->outBytes != 0) {
                next = std::min(next, c->lastProgress + config.sendStallTimeout);
            }
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
        return static_cast<int>(std::clamp<long long>(ms + 1, 0, kMaxPollMs));
    }

    void run() {
        std::vector<pollfd> fds;
        while (!stopping.load()) {
            auto now = SteadyClock::now();
            fds.clear();
            fds.push_back({wakeFd, POLLIN, 0});
            fds.push_back({now >= acceptPausedUntil ? listenFd : -1, POLLIN, 0});
            for (const auto& c : clients) {
                const int events = (c->peerClosed ? 0 : POLLIN) | (c->outBytes ? POLLOUT : 0);
                fds.push_back({c->fd, static_cast<short>(events), 0});
            }
            if (::poll(fds.data(), fds.size(), pollTimeout(now)) < 0 && errno != EINTR) {
                break;
            }
            now = SteadyClock::now();
            if (fds[0].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t n = ::read(wakeFd, &count, sizeof count);
            }
            const std::size_t known = clients.size(); // polled ones; new ones come after
            for (std::size_t i = 0; i < known; ++i) {
                Client& c = *clients[i];
                const short revents = fds[i + 2].revents;
                if ((revents & POLLERR) != 0) {
                    c.dead = true;
                } else if ((revents & (POLLIN | POLLHUP)) != 0 && !c.peerClosed && !readInput(c)) {
                    // The peer has gone, or shut its side after the request:
                    // an answer still owed is sent if the socket takes it.
                    c.peerClosed = true;
                    if (c.phase != Phase::Responding) {
                        c.dead = true;
                    }
                }
            }
            if (fds[1].revents & POLLIN) {
                acceptClients(now);
            }
            for (auto& c : clients) {
                if (c->dead) {
                    continue;
                }
                service(*c, now);
                if (!c->dead && !flush(*c, now)) {
                    c->dead = true;
                }
                if (!c->dead) {
                    service(*c, now); // a phase may end with the flush
                }
            }
            for (auto& c : clients) {
                if (c->dead) {
                    close(*c);
                }
            }
            std::erase_if(clients, [](const auto& c) { return c->fd < 0; });
            open.store(static_cast<int>(clients.size()));
            updateDemand();
        }
        for (auto& c : clients) {
            close(*c);
        }
        clients.clear();
        open.store(0);
    }
};

const char* LiveServer::boundary() {
    return kBoundary;
}

LiveServer::LiveServer(const ServerConfig& config, std::vector<CameraFeed*> feeds)
    : config_(config), impl_(std::make_unique<Impl>()) {
    impl_->config = config;
    impl_->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl_->wakeFd < 0) {
        throwErrno("eventfd");
    }
    net::Listener listener(config.address, config.port);
    port_ = listener.port();
    impl_->listenFd = listener.release();
    Impl* impl = impl_.get();
    for (CameraFeed* feed : feeds) {
        auto camera = std::make_unique<Camera>();
        camera->feed = feed;
        camera->encoder = std::make_unique<JpegEncoder>(*feed, config.jpegQuality, kBoundary,
                                                        [impl] { impl->wake(); });
        camera->relay = std::make_shared<Relay>(camera->encoder.get());
        feed->setListener([relay = camera->relay] { relay->fire(); });
        camera->encoder->start();
        impl_->cameras.push_back(std::move(camera));
    }
    impl_->loop = std::thread([impl] { impl->run(); });
}

LiveServer::~LiveServer() {
    stop();
}

void LiveServer::stop() {
    if (!impl_) {
        return;
    }
    impl_->stopping.store(true);
    impl_->wake();
    if (impl_->loop.joinable()) {
        impl_->loop.join();
    }
    for (auto& camera : impl_->cameras) {
        camera->feed->setListener({});
        camera->relay->detach(); // a notification in progress has ended
        camera->encoder->stop();
    }
}

ServerStats LiveServer::stats() const {
    return impl_->stats();
}

DeliveryCounters LiveServer::delivery(const std::string& cameraId) const {
    for (const auto& camera : impl_->cameras) {
        if (camera->feed->id() == cameraId) {
            return impl_->delivery(*camera);
        }
    }
    return {};
}

} // namespace mxpegserve
