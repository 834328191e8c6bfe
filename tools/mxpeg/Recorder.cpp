// mxpeg record: the camera's own MxPEG bytes into segment files, cut at frame
// boundaries, with an index line per frame. The bytes are parsed (to find
// the frames, their tables and whether they are full) but never decoded, so
// recording costs a small part of what a capture does.

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <HttpClient.h>
#include <TlsClient.h>
#include <hostapp/PluginHost.h>
#include <mxpeg/MxPEGParserCore.h>
#include <mxpegserve/Backoff.h>
#include <mxpegserve/CameraFeed.h>
#include <net/Json.h>

#include "CameraFile.h"
#include "Commands.h"
#include "Interrupt.h"
#include "OutputFolder.h"
#include "PictureLoop.h"
#include "Progress.h"
#include "RecordStream.h"
#include "SegmentFolder.h"

namespace mxpegcli {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long a connection to the camera may take before it counts as failed
// (and is tried again after the backoff). A camera on a network answers
// within a fraction of this; the system's own limit is over two minutes.
constexpr std::chrono::seconds kConnectTimeout{10};

struct Camera {
    std::string ip;
    int port = 80;
    std::string channel = "right";
    bool full = false; // the full-frame stream instead of MxPEG (UseMxPEG = false)
    int fps = 20;
    // The login (no user: none). The password stays in wiped bytes; what
    // worked is remembered for the next connection.
    std::string user;
    vdm::http::SecretBytes password;
    vdm::http::Login login;
    // TLS to the camera and how its certificate is checked (set with tls).
    bool tls = false;
    vdm::tls::Verify verify;
    // How messages name it, as the other camera commands do: "camera
    // 192.0.2.10:80", "camera [2001:db8::7]:80", "camera yard (192.0.2.10:80)".
    std::string label;
};

// The camera or the connection to it failed: the recording goes on with a
// new connection. `reason()` is the message without the camera's name.
class CameraFailure : public RuntimeError {
public:
    CameraFailure(const std::string& label, const std::string& reason)
        : RuntimeError(label + ": " + reason), m_reason(reason) {}
    const std::string& reason() const { return m_reason; }

private:
    std::string m_reason;
};

// The camera refused the login or asked for one that was not given: another
// connection would be refused the same way, so the recording ends.
class LoginRefused : public CameraFailure {
public:
    using CameraFailure::CameraFailure;
};

// The longest --segment and the oldest --keep age. Both are compared with
// clock differences in nanoseconds, which end near 292 years; these bounds
// keep every sum of them far from that.
constexpr std::chrono::seconds kMaxSegment{7 * 86400};
constexpr std::chrono::seconds kMaxKeepAge{3650 * 86400};

// How long a value of --segment or --keep means: "90s", "10m", "24h", "2d";
// nullopt for anything else or for more than `longest`.
std::optional<std::chrono::seconds> parseDuration(const std::string& text,
                                                  std::chrono::seconds longest) {
    if (text.size() < 2) {
        return std::nullopt;
    }
    long long n = 0;
    const char* begin = text.data();
    const char* end = begin + text.size() - 1;
    const auto [last, error] = std::from_chars(begin, end, n);
    if (error != std::errc() || last != end || n <= 0 || n > longest.count()) {
        return std::nullopt;
    }
    long long unit = 0;
    switch (text.back()) {
    case 's':
        unit = 1;
        break;
    case 'm':
        unit = 60;
        break;
    case 'h':
        unit = 3600;
        break;
    case 'd':
        unit = 86400;
        break;
    default:
        return std::nullopt;
    }
    if (n > longest.count() / unit) {
        return std::nullopt;
    }
    return std::chrono::seconds(n * unit);
}

// What --keep keeps: segments younger than an age, a total size, or a number
// of segments.
struct Retention {
    std::optional<std::chrono::seconds> age;
    std::optional<std::uint64_t> bytes;
    std::optional<std::size_t> count;
};

Retention parseKeep(const std::string& text) {
    Retention keep;
    if (const auto age = parseDuration(text, kMaxKeepAge)) {
        keep.age = *age;
        return keep;
    }
    if (!text.empty() && std::strchr("smhd", text.back()) != nullptr &&
        std::all_of(text.begin(), text.end() - 1, [](char c) { return c >= '0' && c <= '9'; })) {
        throw UsageError("--keep: an age is at most 3650d (ten years), not '" + text + "'");
    }
    static const std::pair<const char*, std::uint64_t> units[] = {
        {"GB", 1000ull * 1000 * 1000}, {"MB", 1000ull * 1000}, {"KB", 1000ull}, {"B", 1ull}};
    for (const auto& [unit, factor] : units) {
        const std::size_t u = std::strlen(unit);
        if (text.size() > u && text.compare(text.size() - u, u, unit) == 0) {
            std::uint64_t n = 0;
            const char* begin = text.data();
            const char* end = begin + text.size() - u;
            const auto [last, error] = std::from_chars(begin, end, n);
            if (error == std::errc() && last == end && n > 0 && n < (1ull << 50)) {
                keep.bytes = n * factor;
                return keep;
            }
        }
    }
    std::size_t n = 0;
    const auto [last, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error == std::errc() && last == text.data() + text.size() && n > 0) {
        keep.count = n;
        return keep;
    }
    throw UsageError("--keep wants an age (24h, 90m, 7d), a size (10GB, 500MB) or a number of "
                     "segments, not '" +
                     text + "'");
}

// "2026-12-25T03-00-00Z" (file names) and "2026-12-25T03:00:00.123Z" (index).
std::string utcName(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H-%M-%SZ", &tm);
    return text;
}

std::string utcText(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()) % 1000;
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms.count()));
    return text;
}

// The socket under TLS, polled in short steps as the plain reads are, so
// that Ctrl-C and --seconds end a handshake or a read; each receive waits at
// most `timeout` (the connect's bound during the handshake, 30 s after it).
class PolledTransport final : public vdm::tls::Transport {
public:
    explicit PolledTransport(int socket) : m_socket(socket) {}
    long send(const unsigned char* bytes, std::size_t length) override {
        const ssize_t n = ::send(m_socket, bytes, length, MSG_NOSIGNAL);
        if (n <= 0) {
            m_error = std::strerror(n < 0 ? errno : EPIPE);
            return -1;
        }
        return static_cast<long>(n);
    }
    long receive(unsigned char* buffer, std::size_t capacity) override {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            if (stop && stop()) {
                m_stopped = true;
                return -1;
            }
            pollfd p{m_socket, POLLIN, 0};
            const int ready = ::poll(&p, 1, 100);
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
            if (Clock::now() > deadline) {
                m_error = timeoutText;
                return -1;
            }
        }
    }
    bool stopped() const { return m_stopped; }
    const std::string& error() const { return m_error; }

    std::function<bool()> stop;
    Clock::duration timeout = std::chrono::seconds(30);
    std::string timeoutText = "nothing received for 30 s";

private:
    int m_socket;
    bool m_stopped = false;
    std::string m_error;
};

// The camera's stream: the request, the answer head when there is one
// (bounded, read and judged as the plug-in does), then the stream bytes. A
// camera that asks for a login gets it on a new connection, with the
// strongest scheme it offers.
class CameraConnection {
public:
    template <class Stop>
    CameraConnection(Camera& camera, Stop&& stop) : m_name(camera.label) {
        // The plug-in's request, byte for byte: a camera sees one client.
        const std::string plain =
            vdm::http::streamRequest(!camera.full, camera.channel, camera.fps);
        vdm::http::LoginRound round(camera.login, camera.user, camera.password.view());
        for (int connection = 0; connection < vdm::http::LoginRound::kMaxConnections;
             ++connection) {
            closeSocket();
            if (!connect(camera, stop)) {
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
            if (!round.request(plain, &request)) {
                throw CameraFailure(m_name, "no random bytes for the camera login");
            }
            sendAll(request.view());
            std::optional<vdm::http::Answer> answer = readHead(stop);
            if (!answer) {
                return; // the stream, a stop or the end: read() goes on from here
            }
            std::string error;
            if (!round.answered(*answer, &error)) {
                if (answer->status == 401 || answer->status == 403) {
                    throw LoginRefused(m_name, error);
                }
                throw CameraFailure(m_name, error);
            }
        }
        throw LoginRefused(m_name, round.exhausted());
    }
    ~CameraConnection() { closeSocket(); }
    // Stopped before the camera answered the connection.
    bool stoppedConnecting() const { return m_connecting; }
    CameraConnection(const CameraConnection&) = delete;
    CameraConnection& operator=(const CameraConnection&) = delete;

    // Stream bytes into `buffer`; 0 at the end of the stream, -1 when
    // `stop` says so while waiting.
    template <class Stop>
    long read(std::uint8_t* buffer, std::size_t capacity, Stop&& stop) {
        if (m_transport) {
            m_transport->stop = [&stop] { return static_cast<bool>(stop()); };
        }
        if (!m_body.empty()) {
            const std::size_t n = std::min(capacity, m_body.size());
            std::memcpy(buffer, m_body.data(), n);
            m_body.erase(0, n);
            return static_cast<long>(n);
        }
        if (m_ended != 0) {
            return m_ended > 0 ? 0 : -1;
        }
        return readSome(buffer, capacity, stop);
    }

private:
    // Connects to the camera's first address that answers, each within
    // kConnectTimeout. The wait is polled in short steps, as the reads are,
    // so that Ctrl-C and --seconds end it: false when `stop` said so. A camera
    // that never answers (unplugged behind a router, a firewall that drops)
    // is a camera failure like any other.
    template <class Stop>
    bool connect(const Camera& camera, Stop&& stop) {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const std::string port = std::to_string(camera.port);
        if (const int e = getaddrinfo(camera.ip.c_str(), port.c_str(), &hints, &found); e != 0) {
            throw CameraFailure(m_name, gai_strerror(e));
        }
        std::string lastError = "no address";
        bool stopped = false;
        for (addrinfo* a = found; a != nullptr && m_socket < 0 && !stopped; a = a->ai_next) {
            const int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                   a->ai_protocol);
            if (s < 0) {
                lastError = std::strerror(errno);
                continue;
            }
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
                    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                        error = errno;
                    }
                } else if (ready < 0 && errno != EINTR) {
                    error = errno;
                } else if (Clock::now() >= deadline) {
                    timedOut = true;
                    break;
                }
            }
            if (error == 0 && !stopped && !timedOut) {
                // Blocking again: the request is small and goes at once.
                const int flags = ::fcntl(s, F_GETFL);
                ::fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
                m_socket = s;
                continue;
            }
            if (!stopped) {
                lastError =
                    timedOut ? "no answer within " + std::to_string(kConnectTimeout.count()) + " s"
                             : std::strerror(error);
            }
            ::close(s);
        }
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
    template <class Stop>
    bool startTls(const Camera& camera, Stop&& stop) {
        m_transport = std::make_unique<PolledTransport>(m_socket);
        m_transport->stop = [&stop] { return static_cast<bool>(stop()); };
        m_transport->timeout = kConnectTimeout;
        m_transport->timeoutText =
            "no TLS answer within " + std::to_string(kConnectTimeout.count()) + " s";
        if (camera.verify.mode == vdm::tls::Verify::Mode::Off) {
            std::cerr << mxpegserve::isoTime(mxpegserve::WallClock::now()) << " " << m_name
                      << ": TlsVerify = off: the camera's certificate is not checked, so whoever "
                         "is on the way can read and change the stream and the login"
                      << std::endl;
        }
        m_session = std::make_unique<vdm::tls::Session>(*m_transport, camera.verify, camera.ip);
        switch (m_session->handshake()) {
        case vdm::tls::Session::Result::Ok:
            break;
        case vdm::tls::Session::Result::TransportFailed:
            if (m_transport->stopped()) {
                return false;
            }
            throw CameraFailure(m_name, "TLS handshake failed: " + m_transport->error());
        case vdm::tls::Session::Result::Failed:
            if (m_session->certificateRefused()) {
                throw LoginRefused(m_name, m_session->error());
            }
            throw CameraFailure(m_name, m_session->error());
        }
        m_transport->timeout = std::chrono::seconds(30);
        m_transport->timeoutText = "nothing received for 30 s";
        return true;
    }

    void sendAll(std::string_view bytes) {
        if (m_session) {
            if (!m_session->writeAll(reinterpret_cast<const unsigned char*>(bytes.data()),
                                     bytes.size())) {
                throw CameraFailure(m_name,
                                    "cannot send the request: " + (m_session->transportFailed()
                                                                       ? m_transport->error()
                                                                       : m_session->error()));
            }
            return;
        }
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n =
                ::send(m_socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                throw CameraFailure(m_name, std::string("cannot send the request: ") +
                                                std::strerror(errno));
            }
            sent += static_cast<std::size_t>(n);
        }
    }

    void closeSocket() {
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
    template <class Stop>
    std::optional<vdm::http::Answer> readHead(Stop&& stop) {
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
            switch (vdm::http::scanFinalHead(m_body, &headStart, &headLength)) {
            case vdm::http::HeadScan::NeedMore:
                continue;
            case vdm::http::HeadScan::NotHttp:
                if (headStart != 0) {
                    throw CameraFailure(m_name, "the camera's interim answer is followed by no "
                                                "HTTP status line");
                }
                return std::nullopt;
            case vdm::http::HeadScan::TooLarge:
                throw CameraFailure(m_name, "the camera's answer head is longer than " +
                                                std::to_string(vdm::http::kMaxHeadBytes) +
                                                " bytes");
            case vdm::http::HeadScan::Complete:
                break;
            }
            std::optional<vdm::http::Answer> answer =
                vdm::http::parseAnswer(std::string_view(m_body).substr(headStart, headLength));
            if (!answer) {
                throw CameraFailure(m_name, "the camera's answer has no valid HTTP status line");
            }
            headLength += headStart;
            m_body.erase(0, headLength);
            if (answer->status == 200) {
                return std::nullopt;
            }
            m_body.clear();
            return answer;
        }
    }

private:
    template <class Stop>
    long readSome(std::uint8_t* buffer, std::size_t capacity, Stop&& stop) {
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
            if (ready < 0 && errno != EINTR) {
                throw CameraFailure(m_name, std::strerror(errno));
            }
            if (Clock::now() > deadline) {
                throw CameraFailure(m_name, "nothing received for 30 s");
            }
        }
    }

    std::string m_name;
    int m_socket = -1;
    std::unique_ptr<PolledTransport> m_transport; // with TLS; goes after the session
    std::unique_ptr<vdm::tls::Session> m_session;
    int m_ended = 0; // 1: the camera closed before the stream began; -1: a stop
    bool m_connecting = false;
    std::string m_body;
};

struct RecordSettings : SegmentTiming {
    std::string directory;
    Retention keep;
    double seconds = 0; // 0: until Ctrl-C
    bool quiet = false;
};

// A segment file could not be written (a full disk, a file size limit): the
// recording ends, after the segment is closed at its last whole frame.
class WriteFailure : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// Writes all of `bytes` to `fd`; false with errno set when it cannot.
bool writeAll(int fd, const void* bytes, std::size_t size) {
    const auto* at = static_cast<const char*>(bytes);
    while (size > 0) {
        const ssize_t n = ::write(fd, at, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Segment files of one recording: NAME.mxg and NAME.jsonl, both written as
// NAME.*.part and renamed when the segment is closed. Each write goes to the
// file at once and is checked, so an index line is written only after its
// frame's bytes are in the stream file, and the error of a write that fails
// is the system's own ("No space left on device").
class SegmentWriter final : public SegmentSink {
public:
    explicit SegmentWriter(const RecordSettings& settings) : m_settings(settings) {}
    ~SegmentWriter() {
        try {
            close();
        } catch (const std::exception&) {
            // The recording ends with an error already; close() reports
            // its own when it is called by the recording.
        }
    }
    SegmentWriter(const SegmentWriter&) = delete;
    SegmentWriter& operator=(const SegmentWriter&) = delete;

    bool open() const override { return m_stream >= 0; }
    Clock::time_point openedAt() const override { return m_openedAt; }

    void start(std::chrono::system_clock::time_point firstFrame) override {
        close();
        std::string base = utcName(firstFrame);
        for (int n = 1; fs::exists(path(base, ".mxg")) || fs::exists(path(base, ".mxg.part"));
             ++n) {
            base = utcName(firstFrame) + "-" + std::to_string(n);
        }
        m_base = base;
        m_failed = false;
        const std::string stream = path(base, ".mxg.part");
        const std::string index = path(base, ".jsonl.part");
        m_stream = ::open(stream.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (m_stream < 0) {
            throw WriteFailure(stream + ": cannot create: " + std::strerror(errno));
        }
        m_index = ::open(index.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (m_index < 0) {
            const int e = errno;
            ::close(m_stream);
            m_stream = -1;
            ::unlink(stream.c_str());
            throw WriteFailure(index + ": cannot create: " + std::strerror(e));
        }
        // Held while the segment is written: another record into the folder
        // leaves it alone rather than finish it as a leftover. The lock goes
        // with the process, also when it is killed.
        ::flock(m_stream, LOCK_EX | LOCK_NB);
        m_bytes = 0;
        m_indexedBytes = 0;
        m_indexBytes = 0;
        m_openedAt = Clock::now();
        ++m_segments;
    }
    void write(const std::uint8_t* bytes, std::size_t size) override {
        if (m_failed || !writeAll(m_stream, bytes, size)) {
            fail(".mxg");
        }
        m_bytes += size;
        m_totalBytes += size;
    }
    std::uint64_t bytes() const override { return m_bytes; }
    void index(std::uint64_t offset, std::uint64_t length,
               std::chrono::system_clock::time_point arrived, bool full,
               const std::string& ctx) override {
        std::string line = "{\"offset\": " + std::to_string(offset) +
                           ", \"length\": " + std::to_string(length) + ", \"time\": \"" +
                           utcText(arrived) + "\", \"full\": " + (full ? "true" : "false") +
                           ", \"ctx\": ";
        net::appendJsonString(line, ctx);
        line += "}\n";
        // The frame's bytes are in the stream file (write() returned), then
        // its line: a reader of the open segment (or what a killed recorder
        // leaves) never finds a line for bytes that are not in the file.
        if (m_failed || !writeAll(m_index, line.data(), line.size())) {
            fail(".jsonl");
        }
        m_indexedBytes = offset + length;
        m_indexBytes += line.size();
        m_totalFrames += 1;
    }
    // Closes and renames the open segment, then applies --keep. After a
    // failed write the segment ends with its last indexed frame and the
    // index with that frame's line: what a failed write left of a frame or
    // a line is cut off first. A segment without a frame is removed.
    void close() {
        if (m_stream < 0) {
            return;
        }
        std::string error;
        if (m_failed) {
            if (::ftruncate(m_stream, static_cast<off_t>(m_indexedBytes)) != 0 ||
                ::ftruncate(m_index, static_cast<off_t>(m_indexBytes)) != 0) {
                error = std::string("cannot cut it after its last whole frame: ") +
                        std::strerror(errno);
            }
            m_totalBytes -= m_bytes - std::min(m_bytes, m_indexedBytes);
        }
        if (::close(m_index) != 0 && error.empty()) {
            error = std::string("cannot write its index: ") + std::strerror(errno);
        }
        // The lock goes with the stream file's descriptor.
        if (::close(m_stream) != 0 && error.empty()) {
            error = std::string("cannot write: ") + std::strerror(errno);
        }
        m_stream = -1;
        m_index = -1;
        std::error_code failed;
        if (error.empty() && m_indexBytes == 0) {
            fs::remove(path(m_base, ".jsonl.part"), failed);
            fs::remove(path(m_base, ".mxg.part"), failed);
            --m_segments;
            return;
        }
        if (error.empty()) {
            // The index first: a reader that finds NAME.mxg finds its index too.
            fs::rename(path(m_base, ".jsonl.part"), path(m_base, ".jsonl"), failed);
            if (!failed) {
                fs::rename(path(m_base, ".mxg.part"), path(m_base, ".mxg"), failed);
            }
            if (failed) {
                error = failed.message();
            }
        }
        if (!error.empty()) {
            throw RuntimeError(path(m_base, ".mxg") + ": " + error);
        }
        m_last = m_base;
        applyRetention();
    }
    long segments() const { return m_segments; }
    long frames() const { return m_totalFrames; }
    std::uint64_t totalBytes() const { return m_totalBytes; }

private:
    std::string path(const std::string& base, const char* extension) const {
        return (fs::path(m_settings.directory) / (base + extension)).string();
    }
    [[noreturn]] void fail(const char* extension) {
        const int e = errno;
        const bool first = !m_failed;
        m_failed = true;
        throw WriteFailure(path(m_base, extension) + ": cannot write: " +
                           (first ? std::strerror(e) : "an earlier write failed"));
    }
    // Oldest first (names are times), never the newest: a segment larger
    // than the size limit is still kept until the next one is complete.
    void applyRetention() {
        // In time order as the readers take them: a name taken in the same
        // second ("…Z-1") is the later segment, although it sorts first as
        // text; files not named like a segment are not the recording's, nor
        // are those named more than a day after the clock's time (a file
        // from elsewhere, or one a clock far ahead named): taken as the
        // newest they would leave the segment just written to be deleted.
        const UtcMillis now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
        constexpr UtcMillis kFutureMargin = 86400 * 1000;
        std::vector<std::pair<std::string, std::uint64_t>> complete;
        std::error_code error;
        for (const SegmentFile& segment : listSegments(m_settings.directory)) { // no .part
            const fs::path file(segment.path);
            if (segment.start > now + kFutureMargin) {
                if (m_future.insert(file.filename().string()).second && !m_settings.quiet) {
                    std::cerr << "mxpeg: " << segment.path
                              << ": named after a time more than a day ahead of the clock; --keep "
                                 "leaves it alone"
                              << std::endl;
                }
                continue;
            }
            const std::uint64_t size = fs::file_size(file, error);
            if (!error) {
                complete.emplace_back(file.stem().string(), size);
            }
        }
        std::uint64_t total = 0;
        for (const auto& segment : complete) {
            total += segment.second;
        }
        std::size_t kept = complete.size();
        const auto nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::file_clock::now().time_since_epoch());
        for (std::size_t i = 0; i + 1 < complete.size(); ++i) {
            if (complete[i].first == m_last) {
                continue; // just written: never the one deleted (a clock set back)
            }
            bool drop = false;
            if (m_settings.keep.count && kept > *m_settings.keep.count) {
                drop = true;
            }
            if (m_settings.keep.bytes && total > *m_settings.keep.bytes) {
                drop = true;
            }
            if (m_settings.keep.age) {
                // A segment's frames are all older than the next one's start.
                // In seconds, so that no file time overflows the difference.
                const auto written = fs::last_write_time(path(complete[i].first, ".mxg"), error);
                const auto age = nowSeconds - std::chrono::duration_cast<std::chrono::seconds>(
                                                  written.time_since_epoch());
                drop = drop || (!error && age > *m_settings.keep.age);
            }
            if (!drop) {
                break;
            }
            fs::remove(path(complete[i].first, ".mxg"), error);
            fs::remove(path(complete[i].first, ".jsonl"), error);
            total -= complete[i].second;
            --kept;
        }
    }

    const RecordSettings& m_settings;
    int m_stream = -1; // NAME.mxg.part, holding the segment's lock
    int m_index = -1;  // NAME.jsonl.part
    bool m_failed = false;
    std::string m_base;
    std::string m_last;               // the segment closed last
    std::set<std::string> m_future;   // files --keep leaves alone, told once
    std::uint64_t m_bytes = 0;        // of the open segment
    std::uint64_t m_indexedBytes = 0; // where its last indexed frame ends
    std::uint64_t m_indexBytes = 0;   // of its index
    std::uint64_t m_totalBytes = 0;
    long m_segments = 0;
    long m_totalFrames = 0;
    Clock::time_point m_openedAt;
};

// "NAME.mxg.part": the name of a segment file beside `base` (".mxg").
std::string withExtension(const fs::path& folder, const std::string& base, const char* extension) {
    return (folder / (base + extension)).string();
}

// Segments a recording left when it was killed: each NAME.mxg.part is cut
// after its last whole frame, its index NAME.jsonl.part trimmed to the
// lines of those frames, and both renamed as a closed segment is (the index
// first); one without a whole frame is removed. One line on standard error
// for each, so that nothing goes unsaid. A segment another recording is
// still writing (it holds its lock) is left as it is.
void finishLeftovers(const std::string& directory) {
    const fs::path folder(directory);
    std::error_code error;
    for (const SegmentFile& segment : listSegments(directory, true)) {
        if (!segment.part) {
            continue;
        }
        const int lock = ::open(segment.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
            ::close(lock);
            std::cerr << "mxpeg: " << segment.path
                      << ": being written by another recording; left as it is" << std::endl;
            continue;
        }
        const WholeFrames whole = wholeFramesOf(segment.path, segment.indexPath());
        const std::string name = fs::path(segment.path).filename().string();
        const std::string base = name.substr(0, name.size() - 9);
        std::string message;
        if (whole.lines.empty()) {
            fs::remove(segment.indexPath(), error);
            fs::remove(segment.path, error);
            message = "removed: no whole frame in it (" + std::to_string(whole.dataBytes) +
                      " bytes" + (whole.stop.empty() ? "" : "; " + whole.stop) + ")";
        } else {
            if (whole.dataBytes > whole.bytes) {
                fs::resize_file(segment.path, whole.bytes, error);
            }
            const std::uint64_t indexSize = fs::file_size(segment.indexPath(), error);
            if (!error && indexSize > whole.indexBytes) {
                fs::resize_file(segment.indexPath(), whole.indexBytes, error);
            }
            std::string finalBase = base;
            for (int n = 1; fs::exists(withExtension(folder, finalBase, ".mxg")) ||
                            fs::exists(withExtension(folder, finalBase, ".jsonl"));
                 ++n) {
                finalBase = base + "-" + std::to_string(n);
            }
            if (!error) {
                fs::rename(segment.indexPath(), withExtension(folder, finalBase, ".jsonl"), error);
            }
            if (!error) {
                fs::rename(segment.path, withExtension(folder, finalBase, ".mxg"), error);
            }
            if (error) {
                if (lock >= 0) {
                    ::close(lock);
                }
                throw RuntimeError(segment.path + ": cannot finish it: " + error.message());
            }
            message = "finished, left by a recording that did not end: " +
                      std::to_string(whole.lines.size()) + " frames, " +
                      std::to_string(whole.bytes) + " bytes";
            const std::uint64_t bytesDropped = whole.dataBytes - whole.bytes;
            const std::size_t linesDropped = whole.indexLines - whole.lines.size();
            if (bytesDropped > 0 || linesDropped > 0) {
                std::string dropped;
                if (bytesDropped > 0) {
                    dropped = std::to_string(bytesDropped) + " bytes";
                }
                if (linesDropped > 0) {
                    dropped += (dropped.empty() ? "" : " and ") + std::to_string(linesDropped) +
                               (linesDropped == 1 ? " index line" : " index lines");
                }
                message += "; cut after the last whole frame (" + dropped + " dropped" +
                           (whole.stop.empty() ? "" : ": " + whole.stop) + ")";
            }
            if (finalBase != base) {
                message += "; named " + finalBase + ".mxg";
            }
        }
        if (lock >= 0) {
            ::close(lock);
        }
        std::cerr << "mxpeg: " << segment.path << ": " << message << std::endl;
    }
}

// Frames the recording lost, by reason, over all its connections. The first
// of each reason is logged when it happens (a line as the reconnect lines
// are written), the counts go into the summary line: a camera that sends
// frames no recording can hold is never mistaken for one that sent none.
class DropCounts final : public FrameDrops {
public:
    DropCounts(const std::string& label, bool quiet) : m_label(label), m_quiet(quiet) {}

    void count(Reason reason, std::uint64_t offset, long connection) override {
        if (++m_counts[reason] == 1 && !m_quiet) {
            std::cerr << mxpegserve::isoTime(mxpegserve::WallClock::now()) << " " << m_label
                      << ": a frame dropped at byte " << offset << " of connection " << connection
                      << ": " << text(reason) << " (the next such drops are only counted)"
                      << std::endl;
        }
    }
    // "3 dropped (1 larger than 64 MiB, 2 with damaged scan data)", or "".
    std::string summary() const {
        long total = 0;
        std::string reasons;
        for (const auto& [reason, n] : m_counts) {
            total += n;
            reasons += (reasons.empty() ? "" : ", ") + std::to_string(n) + " " + text(reason);
        }
        return total == 0 ? "" : std::to_string(total) + " dropped (" + reasons + ")";
    }

private:
    static const char* text(Reason reason) {
        switch (reason) {
        case Reason::DamagedScan:
            return "with damaged scan data";
        case Reason::BadScanHeader:
            return "with a damaged scan header";
        case Reason::UnknownMarker:
            return "with an unknown marker";
        case Reason::NoEndOfImage:
            return "without an end of image";
        case Reason::Overflow:
            return "larger than 64 MiB";
        case Reason::EndOfInput:
            return "cut by the end of the stream";
        }
        return "damaged";
    }

    std::string m_label;
    bool m_quiet;
    std::map<Reason, long> m_counts;
};

} // namespace

const CommandDefinition& recordDefinition() {
    static const CommandDefinition definition{
        "record",
        "(URL | --ip HOST [--port P] [--channel NAME] [--fps N] [--user NAME --password-file "
        "FILE]\n"
        "       | --config FILE|DIR --device ID) -o DIR [--segment 10m] [--keep 24h|10GB|N]\n"
        "       [--seconds S] [--tls [--tls-verify MODE]]",
        "record a camera's own MxPEG stream into segment files",
        "Writes the camera's MxPEG bytes as received (no HTTP head) into segment files\n"
        "DIR/2026-12-25T03-00-00Z.mxg, named by the UTC time of their first frame and\n"
        "cut only where a frame begins. Each segment starts with the camera's tables\n"
        "(and with a full frame when one comes within a few seconds of the cut), so it\n"
        "decodes on its own: a first frame that lacks some is given those of the\n"
        "frames before it, after its APPn and COM segments; one that has them all is\n"
        "written as it came. Beside each, NAME.jsonl holds one line per frame: byte\n"
        "offset, length, host time of arrival (UTC), full or partial, CTX text. A\n"
        "segment is written as NAME.mxg.part and renamed when complete; a frame the\n"
        "stream ends inside is never written. The stream is parsed, not decoded.\n"
        "A connection that ends or fails is made again after about 1 s, doubling up\n"
        "to 30 s. --keep deletes the oldest segments beyond an age (24h), a total size\n"
        "(10GB) or a number of segments (files named more than a day ahead of the\n"
        "clock are left alone). Ctrl-C, SIGTERM, SIGHUP or --seconds ends the\n"
        "recording, also while it connects; a connection unanswered for 10 s fails.\n"
        "Frames the parser drops (damaged, larger than 64 MiB) are counted by reason\n"
        "in the summary, the first of each logged. A write that fails (a full disk)\n"
        "ends the recording with exit 1 and the reason, the segment cut after its\n"
        "last whole frame.\n"
        "A camera that asks for a login (HTTP 401) gets --user with the first line of\n"
        "--password-file on a new connection, Digest SHA-256, Digest MD5 or Basic as it\n"
        "offers; a refused login (401, 403) ends the recording with exit 1. With\n"
        "--config the camera file gives the camera's address, channel, frame rate,\n"
        "stream kind and login, as the plug-in takes them. A recording that ends\n"
        "without a single frame (also at Ctrl-C) exits 1 with the last failure.\n"
        "Segments NAME.mxg.part that a recording left when it was killed are\n"
        "finished first: cut after their last whole frame, renamed, one line each.\n"
        "--tls speaks TLS to the camera as the plug-in does (with --config: the\n"
        "camera file's Tls and TlsVerify); a certificate that is not trusted ends\n"
        "the recording with exit 1, a handshake unanswered for 10 s is a failure\n"
        "that is tried again.",
        {
            {"ip", 0, true, "HOST", "camera address or host name"},
            {"port", 0, true, "P", "camera TCP port (default 80)"},
            {"channel", 0, true, "NAME", "camera name asked for (default \"right\")"},
            {"fps", 0, true, "N", "frames per second asked of the camera (default 20)"},
            {"config", 0, true, "FILE|DIR",
             "a camera of this camera file (or DIR/VdmHalden.ini) ..."},
            {"device", 0, true, "ID", "... with this id"},
            {"user", 0, true, "NAME", "the camera's login: user name"},
            {"password-file", 0, true, "FILE",
             "the login's password: the first line of FILE (kept out of the process list and "
             "the shell history)"},
            {"output", 'o', true, "DIR", "directory for the segments (required)"},
            {"segment", 0, true, "DURATION",
             "length of a segment: 30s, 10m, 1h, at most 7d (default 10m)"},
            {"keep", 0, true, "24h|10GB|N",
             "delete the oldest segments beyond this (an age at most 3650d)"},
            {"seconds", 0, true, "S", "stop after S seconds"},
            {"tls", 0, false, "", "TLS to the camera (TLS 1.2 or later; port 443 unless --port)"},
            {"tls-verify", 0, true, "MODE",
             "how the camera's certificate is checked: system (the default), a CA file, "
             "sha256:FINGERPRINT or off (warned at each connection)"},
        }};
    return definition;
}

int runRecord(const Arguments& arguments) {
    const std::optional<vdm::http::CameraUrl> url = cameraUrlOperand(arguments);
    const bool byAddress = arguments.cameraByAddress();
    RecordSettings settings;
    const auto directory = arguments.value("output");
    if (!directory || directory->empty()) {
        throw UsageError("no output directory: -o DIR is required");
    }
    settings.directory = *directory;
    if (const auto segment = arguments.value("segment")) {
        const auto length = parseDuration(*segment, kMaxSegment);
        if (!length) {
            throw UsageError("--segment wants a duration from 1s to 7d such as 30s, 10m or 1h, "
                             "not '" +
                             *segment + "'");
        }
        settings.segment = *length;
    }
    if (const auto keep = arguments.value("keep")) {
        settings.keep = parseKeep(*keep);
    }
    settings.seconds = secondsOption(arguments, "seconds", 0.0);
    settings.quiet = arguments.quiet();

    Camera camera;
    if (url) {
        camera.ip = url->host;
        camera.port = url->port;
        camera.channel = url->camera.value_or("right");
        camera.fps = url->fps.value_or(20);
        camera.full = url->mxpeg.has_value() && !*url->mxpeg;
        camera.user = url->user;
        camera.tls = url->tls;
        if (arguments.has("tls")) {
            throw UsageError("--tls beside a camera URL: https:// says it");
        }
        if (arguments.has("tls-verify") && !camera.tls) {
            throw UsageError("--tls-verify goes with an https:// camera URL");
        }
        if (camera.tls) {
            std::string error;
            camera.verify = vdm::tls::parseVerify(tlsVerifyOption(arguments), &error).value();
        }
        camera.label = "camera " + hostapp::joinAddress(camera.ip, camera.port);
    } else if (byAddress) {
        camera.ip = *arguments.value("ip");
        if (camera.ip.empty()) {
            throw UsageError("--ip wants an address or host name");
        }
        camera.tls = arguments.has("tls");
        if (!camera.tls && arguments.has("tls-verify")) {
            throw UsageError("--tls-verify goes with --tls");
        }
        if (camera.tls) {
            std::string error;
            camera.verify = vdm::tls::parseVerify(tlsVerifyOption(arguments), &error).value();
        }
        camera.port = static_cast<int>(arguments.integer("port", camera.tls ? 443 : 80, 1, 65535));
        camera.channel = arguments.value("channel").value_or("right");
        camera.fps = static_cast<int>(arguments.integer("fps", 20, 1, 1000));
        camera.label = "camera " + hostapp::joinAddress(camera.ip, camera.port);
    } else {
        if (!arguments.has("config") || !arguments.has("device")) {
            throw UsageError("--config FILE|DIR and --device ID go together");
        }
        for (const char* option :
             {"port", "channel", "fps", "user", "password-file", "tls", "tls-verify"}) {
            if (arguments.has(option)) {
                throw UsageError(std::string("--") + option +
                                 " goes with --ip; with --config the camera file says it");
            }
        }
        const CameraFile file(*arguments.value("config"));
        const std::string id = *arguments.value("device");
        const hostapp::PluginHost host(file.directory());
        // The plug-in hands out no password: the login comes from the file,
        // read as the plug-in reads it, section for device (the file's
        // devices come first and in the file's order).
        const std::vector<CameraLogin> logins = cameraLogins(file);
        bool found = false;
        const std::vector<VDeviceHandle>& devices = host.devices();
        for (std::size_t i = 0; i < devices.size() && !found; ++i) {
            const hostapp::DeviceDescription description = host.describe(devices[i]);
            if (description.id != id) {
                continue;
            }
            found = true;
            camera.ip = description.ip;
            camera.port = description.port;
            camera.label = description.name();
            for (const hostapp::DeviceProperty& p : description.properties) {
                if (p.key == "Channel") {
                    camera.channel = p.value;
                } else if (p.key == "FrameRate") {
                    camera.fps = std::atoi(p.value.c_str());
                } else if (p.key == "UseMxPEG") {
                    camera.full = p.value == "false";
                }
            }
            if (i < logins.size()) {
                camera.user = logins[i].user;
                camera.password = logins[i].password;
                camera.tls = logins[i].tls;
                std::string error;
                const auto verify = vdm::tls::parseVerify(
                    logins[i].tlsVerify.empty() ? "system" : logins[i].tlsVerify, &error);
                if (verify) {
                    camera.verify = *verify;
                }
            }
        }
        if (!found) {
            throw RuntimeError(file.file() + ": no camera with the id '" + id + "'");
        }
    }
    // A URL's user (decoded, already free of control characters) logs in as
    // --user does.
    const std::optional<std::string> user =
        url && !url->user.empty() ? std::optional<std::string>(url->user) : arguments.value("user");
    if (!byAddress) {
        // The camera file gave the login, if any.
    } else if (user) {
        if (user->empty()) {
            throw UsageError("--user wants a name");
        }
        if (vdm::http::hasControlCharacters(*user)) {
            throw UsageError("--user: the user name contains control characters");
        }
        camera.user = *user;
        camera.password = passwordOption(arguments, *user, camera.label);
    } else if (arguments.has("password-file")) {
        throw UsageError("--password-file goes with --user");
    }
    // Segments of an earlier recording stay: a recording continues beside them.
    std::error_code error;
    fs::create_directories(settings.directory, error);
    if (!fs::is_directory(settings.directory, error)) {
        throw RuntimeError(settings.directory + ": not a directory");
    }
    finishLeftovers(settings.directory);
    // A file size limit (ulimit -f) makes a write fail with EFBIG like a
    // full disk, instead of killing the recording with its segment open.
    std::signal(SIGXFSZ, SIG_IGN);
    // SIGHUP too: a recording whose terminal closes ends as at Ctrl-C.
    const Interrupts interrupts("mxpeg record", settings.quiet, true);
    const auto started = Clock::now();
    auto stop = [&] {
        return interrupts.requested() ||
               (settings.seconds > 0 &&
                Clock::now() - started >= std::chrono::duration<double>(settings.seconds));
    };
    SegmentWriter writer(settings);
    TableStore tables;
    mxpegserve::Backoff backoff(mxpegserve::BackoffPolicy{});
    Progress progress("record", settings.quiet);
    long connections = 0;
    std::string lastFailure;
    DropCounts drops(camera.label, settings.quiet);
    auto summary = [&] {
        if (settings.quiet) {
            return;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        char line[200];
        std::snprintf(line, sizeof line,
                      "%ld frames in %ld segment%s, %llu bytes, %.1f s, %ld connection%s",
                      writer.frames(), writer.segments(), writer.segments() == 1 ? "" : "s",
                      static_cast<unsigned long long>(writer.totalBytes()), seconds, connections,
                      connections == 1 ? "" : "s");
        const std::string dropped = drops.summary();
        std::cout << camera.label << ": " << line << (dropped.empty() ? "" : ", " + dropped)
                  << ", into " << settings.directory
                  << (interrupts.requested() ? " (interrupted)" : "") << std::endl;
    };
    std::vector<std::uint8_t> buffer(64 * 1024);
    while (!stop()) {
        ++connections;
        try {
            CameraConnection connection(camera, stop);
            StreamRecorder recorder(writer, tables, settings, drops, connections);
            bool ended = false; // by the camera, not by a stop
            for (;;) {
                const long n = connection.read(buffer.data(), buffer.size(), stop);
                if (n <= 0) {
                    ended = n == 0; // the end of the stream, or asked to stop
                    break;
                }
                recorder.feed(buffer.data(), static_cast<std::size_t>(n));
                if (recorder.framesThisConnection() > 0) {
                    backoff.reset();
                }
                progress.update(writer.frames());
            }
            if (ended) {
                lastFailure = "the camera ended the stream";
            } else if (connection.stoppedConnecting() && lastFailure.empty()) {
                lastFailure = "the camera did not answer the connection";
            }
        } catch (const LoginRefused&) {
            // Asking again would be refused again: the recording ends.
            writer.close();
            progress.finish();
            throw;
        } catch (const WriteFailure& failure) {
            // Nowhere to write: the recording ends with its segments whole.
            writer.close();
            progress.finish();
            summary();
            throw RuntimeError(std::string(failure.what()) +
                               "; the recording ends, its segment after its last whole frame");
        } catch (const CameraFailure& failure) {
            // A write failure ends the recording; a camera failure does not.
            lastFailure = failure.reason();
        }
        // A segment never spans two connections: its frames are complete.
        writer.close();
        if (stop()) {
            break;
        }
        const auto wait = backoff.next();
        if (!settings.quiet) {
            progress.finish();
            // A line of the log a long recording leaves, as serve writes it.
            std::cerr << mxpegserve::isoTime(mxpegserve::WallClock::now()) << " " << camera.label
                      << ": " << lastFailure << "; connecting again in " << wait.count() << " ms"
                      << std::endl;
        }
        const auto until = Clock::now() + wait;
        while (Clock::now() < until && !stop()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    writer.close();
    progress.finish();
    summary();
    // A recording that holds nothing is a failure, not an empty success: a
    // script that records for an hour must learn that the camera never sent.
    if (writer.frames() == 0) {
        if (interrupts.requested()) {
            throw RuntimeError(camera.label + ": no frame recorded before the interrupt" +
                               (lastFailure.empty() ? "" : " (" + lastFailure + ")"));
        }
        throw RuntimeError(camera.label + ": no frame recorded: " +
                           (lastFailure.empty() ? "the camera sent none" : lastFailure));
    }
    return kExitSuccess;
}

} // namespace mxpegcli
