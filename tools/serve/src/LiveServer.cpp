// The connections: the listening socket, one poll loop over every client,
// reads bounded by the request head, writes of the queued segments, drain
// and close. What a request asks for is decided in Routes.cpp, pictures are
// handed out by MjpegStreams.cpp.

#include "mxpegserve/LiveServer.h"

#include "Auth.h"
#include "MjpegStreams.h"
#include "Playback.h"
#include "Routes.h"
#include "ServerParts.h"

#include "net/HttpHead.h"
#include "net/Listener.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mxpegserve {
namespace {

// How long a connection is drained after its answer before it is closed:
// closing a socket with unread request bytes makes the kernel send a reset,
// which can destroy the answer before the client has read it.
constexpr auto kDrainTime = std::chrono::milliseconds(1000);
// The longest poll: deadlines are checked at least this often.
constexpr int kMaxPollMs = 500;
// Connections accepted per loop pass: whatever waits in the listen queue
// (a connection left there waits behind a flood's), bounded only so that a
// flood faster than the accepts cannot starve the clients already served.
constexpr int kAcceptsPerPass = 4096;
// How far connections that have sent nothing yet may exceed the budget of
// unfinished heads while in their grace time: a bound on descriptors.
constexpr int kUnreadHeadsFactor = 8;

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::system_category(), what);
}

// "ADDRESS:PORT" of a peer, for the request log.
std::string peerText(const sockaddr_storage& peer) {
    char text[INET6_ADDRSTRLEN] = "?";
    std::uint16_t port = 0;
    if (peer.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    } else if (peer.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
    }
    return net::endpointText(text, port);
}

// The address a connection came in on, as a Host header names it, and
// whether it is a loopback address. A dual-stack listener sees IPv4 peers
// at IPv4-mapped addresses: they are named as IPv4.
void localAddressOf(int fd, Client& client) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return;
    }
    char text[INET6_ADDRSTRLEN] = "";
    if (local.ss_family == AF_INET6) {
        const auto& address = reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&address)) {
            in_addr v4{};
            std::memcpy(&v4, address.s6_addr + 12, sizeof v4);
            ::inet_ntop(AF_INET, &v4, text, sizeof text);
            client.localLoopback = address.s6_addr[12] == 127;
            client.localHost = text;
        } else {
            ::inet_ntop(AF_INET6, &address, text, sizeof text);
            client.localLoopback = IN6_IS_ADDR_LOOPBACK(&address);
            client.localHost = std::string("[") + text + "]";
        }
    } else if (local.ss_family == AF_INET) {
        const auto& address = reinterpret_cast<const sockaddr_in*>(&local)->sin_addr;
        ::inet_ntop(AF_INET, &address, text, sizeof text);
        client.localLoopback = (ntohl(address.s_addr) >> 24) == 127;
        client.localHost = text;
    }
}

// What the request log calls a request: "METHOD TARGET" of a complete head;
// else the request line as far as it came, its version left out, at most
// kLoggedLine bytes of it. A byte that is not printable ASCII (and the
// backslash) becomes \xNN, so that a log line stays one line of plain text
// whatever a client sends.
constexpr std::size_t kLoggedLine = 200;
std::string requestText(const Client& client) {
    if (!client.request.empty()) {
        return client.request;
    }
    std::string_view line = net::firstLine(client.in);
    for (const std::string_view version : {" HTTP/1.0", " HTTP/1.1"}) {
        if (line.size() >= version.size() && line.substr(line.size() - version.size()) == version) {
            line.remove_suffix(version.size());
        }
    }
    const bool cut = line.size() > kLoggedLine;
    std::string text;
    for (const char c : line.substr(0, kLoggedLine)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F || c == '\\') {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            text += escape;
        } else {
            text += c;
        }
    }
    if (cut) {
        text += "...";
    }
    return text.empty() ? "(no request line)" : text;
}

} // namespace

struct LiveServer::Impl {
    ServerConfig config;
    int listenFd = -1;
    bool ownsListenFd = true; // false: the caller's (ServerConfig::listenFd)
    int wakeFd = -1;          // eventfd: encoders and stop() wake the loop through it
    std::vector<std::unique_ptr<Camera>> cameras;
    std::vector<std::unique_ptr<Client>> clients; // loop thread only
    std::atomic<bool> stopping{false};
    std::atomic<bool> pausing{false}; // the loop returns, keeping its clients
    std::thread loop;
    SteadyClock::time_point acceptPausedUntil{};
    bool unreadLookedAgain = false; // in this pass (makeRoomForHead)
    ServerCounters counters;
    MjpegStreams streams{config, cameras, counters};
    Playback playback{config, counters, [this] { wake(); }};
    Router router{config, cameras, counters, streams, nullptr};
    std::unique_ptr<Authenticator> auth; // with ServerConfig::users
    std::uint64_t nextSerial = 1;

    ~Impl() {
        auth.reset();    // its worker wakes the loop through wakeFd
        playback.stop(); // so do the recording workers
        if (listenFd >= 0 && ownsListenFd) {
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

    // ---------------------------------------------------------------- output

    // Sends what the socket takes; false when the connection has failed.
    bool flush(Client& client, SteadyClock::time_point now) {
        while (!client.out.empty()) {
            Segment& s = client.out.front();
            if (s.offset == s.size) {
                client.out.pop_front();
                continue;
            }
            const ssize_t n = transmit(client, s.data + s.offset, s.size - s.offset);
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

    // ------------------------------------------------------------------ TLS

    // The socket calls, through TLS when the connection has it: like send
    // and recv, -1 with EAGAIN when OpenSSL waits for the socket (and
    // tlsWantsWrite when it waits to write, also while reading).
    static ssize_t transmit(Client& client, const char* data, std::size_t size) {
        if (client.ssl == nullptr) {
            return ::send(client.fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        ERR_clear_error();
        const int n =
            SSL_write(client.ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
        return n > 0 ? n : tlsFailure(client, n);
    }
    static ssize_t receive(Client& client, char* buffer, std::size_t size) {
        if (client.ssl == nullptr) {
            return ::recv(client.fd, buffer, size, MSG_DONTWAIT);
        }
        ERR_clear_error();
        const int n = SSL_read(client.ssl, buffer, static_cast<int>(size));
        return n > 0 ? n : tlsFailure(client, n);
    }
    static ssize_t tlsFailure(Client& client, int result) {
        const int error = SSL_get_error(client.ssl, result);
        ERR_clear_error();
        client.tlsWantsWrite = error == SSL_ERROR_WANT_WRITE;
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            errno = EAGAIN;
            return -1;
        }
        if (error == SSL_ERROR_ZERO_RETURN ||
            (error == SSL_ERROR_SYSCALL && errno == 0)) { // closed, with or without close_notify
            return 0;
        }
        if (errno == 0 || errno == EAGAIN || errno == EINTR) {
            errno = ECONNRESET; // a protocol error: the connection is over
        }
        return -1;
    }
    // One step of the handshake; false when it failed (the connection is
    // over: nothing can be answered on it).
    static bool handshake(Client& client) {
        ERR_clear_error();
        const int result = SSL_do_handshake(client.ssl);
        if (SSL_in_before(client.ssl) == 0) {
            client.readOnce = true; // a ClientHello has come
        }
        if (result == 1) {
            client.handshaking = false;
            client.tlsWantsWrite = false;
            return true;
        }
        const int error = SSL_get_error(client.ssl, result);
        ERR_clear_error();
        client.tlsWantsWrite = error == SSL_ERROR_WANT_WRITE;
        return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
    }

    // Reads what has arrived; false when the peer has closed or failed.
    bool readInput(Client& client) {
        if (client.handshaking) {
            if (!handshake(client)) {
                return false;
            }
            if (client.handshaking) {
                return true;
            }
        }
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
            const ssize_t n = receive(client, buffer, room);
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
                // The head's end may straddle two reads: looked for from
                // three bytes before the new ones.
                const std::size_t from = client.in.size() >= 3 ? client.in.size() - 3 : 0;
                client.in.append(buffer, static_cast<std::size_t>(n));
                client.readOnce = true;
                client.headEnded =
                    client.headEnded || net::findHeadEnd(std::string_view(client.in).substr(from));
            } // later bytes (a pipelined request, a browser's noise) are discarded
        }
    }

    // -------------------------------------------------------------- service

    void service(Client& client, SteadyClock::time_point now) {
        switch (client.phase) {
        case Phase::Reading:
            if (client.handshaking) {
                // No answer can go before the handshake: at its deadline,
                // and when it failed, the connection just ends.
                if (client.peerClosed || now >= client.deadline) {
                    client.dead = true;
                }
                break;
            }
            if (client.headEnded && servedClients() >= config.maxClients) {
                refuseBusy(client, now);
                break;
            }
            if (client.headEnded) {
                prepareForAnswer(client);
            }
            router.serviceHead(client, now);
            if (client.phase == Phase::Reading && client.peerClosed) {
                client.dead = true; // the head can never be completed
            }
            break;
        case Phase::Streaming:
            streams.serviceStream(client, now);
            break;
        case Phase::Snapshot:
            streams.serviceSnapshot(client, now);
            break;
        case Phase::LoggingIn:
            break; // the worker wakes the loop when the check is done
        case Phase::Archive:
            playback.service(client, now);
            break;
        case Phase::Responding:
            if (client.outBytes == 0) {
                if (client.ssl != nullptr) {
                    ERR_clear_error();
                    SSL_shutdown(client.ssl); // close_notify, once; the drain reads the rest
                    ERR_clear_error();
                }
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

    // What only a connection with a whole head needs, left out of the
    // accept so that a flood of heads that never end costs fewer calls.
    void prepareForAnswer(Client& client) const {
        if (config.socketSendBuffer > 0) {
            const int size = config.socketSendBuffer;
            ::setsockopt(client.fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        }
        const int on = 1;
        ::setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        localAddressOf(client.fd, client);
    }

    // Clients being served: neither still sending their head nor refused.
    int servedClients() const {
        return static_cast<int>(std::count_if(clients.begin(), clients.end(), [](const auto& c) {
            return !c->refused && c->phase != Phase::Reading;
        }));
    }
    int refusedClients() const {
        return static_cast<int>(std::count_if(clients.begin(), clients.end(),
                                              [](const auto& c) { return c->refused; }));
    }
    // Connections still sending their head (a complete one leaves in this pass).
    static bool unfinished(const Client& c) {
        return !c.dead && c.phase == Phase::Reading && !c.headEnded;
    }
    int unfinishedHeads() const {
        return static_cast<int>(std::count_if(clients.begin(), clients.end(),
                                              [](const auto& c) { return unfinished(*c); }));
    }

    // A complete request while every client slot is taken: 503, unless the
    // refusals themselves are at the limit, then the connection is closed.
    void refuseBusy(Client& client, SteadyClock::time_point now) {
        counters.refused.fetch_add(1);
        if (refusedClients() >= config.maxClients) {
            client.dead = true;
            return;
        }
        client.refused = true;
        respond(client, counters, 503, "text/plain; charset=utf-8",
                "too many clients (at most " + std::to_string(config.maxClients) + ")\n", now,
                "Retry-After: 5\r\n");
    }

    // The oldest unfinished head among those that may go at once (they have
    // sent something, or nothing for the whole grace time), or among those
    // in their grace. Null when there is none.
    Client* oldestHead(SteadyClock::time_point now, bool inGrace) const {
        Client* oldest = nullptr;
        for (const auto& c : clients) {
            if (unfinished(*c) &&
                (!c->readOnce && now - c->since < config.unreadHeadGrace) == inGrace &&
                (oldest == nullptr || c->since < oldest->since)) {
                oldest = c.get();
            }
        }
        return oldest;
    }

    // Makes room for one more unfinished head at once: the oldest that has
    // sent part of a head goes (408, or closed when the refusals are at
    // their limit), as many as it takes. A connection that has sent nothing
    // yet is kept for its grace time, even beyond the budget, since its
    // request may be on its way (a server that accepts at once often sees a
    // connection before its first bytes); only beyond kUnreadHeadsFactor
    // times the budget does the oldest of them go. Each is read once more
    // before it goes: a head that has ended meanwhile is a request and
    // leaves in this pass instead.
    void makeRoomForHead(SteadyClock::time_point now) {
        for (int heads = unfinishedHeads(); heads >= config.maxUnfinishedHeads;
             heads = unfinishedHeads()) {
            Client* victim = oldestHead(now, false);
            if (victim == nullptr) {
                if (heads < kUnreadHeadsFactor * config.maxUnfinishedHeads) {
                    return;
                }
                if (!unreadLookedAgain) {
                    // Once a pass: most of them have sent something since
                    // they were accepted, and those go first.
                    unreadLookedAgain = true;
                    for (const auto& c : clients) {
                        if (unfinished(*c) && !c->readOnce && !c->peerClosed && !readInput(*c)) {
                            c->peerClosed = true;
                        }
                    }
                    continue;
                }
                victim = oldestHead(now, true);
                if (victim == nullptr) {
                    return;
                }
            }
            if (!victim->peerClosed && !readInput(*victim)) {
                victim->peerClosed = true;
            }
            if (victim->headEnded) {
                continue;
            }
            if (refusedClients() < config.maxClients && !victim->handshaking) {
                victim->refused = true;
                refuse(*victim, counters, 408, "request head not complete in time", now);
                continue;
            }
            // A reset rather than a FIN: no closing handshake and no
            // TIME_WAIT state left behind for a connection that gets no
            // answer anyway, which makes a flood's heads cheaper to shed.
            const linger abort{1, 0};
            ::setsockopt(victim->fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            close(*victim);
            std::erase_if(clients, [victim](const auto& c) { return c.get() == victim; });
        }
    }

    // Every connection that waits is accepted and read before anything is
    // decided about it: a complete request goes on in this pass, one more
    // unfinished head makes room for itself at once. Unfinished heads do not
    // count as clients: they have a budget of their own, so that connections
    // which never finish their head cannot lock out complete requests.
    void acceptClients(SteadyClock::time_point now) {
        unreadLookedAgain = false;
        for (int i = 0; i < kAcceptsPerPass; ++i) {
            sockaddr_storage peer{};
            socklen_t peerLength = sizeof peer;
            const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    acceptPausedUntil = now + std::chrono::milliseconds(100);
                }
                break;
            }
            counters.accepted.fetch_add(1);
            auto client = std::make_unique<Client>();
            client->fd = fd;
            client->serial = nextSerial++;
            if (config.tls) {
                SSL_CTX* context = config.tls->acquire();
                client->ssl = SSL_new(context);
                SSL_CTX_free(context);
                if (client->ssl == nullptr || SSL_set_fd(client->ssl, fd) != 1) {
                    ERR_clear_error();
                    SSL_free(client->ssl);
                    ::close(fd);
                    continue;
                }
                SSL_set_accept_state(client->ssl);
                client->handshaking = true;
            }
            client->since = now;
            if (config.requestLog) {
                client->peer = peerText(peer);
            }
            client->deadline = now + config.requestTimeout;
            client->lastProgress = now;
            if (!readInput(*client)) {
                client->peerClosed = true;
            }
            if (!client->headEnded && !client->peerClosed) {
                makeRoomForHead(now);
            }
            clients.push_back(std::move(client));
        }
        counters.open.store(static_cast<int>(clients.size()));
    }

    // Under pressure (half the head budget used) a head has less time.
    void shortenHeadDeadlines() {
        if (unfinishedHeads() * 2 < config.maxUnfinishedHeads) {
            return;
        }
        for (const auto& c : clients) {
            if (c->phase == Phase::Reading) {
                c->deadline = std::min(c->deadline, c->since + config.pressedRequestTimeout);
            }
        }
    }

    // The request's log line, once its answer's status line is queued:
    // called before the bytes are sent, so a client that has read the
    // status finds its request logged.
    void logAnswer(Client& client) {
        if (config.requestLog && !client.logged && client.status != 0) {
            client.logged = true;
            config.requestLog(client.peer + " " + requestText(client) + " -> " +
                              std::to_string(client.status));
        }
    }

    void close(Client& client) {
        logAnswer(client);
        if (config.requestLog && !client.logged &&
            (!client.request.empty() || !client.in.empty())) {
            // A snapshot still waiting when the server stops or its camera
            // goes, a head cut off, a connection closed for being one too many.
            client.logged = true;
            config.requestLog(client.peer + " " + requestText(client) +
                              " -> no answer (the connection ended first)");
        }
        if (client.phase == Phase::Streaming) {
            cameras[static_cast<std::size_t>(client.camera)]->streamClients.fetch_sub(1);
        }
        Playback::release(client);
        if (client.dropped) {
            counters.dropped.fetch_add(1);
        }
        if (client.pending && client.pending->authorization) {
            OPENSSL_cleanse(client.pending->authorization->data(),
                            client.pending->authorization->size());
        }
        SSL_free(client.ssl);
        client.ssl = nullptr;
        ::close(client.fd);
        client.fd = -1;
    }

    void updateDemand() {
        for (std::size_t i = 0; i < cameras.size(); ++i) {
            std::vector<int> wanted;
            for (const auto& c : clients) {
                if (c->camera == static_cast<int>(i) &&
                    (c->phase == Phase::Streaming || c->phase == Phase::Snapshot)) {
                    wanted.push_back(c->width);
                }
            }
            if (!wanted.empty()) {
                cameras[i]->feed->want(); // a feed that decodes on demand goes on
            }
            std::sort(wanted.begin(), wanted.end());
            wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
            if (wanted != cameras[i]->demand) {
                cameras[i]->demand = wanted;
                cameras[i]->encoder->setDemand(std::move(wanted));
            }
        }
    }

    int pollTimeout(SteadyClock::time_point now) const {
        auto next = now + std::chrono::milliseconds(kMaxPollMs);
        if (acceptPausedUntil > now) {
            next = std::min(next, acceptPausedUntil);
        }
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
        while (!stopping.load() && !pausing.load()) {
            auto now = SteadyClock::now();
            fds.clear();
            fds.push_back({wakeFd, POLLIN, 0});
            fds.push_back({now >= acceptPausedUntil ? listenFd : -1, POLLIN, 0});
            for (const auto& c : clients) {
                const int events = (c->peerClosed ? 0 : POLLIN) |
                                   (c->outBytes != 0 || c->tlsWantsWrite ? POLLOUT : 0);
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
                } else if (((revents & (POLLIN | POLLHUP)) != 0 ||
                            (c.tlsWantsWrite && (revents & POLLOUT) != 0)) &&
                           !c.peerClosed && !readInput(c)) {
                    // The peer has gone, or shut its sending side after the
                    // request (as `nc -N` does): a head already received is
                    // still answered, and an answer owed is sent if the
                    // socket takes it. A stream ends.
                    c.peerClosed = true;
                    if (c.phase == Phase::Streaming) {
                        c.dead = true;
                    }
                }
            }
            if (auth) {
                for (const Authenticator::Checked& checked : auth->checked()) {
                    const auto at =
                        std::find_if(clients.begin(), clients.end(), [&](const auto& c) {
                            return c->serial == checked.client && c->phase == Phase::LoggingIn;
                        });
                    if (at != clients.end()) {
                        router.loginChecked(**at, checked.matched, now);
                    } else {
                        // Its connection has gone: the check still counts.
                        Client gone;
                        gone.serial = checked.client;
                        auth->complete(gone, checked.matched, now);
                    }
                }
            }
            if (fds[1].revents & POLLIN) {
                acceptClients(now);
            }
            shortenHeadDeadlines();
            for (auto& c : clients) {
                if (c->dead) {
                    continue;
                }
                service(*c, now);
                logAnswer(*c);
                if (!c->dead && !flush(*c, now)) {
                    c->dead = true;
                }
                if (!c->dead) {
                    service(*c, now); // a phase may end with the flush
                    logAnswer(*c);
                }
            }
            for (auto& c : clients) {
                if (c->dead) {
                    close(*c);
                }
            }
            std::erase_if(clients, [](const auto& c) { return c->fd < 0; });
            counters.open.store(static_cast<int>(clients.size()));
            updateDemand();
        }
        if (!stopping.load()) {
            return; // paused: the clients wait for the loop to run again
        }
        for (auto& c : clients) {
            close(*c);
        }
        clients.clear();
        counters.open.store(0);
    }

    // A camera for the feed, its encoder started; the feed's listener set.
    void addCamera(CameraFeed* feed) {
        auto camera = std::make_unique<Camera>();
        camera->feed = feed;
        camera->encoder = std::make_unique<JpegEncoder>(
            *feed, config.jpegQuality, MjpegStreams::boundary(), [this] { wake(); });
        camera->relay = std::make_shared<Relay>(camera->encoder.get());
        feed->setListener([relay = camera->relay] { relay->fire(); });
        camera->encoder->start();
        cameras.push_back(std::move(camera));
    }

    // The feed no longer reaches the camera's encoder, which ends.
    static void retire(Camera& camera) {
        camera.feed->setListener({});
        camera.relay->detach(); // a notification in progress has ended
        camera.encoder->stop();
    }

    // With the loop paused: the cameras become those of `feeds`, kept ones
    // moved (clients re-pointed), others retired with their clients.
    void replaceFeeds(const std::vector<CameraFeed*>& feeds) {
        std::vector<int> newIndex(cameras.size(), -1);
        for (std::size_t i = 0; i < cameras.size(); ++i) {
            const auto at = std::find(feeds.begin(), feeds.end(), cameras[i]->feed);
            if (at != feeds.end()) {
                newIndex[i] = static_cast<int>(at - feeds.begin());
            }
        }
        for (auto& c : clients) {
            if (c->camera >= 0 && newIndex[static_cast<std::size_t>(c->camera)] < 0) {
                close(*c);
            }
        }
        std::erase_if(clients, [](const auto& c) { return c->fd < 0; });
        counters.open.store(static_cast<int>(clients.size()));
        for (auto& c : clients) {
            if (c->camera >= 0) {
                c->camera = newIndex[static_cast<std::size_t>(c->camera)];
            }
        }
        std::vector<std::unique_ptr<Camera>> old = std::move(cameras);
        cameras.clear();
        for (std::size_t i = 0; i < old.size(); ++i) {
            if (newIndex[i] < 0) {
                retire(*old[i]);
            }
        }
        for (CameraFeed* feed : feeds) {
            const auto kept = std::find_if(old.begin(), old.end(), [feed](const auto& camera) {
                return camera && camera->feed == feed;
            });
            if (kept != old.end()) {
                cameras.push_back(std::move(*kept));
            } else {
                addCamera(feed);
            }
        }
    }
};

const char* LiveServer::boundary() {
    return MjpegStreams::boundary();
}

LiveServer::LiveServer(const ServerConfig& config, std::vector<CameraFeed*> feeds)
    : m_config(config), m_impl(std::make_unique<Impl>()) {
    m_impl->config = config;
    m_impl->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_impl->wakeFd < 0) {
        throwErrno("eventfd");
    }
    if (config.listenFd >= 0) {
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        if (::getsockname(config.listenFd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
            throwErrno("getsockname");
        }
        m_port = ntohs(bound.ss_family == AF_INET6
                           ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                           : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
        m_impl->listenFd = config.listenFd;
        m_impl->ownsListenFd = false;
    } else {
        net::Listener listener(config.address, config.port);
        m_port = listener.port();
        m_impl->listenFd = listener.release();
    }
    m_impl->config.port = m_port; // the one a Host header must give
    if (config.users) {
        Impl* impl = m_impl.get();
        m_impl->auth = std::make_unique<Authenticator>(m_impl->config, [impl] { impl->wake(); });
        m_impl->router.setAuthenticator(m_impl->auth.get());
    }
    m_impl->router.setPlayback(&m_impl->playback);
    std::vector<std::string> ids;
    for (const CameraFeed* feed : feeds) {
        ids.push_back(feed->id());
    }
    m_idChanges = makeCameraIdsUsable(ids);
    for (const IdChange& change : m_idChanges) {
        feeds[change.index]->setId(change.to);
    }
    Impl* impl = m_impl.get();
    for (CameraFeed* feed : feeds) {
        m_impl->addCamera(feed);
    }
    m_impl->loop = std::thread([impl] { impl->run(); });
}

LiveServer::~LiveServer() {
    stop();
}

void LiveServer::stop() {
    if (!m_impl) {
        return;
    }
    m_impl->stopping.store(true);
    m_impl->wake();
    if (m_impl->loop.joinable()) {
        m_impl->loop.join();
    }
    m_impl->playback.stop();
    for (auto& camera : m_impl->cameras) {
        Impl::retire(*camera);
    }
}

std::vector<IdChange> LiveServer::setFeeds(std::vector<CameraFeed*> feeds) {
    if (m_impl->stopping.load()) {
        throw std::logic_error("setFeeds on a stopped server");
    }
    // The ids served keep their names: they go first, so that a new camera
    // with a taken id is the one renamed.
    std::vector<std::size_t> order;
    std::vector<std::string> ids;
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < feeds.size(); ++i) {
            const bool served = std::any_of(m_impl->cameras.begin(), m_impl->cameras.end(),
                                            [&](const auto& c) { return c->feed == feeds[i]; });
            if (served == (pass == 0)) {
                order.push_back(i);
                ids.push_back(feeds[i]->id());
            }
        }
    }
    std::vector<IdChange> changes = makeCameraIdsUsable(ids);
    for (IdChange& change : changes) {
        change.index = order[change.index];
        feeds[change.index]->setId(change.to);
    }
    std::sort(changes.begin(), changes.end(),
              [](const IdChange& a, const IdChange& b) { return a.index < b.index; });
    Impl* impl = m_impl.get();
    impl->pausing.store(true);
    impl->wake();
    if (impl->loop.joinable()) {
        impl->loop.join();
    }
    impl->pausing.store(false);
    try {
        impl->replaceFeeds(feeds);
    } catch (...) {
        impl->loop = std::thread([impl] { impl->run(); });
        throw;
    }
    impl->loop = std::thread([impl] { impl->run(); });
    return changes;
}

void LiveServer::setUsers(std::shared_ptr<const UsersFile> users) {
    if (m_impl->auth) {
        m_impl->auth->setUsers(std::move(users));
    }
}

ServerStats LiveServer::stats() const {
    return m_impl->counters.stats();
}

DeliveryCounters LiveServer::delivery(const std::string& cameraId) const {
    for (const auto& camera : m_impl->cameras) {
        if (camera->feed->id() == cameraId) {
            return deliveryOf(*camera);
        }
    }
    return {};
}

} // namespace mxpegserve
