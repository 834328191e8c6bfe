/*
 * Opens a socket to one camera, with TLS when asked, sends the stream request and hands out the
 * bytes after the answer head. The constructor does the whole exchange: each login round closes
 * the old socket, connects, shakes hands, sends and reads the head, until the stream begins, a
 * stop comes or an exception is thrown. Later reads drain what arrived with the head, then report
 * an early end, then take new bytes. Under TLS the session works through PolledTransport, which
 * keeps the stop or error text that the connection turns into -1 or a CameraFailure.
 */
#include "CameraClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include <net/UtcTime.h>

namespace mxpegcli {

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

// May send fewer bytes than asked and returns how many went. Without MSG_NOSIGNAL a send to a
// closed connection would raise SIGPIPE, which ends the process by default, instead of giving an
// error here.
long PolledTransport::send(const unsigned char* bytes, std::size_t length) {
    const ssize_t n = ::send(m_socket, bytes, length, MSG_NOSIGNAL);
    if (n <= 0) {
        // A send of 0 sets no errno, so it is reported as EPIPE.
        m_error = std::strerror(n < 0 ? errno : EPIPE);
        return -1;
    }
    return static_cast<long>(n);
}

// Returns 0 when the camera closed, and -1 for a stop, an error or the timeout. Only a stop sets
// m_stopped, and that is how the callers tell it from a failure.
long PolledTransport::receive(unsigned char* buffer, std::size_t capacity) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Asked before every poll of at most 100 ms, so a stop is seen within about that time even
        // when the camera is silent.
        if (stop && stop()) {
            m_stopped = true;
            return -1;
        }
        pollfd p{m_socket, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        // A hang-up or socket error also makes poll return a positive count; recv then gives the 0
        // or the errno that says which.
        if (ready > 0) {
            const ssize_t n = ::recv(m_socket, buffer, capacity, 0);
            if (n < 0) {
                m_error = std::strerror(errno);
                return -1;
            }
            return static_cast<long>(n);
        }
        if (ready < 0 && errno != EINTR) {
            m_error = std::strerror(errno);
            return -1;
        }
        // Reached when the poll ran out or a signal interrupted it; neither is an error, so only
        // the deadline ends the wait.
        if (Clock::now() > deadline) {
            m_error = timeoutText;
            return -1;
        }
    }
}

// Comes back normally in two cases: the stream is ready for read(), or m_ended is set. A camera
// that fails or refuses is reported by exception.
CameraConnection::CameraConnection(Camera& camera, const std::function<bool()>& stop)
    : m_name(camera.label) {
    // The plug-in's request, byte for byte: a camera sees one client.
    const std::string plain = vdm::http::streamRequest(!camera.full, camera.channel, camera.fps);
    // Lives across the connections, so what one answer asked for can shape the request on the
    // next.
    vdm::http::LoginRound round(camera.login, camera.user, camera.password.view());
    for (int connection = 0; connection < vdm::http::LoginRound::kMaxConnections; ++connection) {
        // Also puts m_socket back to -1, which connect() needs: its loop tries addresses only
        // while m_socket is negative.
        closeSocket();
        if (!connect(camera, stop)) {
            // With m_ended at -1, a read() after this returns -1 without touching a socket.
            m_ended = -1; // asked to stop while connecting
            m_connecting = true;
            return;
        }
        if (camera.tls && !startTls(camera, stop)) {
            m_ended = -1;
            m_connecting = true;
            return;
        }
        vdm::http::SecretBytes request;
        // The same plain request goes in each time; the round makes from it the bytes to send on
        // this connection.
        if (!round.request(plain, &request)) {
            throw CameraFailure(m_name, "no random bytes for the camera login");
        }
        sendAll(request.view());
        std::optional<vdm::http::Answer> answer = readHead(stop);
        if (!answer) {
            return; // the stream, a stop or the end: read() goes on from here
        }
        std::string error;
        // True means another connection is worth making, so the loop goes round; false ends the
        // attempt with the text in `error`.
        if (!round.answered(*answer, &error)) {
            // LoginRefused is itself a CameraFailure, so a handler that treats the two differently
            // must catch LoginRefused first. A 503, for example, goes to the plain CameraFailure
            // below.
            if (answer->status == 401 || answer->status == 403) {
                throw LoginRefused(m_name, error);
            }
            throw CameraFailure(m_name, error);
        }
    }
    // Every allowed connection was used and each answer asked for one more.
    throw LoginRefused(m_name, round.exhausted());
}

long CameraConnection::read(std::uint8_t* buffer, std::size_t capacity,
                            const std::function<bool()>& stop) {
    // The predicate is held by reference, and the one installed before may belong to a call that
    // has returned. Each read therefore puts in its own before the session can wait on the
    // transport.
    if (m_transport) {
        m_transport->stop = [&stop] { return static_cast<bool>(stop()); };
    }
    // Bytes that came with the head go out first, even when the camera has closed since. With 5000
    // kept and a capacity of 4096, one read gives 4096 and the next 904.
    if (!m_body.empty()) {
        const std::size_t n = std::min(capacity, m_body.size());
        std::memcpy(buffer, m_body.data(), n);
        m_body.erase(0, n);
        return static_cast<long>(n);
    }
    // Stays set, so each further read gives the same result: 0 after an early close, -1 after a
    // stop.
    if (m_ended != 0) {
        return m_ended > 0 ? 0 : -1;
    }
    return readSome(buffer, capacity, stop);
}

// Connects to the camera's first address that answers, each within
// kConnectTimeout. The wait is polled in short steps, as the reads are,
// so that Ctrl-C and --seconds end it: false when `stop` said so. A camera
// that never answers (unplugged behind a router, a firewall that drops)
// is a camera failure like any other.
bool CameraConnection::connect(const Camera& camera, const std::function<bool()>& stop) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(camera.port);
    if (const int e = getaddrinfo(camera.ip.c_str(), port.c_str(), &hints, &found); e != 0) {
        throw CameraFailure(m_name, gai_strerror(e));
    }
    std::string lastError = "no address";
    bool stopped = false;
    // Ends at the first address that connects, as m_socket is then no longer negative. After a
    // failure the next address is tried, and lastError keeps the reason of the latest.
    for (addrinfo* a = found; a != nullptr && m_socket < 0 && !stopped; a = a->ai_next) {
        const int s =
            ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (s < 0) {
            lastError = std::strerror(errno);
            continue;
        }
        // `error` carries the state of the attempt: 0 is connected, EINPROGRESS or EINTR still
        // waiting, anything else failed.
        int error = ::connect(s, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
        bool timedOut = false;
        const auto deadline = Clock::now() + kConnectTimeout;
        while (error == EINPROGRESS || error == EINTR) {
            if (stop()) {
                stopped = true;
                break;
            }
            pollfd p{s, POLLOUT, 0};
            const int ready = ::poll(&p, 1, 100);
            if (ready > 0) {
                socklen_t length = sizeof error;
                // A writable socket only means the attempt is over. SO_ERROR overwrites `error`
                // with the outcome, 0 or for example ECONNREFUSED, and either value ends the loop.
                if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                    error = errno;
                }
            } else if (ready < 0 && errno != EINTR) {
                error = errno;
            } else if (Clock::now() >= deadline) {
                // `error` still says EINPROGRESS here, so the flag is needed to choose the right
                // message below.
                timedOut = true;
                break;
            }
        }
        if (error == 0 && !stopped && !timedOut) {
            // Blocking again: the request is small and goes at once.
            const int flags = ::fcntl(s, F_GETFL);
            ::fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
            // The connection owns the descriptor from here; `continue` skips the close that the
            // failed attempts go through.
            m_socket = s;
            continue;
        }
        if (!stopped) {
            lastError = timedOut
                            ? "no answer within " + std::to_string(kConnectTimeout.count()) + " s"
                            : std::strerror(error);
        }
        ::close(s);
    }
    // Freed before either way out, the stop or the exception, so the list is not lost.
    freeaddrinfo(found);
    if (stopped) {
        return false;
    }
    if (m_socket < 0) {
        throw CameraFailure(m_name, "cannot connect: " + lastError);
    }
    return true;
}

// The handshake, bounded as the connect is and ended by `stop` (false);
// a refused certificate ends the recording, as a refused login does.
bool CameraConnection::startTls(const Camera& camera, const std::function<bool()>& stop) {
    m_transport = std::make_unique<PolledTransport>(m_socket);
    m_transport->stop = [&stop] { return static_cast<bool>(stop()); };
    // Counts for each receive anew, so a handshake of several receives may last longer than this
    // in all.
    m_transport->timeout = kConnectTimeout;
    m_transport->timeoutText =
        "no TLS answer within " + std::to_string(kConnectTimeout.count()) + " s";
    if (camera.verify.mode == vdm::tls::Verify::Mode::Off) {
        std::cerr << net::isoTime(std::chrono::system_clock::now()) << " " << m_name
                  << ": TlsVerify = off: the camera's certificate is not checked, so whoever "
                     "is on the way can read and change the stream and the login"
                  << std::endl;
    }
    m_session = std::make_unique<vdm::tls::Session>(*m_transport, camera.verify, camera.ip);
    switch (m_session->handshake()) {
    case vdm::tls::Session::Result::Ok:
        break;
    case vdm::tls::Session::Result::TransportFailed:
        // The session reports a stop as a transport failure; only the transport knows that it was
        // one.
        if (m_transport->stopped()) {
            return false;
        }
        throw CameraFailure(m_name, "TLS handshake failed: " + m_transport->error());
    case vdm::tls::Session::Result::Failed:
        // Checked apart because a new connection would meet the same certificate, while other
        // handshake failures are worth another try.
        if (m_session->certificateRefused()) {
            throw LoginRefused(m_name, m_session->error());
        }
        throw CameraFailure(m_name, m_session->error());
    }
    m_transport->timeout = std::chrono::seconds(30);
    m_transport->timeoutText = "nothing received for 30 s";
    return true;
}

// Sends everything or throws; the plain socket is blocking by now, so a full send buffer makes the
// call wait.
void CameraConnection::sendAll(std::string_view bytes) {
    if (m_session) {
        if (!m_session->writeAll(reinterpret_cast<const unsigned char*>(bytes.data()),
                                 bytes.size())) {
            throw CameraFailure(m_name, "cannot send the request: " + (m_session->transportFailed()
                                                                           ? m_transport->error()
                                                                           : m_session->error()));
        }
        return;
    }
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only a part: if 200 of 300 bytes went, the next pass starts at byte 200
        // with 100 left.
        const ssize_t n = ::send(m_socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            throw CameraFailure(m_name,
                                std::string("cannot send the request: ") + std::strerror(errno));
        }
        sent += static_cast<std::size_t>(n);
    }
}

void CameraConnection::closeSocket() {
    // The session holds a reference to the transport, and the transport uses the socket, so they
    // go in that order.
    m_session.reset();
    m_transport.reset();
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
    }
}

// Reads the camera's first bytes. A status line is read with its head
// (at most vdm::http::kMaxHeadBytes); what follows a 200 head, or
// everything when there is no head, is the stream, kept for read().
// Another status: its answer. A stop or the camera closing early:
// nullopt with m_ended set (what came before the close is the stream's).
std::optional<vdm::http::Answer> CameraConnection::readHead(const std::function<bool()>& stop) {
    // Each connection starts afresh: bytes or an end left from the one before would be taken for
    // this answer.
    m_body.clear();
    m_ended = 0;
    for (;;) {
        std::uint8_t chunk[4096];
        const long n = readSome(chunk, sizeof chunk, stop);
        if (n <= 0) {
            m_ended = n == 0 ? 1 : -1;
            return std::nullopt;
        }
        m_body.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
        // Interim answers (100 Continue, 103 Early Hints) are passed
        // over as the plug-in does: the final head follows them.
        std::size_t headStart = 0;
        std::size_t headLength = 0;
        // Scans all bytes gathered so far again after each chunk, since a head may be split
        // anywhere between two reads.
        switch (vdm::http::scanFinalHead(m_body, &headStart, &headLength)) {
        case vdm::http::HeadScan::NeedMore:
            continue;
        case vdm::http::HeadScan::NotHttp:
            // A start other than 0 means an interim answer was passed over, so this was HTTP and
            // what follows cannot be a bare stream. At 0 all of m_body is stream and stays for
            // read().
            if (headStart != 0) {
                throw CameraFailure(m_name, "the camera's interim answer is followed by no "
                                            "HTTP status line");
            }
            return std::nullopt;
        case vdm::http::HeadScan::TooLarge:
            throw CameraFailure(m_name, "the camera's answer head is longer than " +
                                            std::to_string(vdm::http::kMaxHeadBytes) + " bytes");
        case vdm::http::HeadScan::Complete:
            break;
        }
        std::optional<vdm::http::Answer> answer =
            vdm::http::parseAnswer(std::string_view(m_body).substr(headStart, headLength));
        if (!answer) {
            throw CameraFailure(m_name, "the camera's answer has no valid HTTP status line");
        }
        // Turned from the length of the final head into its end in m_body. After a 25-byte
        // "HTTP/1.1 100 Continue" head and a 200-byte final one, 225 bytes go and the stream
        // starts at the front.
        headLength += headStart;
        m_body.erase(0, headLength);
        if (answer->status == 200) {
            return std::nullopt;
        }
        // What follows a head other than 200 is the answer's body, not stream, and must not reach
        // read().
        m_body.clear();
        return answer;
    }
}

// One wait for new bytes, over TLS or the plain socket, used for the head and the stream alike: 0
// at the end, -1 for a stop, an exception for a failure.
long CameraConnection::readSome(std::uint8_t* buffer, std::size_t capacity,
                                const std::function<bool()>& stop) {
    // Under TLS the socket carries encrypted records, so reads must go through the session; its
    // transport does the polling and the timeout.
    if (m_session) {
        const long n = m_session->read(buffer, capacity);
        if (n >= 0) {
            return n;
        }
        if (m_transport->stopped()) {
            return -1;
        }
        throw CameraFailure(m_name, m_session->transportFailed() ? m_transport->error()
                                                                 : m_session->error());
    }
    // A camera that sends nothing for 30 s is gone; the poll's short
    // steps let Ctrl-C and --seconds end the wait.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
        if (stop()) {
            return -1;
        }
        pollfd p{m_socket, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready > 0) {
            const ssize_t n = ::recv(m_socket, buffer, capacity, 0);
            if (n < 0) {
                throw CameraFailure(m_name, std::strerror(errno));
            }
            return static_cast<long>(n);
        }
        // EINTR only means that a signal cut the wait short; the loop goes on and asks `stop`
        // again.
        if (ready < 0 && errno != EINTR) {
            throw CameraFailure(m_name, std::strerror(errno));
        }
        if (Clock::now() > deadline) {
            throw CameraFailure(m_name, "nothing received for 30 s");
        }
    }
}

} // namespace mxpegcli
