#include "camsim/Server.h"

#include "camsim/Request.h"
#include "camsim/StreamFile.h"

#include "net/HttpHead.h"
#include "net/Listener.h"
#include "net/StatusText.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace camsim {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), "camsim: " + what);
}

// Closes a descriptor when it leaves scope; owns it exclusively.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
};

int pollTimeout(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 60000));
}

// How a wait on a connection ended.
enum class Wake {
    Ready,    // the socket is ready for what was asked
    Deadline, // the deadline passed
    Stop,     // the server is stopping
    Closed,   // the client closed or the socket failed
};

// Everything a connection thread needs besides its socket: the wake pipe
// and the stop flag belong to the server, which outlives the thread.
struct Link {
    int fd;
    int wake;
    const std::atomic<bool>& stopping;
    SSL* ssl = nullptr; // after a TLS handshake: every byte goes through it

    // Waits for `events` on the socket, the wake pipe or the deadline
    // (time_point::max(): none).
    Wake wait(short events, Clock::time_point deadline) const {
        for (;;) {
            if (stopping.load()) {
                return Wake::Stop;
            }
            if (ssl != nullptr && (events & POLLIN) != 0 && SSL_pending(ssl) > 0) {
                return Wake::Ready; // decrypted bytes wait inside libssl, not on the socket
            }
            pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
            const int timeout = deadline == Clock::time_point::max() ? -1 : pollTimeout(deadline);
            const int n = ::poll(fds, 2, timeout);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 || (fds[1].revents & POLLIN) != 0) {
                return Wake::Stop;
            }
            if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
                return Wake::Closed;
            }
            if ((fds[0].revents & (events | POLLHUP)) != 0) {
                return Wake::Ready;
            }
            if (n == 0 && Clock::now() >= deadline) {
                return Wake::Deadline;
            }
        }
    }

    // Bytes received (> 0), 0 when the client closed, -1 for a failure, -2
    // when nothing is there yet (wait and try again).
    ssize_t receive(void* buffer, std::size_t capacity) const {
        if (ssl == nullptr) {
            const ssize_t n = ::recv(fd, buffer, capacity, 0);
            return n >= 0                                                        ? n
                   : (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? -2
                                                                                 : -1;
        }
        ERR_clear_error();
        const int n =
            SSL_read(ssl, buffer, static_cast<int>(std::min<std::size_t>(capacity, 1 << 20)));
        if (n > 0) {
            return n;
        }
        switch (SSL_get_error(ssl, n)) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            return -2;
        case SSL_ERROR_ZERO_RETURN:
            return 0;
        default:
            return -1;
        }
    }

    // Sends every byte; false when the client went away or the server stops.
    bool sendAll(std::span<const std::uint8_t> bytes) const {
        if (ssl != nullptr) {
            return sendAllTls(bytes);
        }
        std::size_t offset = 0;
        while (offset < bytes.size()) {
            const ssize_t sent =
                ::send(fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
            if (sent > 0) {
                offset += static_cast<std::size_t>(sent);
            } else if (sent < 0 && errno == EINTR) {
                continue;
            } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (wait(POLLOUT, Clock::time_point::max()) != Wake::Ready) {
                    return false;
                }
            } else {
                return false;
            }
        }
        return true;
    }

    bool sendAllTls(std::span<const std::uint8_t> bytes) const {
        std::size_t offset = 0;
        while (offset < bytes.size()) {
            ERR_clear_error();
            const int n =
                SSL_write(ssl, bytes.data() + offset,
                          static_cast<int>(std::min<std::size_t>(bytes.size() - offset, 1 << 20)));
            if (n > 0) {
                offset += static_cast<std::size_t>(n);
                continue;
            }
            const int error = SSL_get_error(ssl, n);
            const short events = error == SSL_ERROR_WANT_WRITE  ? POLLOUT
                                 : error == SSL_ERROR_WANT_READ ? POLLIN
                                                                : 0;
            if (events == 0 || wait(events, Clock::time_point::max()) != Wake::Ready) {
                return false;
            }
        }
        return true;
    }

    bool sendText(std::string_view text) const {
        return sendAll({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }

    // Reads and drops what the client sends until the deadline; false when
    // the client closed (or the server stops) first.
    bool discardUntil(Clock::time_point deadline) const {
        std::uint8_t scratch[4096];
        for (;;) {
            const Wake w = wait(POLLIN, deadline);
            if (w == Wake::Deadline) {
                return true;
            }
            if (w != Wake::Ready) {
                return false;
            }
            const ssize_t n = receive(scratch, sizeof scratch);
            if (n == 0 || n == -1) {
                return false;
            }
        }
    }
};

// The request head: bytes up to the empty line (CR LF CR LF or LF LF).
struct HeadRead {
    enum { Complete, TooLarge, Timeout, Gone } outcome = Gone;
    std::string head; // without the empty line; what arrived when incomplete
};

HeadRead readHead(const Link& link, std::size_t maxBytes, Clock::time_point deadline) {
    HeadRead result;
    std::string& buffer = result.head;
    char scratch[1024];
    for (;;) {
        const auto end = net::findHeadEnd(buffer);
        if (end && end->totalSize <= maxBytes) {
            buffer.resize(end->headSize);
            result.outcome = HeadRead::Complete;
            return result;
        }
        if (buffer.size() >= maxBytes) {
            result.outcome = HeadRead::TooLarge;
            return result;
        }
        const Wake w = link.wait(POLLIN, deadline);
        if (w == Wake::Deadline) {
            result.outcome = HeadRead::Timeout;
            return result;
        }
        if (w != Wake::Ready) {
            return result;
        }
        // Never read past the bound: the buffer stays within maxBytes.
        const std::size_t room = std::min(sizeof scratch, maxBytes - buffer.size());
        const ssize_t n = link.receive(scratch, room);
        if (n > 0) {
            buffer.append(scratch, static_cast<std::size_t>(n));
        } else if (n == 0 || n == -1) {
            return result;
        }
    }
}

std::string errorAnswer(int status, std::string_view reason) {
    return "HTTP/1.0 " + std::to_string(status) + " " + std::string(reason) +
           "\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n" + std::string(reason) +
           "\r\n";
}

RequestRecord recordOf(const ParsedRequest& parsed) {
    RequestRecord record;
    record.requestLine = parsed.requestLine;
    record.status = parsed.status;
    record.reason = parsed.reason;
    record.stream = parsed.stream;
    record.camera = parsed.camera;
    record.error = parsed.error;
    record.fps = parsed.fps;
    return record;
}

RequestRecord refusal(std::string requestLine, int status, std::string reason) {
    RequestRecord record;
    record.requestLine = std::move(requestLine);
    record.status = status;
    record.reason = std::move(reason);
    return record;
}

// A graceful end: FIN, then whatever the client already sent is read so
// that close() does not turn into a reset.
void closeGracefully(const Link& link) {
    if (link.ssl != nullptr) {
        SSL_shutdown(link.ssl); // the close_notify, if the socket takes it now
    }
    ::shutdown(link.fd, SHUT_WR);
    std::uint8_t scratch[4096];
    while (::recv(link.fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
    }
}

// Where a connection's frames come from.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // The next frame; valid until the next call.
    virtual std::span<const std::uint8_t> next() = 0;
    // False when the stream has no frame at all (a file without full frames
    // asked for with stream=full).
    virtual bool empty() const { return false; }
};

class SceneSource final : public FrameSource {
public:
    SceneSource(const SceneConfig& config, const std::string& camera, StreamKind kind)
        : m_stream(config, camera, kind) {}
    std::span<const std::uint8_t> next() override {
        m_frame = m_stream.nextFrame();
        return m_frame;
    }

private:
    SceneStream m_stream;
    std::vector<std::uint8_t> m_frame;
};

class FileSource final : public FrameSource {
public:
    FileSource(std::shared_ptr<const StreamFile> file, StreamKind kind) : m_file(std::move(file)) {
        for (std::size_t i = 0; i < m_file->frames().size(); ++i) {
            if (kind == StreamKind::MxPEG || m_file->frames()[i].full) {
                m_order.push_back(i);
            }
        }
    }
    std::span<const std::uint8_t> next() override {
        const std::size_t index = m_order[m_next++ % m_order.size()];
        return m_file->frame(index);
    }
    bool empty() const override { return m_order.empty(); }

private:
    std::shared_ptr<const StreamFile> m_file; // shared, read-only
    std::vector<std::size_t> m_order;         // frame indices replayed, in order, looping
    std::size_t m_next = 0;
};

// Garbage that an MxPEG reader must refuse: FF 01 (a marker that is not
// allowed) first, then xorshift32 bytes, the same on every run.
std::vector<std::uint8_t> garbage(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    std::uint32_t state = 0x2545F491U;
    for (std::size_t i = 0; i < count; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[i] = static_cast<std::uint8_t>(state >> 24);
    }
    if (count > 0) {
        bytes[0] = 0xFF;
    }
    if (count > 1) {
        bytes[1] = 0x01;
    }
    return bytes;
}

bool isStreamingFault(Fault f) {
    return f == Fault::CloseMidFrame || f == Fault::StallAfterHead || f == Fault::Garbage ||
           f == Fault::Finite || f == Fault::Reset || f == Fault::Endless;
}

// Bytes that never form a frame: no FF, so no marker can begin.
std::vector<std::uint8_t> noFrameBytes(std::size_t count, std::uint32_t& state) {
    std::vector<std::uint8_t> bytes(count);
    for (std::uint8_t& b : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = static_cast<std::uint8_t>(state >> 24);
        if (b == 0xFF) {
            b = 0x00;
        }
    }
    return bytes;
}

void closeAll(std::vector<int>& fds) {
    for (const int fd : fds) {
        ::close(fd);
    }
    fds.clear();
}

// Connects to the listener itself until its accept queue is full, so that
// the kernel drops every later SYN: a connect then never completes, as to
// a camera that is unplugged behind a router. The first connection must
// complete; one still pending a moment later had its SYN dropped, which
// shows the queue is full. Returns our connections, to be kept open.
std::vector<int> fillAcceptQueue(int listenFd) {
    sockaddr_storage self{};
    socklen_t length = sizeof self;
    if (::getsockname(listenFd, reinterpret_cast<sockaddr*>(&self), &length) != 0) {
        throwErrno("getsockname");
    }
    std::vector<int> fillers;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int fd = ::socket(self.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            closeAll(fillers);
            throwErrno("socket");
        }
        bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&self), length) == 0;
        if (!connected && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int error = 0;
            socklen_t size = sizeof error;
            connected = ::poll(&p, 1, fillers.empty() ? 5000 : 100) == 1 &&
                        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
        }
        if (!connected) {
            ::close(fd);
            if (!fillers.empty()) {
                return fillers; // this SYN was dropped: the queue is full
            }
            break;
        }
        fillers.push_back(fd);
    }
    closeAll(fillers);
    throw std::runtime_error("camsim: cannot fill the accept queue of an unreachable camera");
}

} // namespace

struct Server::Connection {
    std::thread thread;
    std::atomic<bool> finished{false};
};

std::string_view faultName(Fault fault) {
    switch (fault) {
    case Fault::None:
        return "none";
    case Fault::Refuse:
        return "refuse";
    case Fault::CloseOnAccept:
        return "close";
    case Fault::CloseMidFrame:
        return "midframe";
    case Fault::StallOnAccept:
        return "stall";
    case Fault::StallAfterHead:
        return "stall-after-head";
    case Fault::Garbage:
        return "garbage";
    case Fault::Finite:
        return "finite";
    case Fault::Reset:
        return "reset";
    case Fault::Endless:
        return "endless";
    case Fault::EndlessHead:
        return "endless-head";
    case Fault::Trickle:
        return "trickle";
    case Fault::Unreachable:
        return "unreachable";
    case Fault::LoginLoop:
        return "login-loop";
    case Fault::StallHandshake:
        return "stall-handshake";
    }
    return "none";
}

std::optional<Fault> parseFault(std::string_view name) {
    for (const Fault f :
         {Fault::None, Fault::Refuse, Fault::CloseOnAccept, Fault::CloseMidFrame,
          Fault::StallOnAccept, Fault::StallAfterHead, Fault::Garbage, Fault::Finite, Fault::Reset,
          Fault::Endless, Fault::EndlessHead, Fault::Trickle, Fault::Unreachable, Fault::LoginLoop,
          Fault::StallHandshake}) {
        if (faultName(f) == name) {
            return f;
        }
    }
    return std::nullopt;
}

struct Server::TlsContext {
    SSL_CTX* context = nullptr;
    ~TlsContext() { SSL_CTX_free(context); }

    [[noreturn]] static void fail(const std::string& what) {
        const unsigned long code = ERR_peek_last_error();
        const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
        throw std::runtime_error("camsim: " + what +
                                 (reason != nullptr ? ": " + std::string(reason) : ""));
    }

    // The context of `config`; *fingerprint gets its certificate's.
    explicit TlsContext(const TlsConfig& config, std::string* fingerprint) {
        ERR_clear_error();
        context = SSL_CTX_new(TLS_server_method());
        if (context == nullptr || SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
            fail("no TLS");
        }
        if (!config.certificateFile.empty() || !config.keyFile.empty()) {
            if (config.certificateFile.empty() || config.keyFile.empty()) {
                throw std::invalid_argument("camsim: a TLS certificate file goes with a key file");
            }
            if (SSL_CTX_use_certificate_chain_file(context, config.certificateFile.c_str()) != 1) {
                fail("cannot read the certificate " + config.certificateFile);
            }
            // The key's file is named, never its contents.
            if (SSL_CTX_use_PrivateKey_file(context, config.keyFile.c_str(), SSL_FILETYPE_PEM) !=
                1) {
                fail("cannot read the key " + config.keyFile);
            }
        } else {
            const Certificate made = config.certificate.certificatePem.empty() ? makeCertificate({})
                                                                               : config.certificate;
            BIO* certificateBio = BIO_new_mem_buf(made.certificatePem.data(),
                                                  static_cast<int>(made.certificatePem.size()));
            X509* certificate = certificateBio != nullptr
                                    ? PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr)
                                    : nullptr;
            BIO_free(certificateBio);
            BIO* keyBio = BIO_new_mem_buf(made.keyPem.data(), static_cast<int>(made.keyPem.size()));
            EVP_PKEY* key = keyBio != nullptr
                                ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr)
                                : nullptr;
            BIO_free(keyBio);
            const bool used = certificate != nullptr && key != nullptr &&
                              SSL_CTX_use_certificate(context, certificate) == 1 &&
                              SSL_CTX_use_PrivateKey(context, key) == 1;
            X509_free(certificate);
            EVP_PKEY_free(key);
            if (!used) {
                fail("unusable TLS certificate or key");
            }
        }
        if (SSL_CTX_check_private_key(context) != 1) {
            fail("the TLS key does not belong to the certificate");
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        X509* certificate = SSL_CTX_get0_certificate(context);
        if (certificate == nullptr ||
            X509_digest(certificate, EVP_sha256(), digest, &length) != 1) {
            fail("no certificate digest");
        }
        static constexpr char kHex[] = "0123456789ABCDEF";
        fingerprint->clear();
        for (unsigned int i = 0; i < length; ++i) {
            if (i != 0) {
                *fingerprint += ':';
            }
            *fingerprint += kHex[digest[i] >> 4];
            *fingerprint += kHex[digest[i] & 0x0F];
        }
    }
};

namespace {

// The connection's socket under libssl, non-blocking as the plain one is.
// Not libssl's own socket BIO: that writes with write(), and a client gone
// would raise SIGPIPE in the whole process; send() with MSG_NOSIGNAL fails
// with EPIPE instead.
int bioWrite(BIO* bio, const char* bytes, int length) {
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::send(static_cast<int>(BIO_get_fd(bio, nullptr)), bytes,
                             static_cast<std::size_t>(length), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_write(bio);
    }
    return static_cast<int>(n);
}

int bioRead(BIO* bio, char* buffer, int capacity) {
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::recv(static_cast<int>(BIO_get_fd(bio, nullptr)), buffer,
                             static_cast<std::size_t>(capacity), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_read(bio);
    }
    return static_cast<int>(n);
}

long bioControl(BIO* bio, int command, long number, void* pointer) {
    switch (command) {
    case BIO_C_SET_FD:
        BIO_set_data(
            bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(*static_cast<int*>(pointer))));
        BIO_set_init(bio, 1);
        static_cast<void>(number);
        return 1;
    case BIO_C_GET_FD:
        return static_cast<long>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
    case BIO_CTRL_FLUSH:
        return 1;
    default:
        return 0;
    }
}

const BIO_METHOD* socketMethod() {
    static BIO_METHOD* const kMethod = [] {
        BIO_METHOD* m = BIO_meth_new(
            BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "camsim socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, bioWrite);
            BIO_meth_set_read(m, bioRead);
            BIO_meth_set_ctrl(m, bioControl);
        }
        return m;
    }();
    return kMethod;
}

// Owns a connection's TLS state.
struct SslOwner {
    SSL* ssl = nullptr;
    ~SslOwner() { SSL_free(ssl); }
};

// A client that sends a plain HTTP request to the TLS port: its first byte
// is a letter, never 0x16 (a TLS handshake record).
bool plainRequestWaits(const Link& link, Clock::time_point deadline) {
    if (link.wait(POLLIN, deadline) != Wake::Ready) {
        return false;
    }
    std::uint8_t first = 0;
    return ::recv(link.fd, &first, 1, MSG_PEEK) == 1 && first != 0x16;
}

// The server side of the handshake, within the request's deadline.
bool acceptTls(const Link& link, Clock::time_point deadline) {
    for (;;) {
        ERR_clear_error();
        const int r = SSL_accept(link.ssl);
        if (r == 1) {
            return true;
        }
        const int error = SSL_get_error(link.ssl, r);
        const short events = error == SSL_ERROR_WANT_READ    ? POLLIN
                             : error == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                             : 0;
        if (events == 0 || link.wait(events, deadline) != Wake::Ready) {
            return false;
        }
    }
}

} // namespace

Server::Server(const ServerConfig& config) : m_config(config) {
    if (m_config.maxClients < 1 || m_config.faultFrames < 0 || m_config.maxRequestBytes < 16) {
        throw std::invalid_argument(
            "camsim: maxClients, faultFrames or maxRequestBytes out of range");
    }
    // Deadlines are computed as now + these; a year keeps that far from overflow.
    constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24 * 365);
    m_config.maxLifetime = std::clamp(m_config.maxLifetime, std::chrono::milliseconds(0), kLongest);
    m_config.requestTimeout =
        std::clamp(m_config.requestTimeout, std::chrono::milliseconds(0), kLongest);
    if (m_config.status && (*m_config.status < 100 || *m_config.status > 999)) {
        throw std::invalid_argument("camsim: status out of range");
    }
    if (m_config.fault == Fault::LoginLoop) {
        AuthConfig auth = m_config.auth;
        if (auth.scheme == AuthScheme::None) {
            auth.scheme = AuthScheme::Digest;
        }
        m_auth = std::make_unique<Authenticator>(auth, true);
    } else if (m_config.auth.scheme != AuthScheme::None) {
        m_auth = std::make_unique<Authenticator>(m_config.auth);
    }
    if (m_config.tls.enabled) {
        m_tls = std::make_unique<TlsContext>(m_config.tls, &m_fingerprint);
    }
    if (m_config.inputFile.empty()) {
        SceneStream probe(m_config.scene, "", StreamKind::MxPEG); // throws for a bad scene
    } else {
        m_file = std::make_shared<const StreamFile>(m_config.inputFile);
    }

    // A bound socket that never listens answers a SYN with a reset: the
    // client's connect is refused, and the port stays reserved meanwhile.
    // Unreachable: a backlog of 0 lets one connection wait in the queue,
    // and ours takes that place.
    const bool unreachable = m_config.fault == Fault::Unreachable;
    net::Listener listener(
        m_config.address, m_config.port,
        {.backlog = unreachable ? 0 : 64, .listen = m_config.fault != Fault::Refuse});
    m_port = listener.port();
    if (unreachable) {
        m_fillers = fillAcceptQueue(listener.fd());
    }

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throwErrno("pipe");
    }
    m_wakeRead = pipeFds[0];
    m_wakeWrite = pipeFds[1];
    m_listenFd = listener.fd(); // set before the acceptor starts: it reads it
    try {
        m_acceptor = std::thread([this] { acceptLoop(); });
    } catch (...) {
        ::close(m_wakeRead);
        ::close(m_wakeWrite);
        closeAll(m_fillers);
        throw; // listener closes the socket
    }
    listener.release();
}

Server::~Server() {
    stop();
}

void Server::signalStop() {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping.exchange(true)) {
            return;
        }
        m_changed.notify_all();
    }
    // The byte is never read: the pipe stays readable, so every later poll
    // on it returns at once as well.
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wakeWrite, &byte, 1);
}

void Server::stop() {
    std::lock_guard stopLock(m_stopMutex);
    if (m_joined) {
        return;
    }
    signalStop();
    m_acceptor.join();
    for (auto& connection : m_connections) {
        connection->thread.join();
    }
    m_connections.clear();
    closeAll(m_fillers); // after the listener: nothing is ever accepted in between
    ::close(m_wakeRead);
    ::close(m_wakeWrite);
    m_joined = true;
}

bool Server::waitUntilStopping(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [this] { return m_stopping.load(); });
}

std::vector<RequestRecord> Server::requests() const {
    std::lock_guard lock(m_mutex);
    return m_log;
}

bool Server::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, timeout, [&] { return m_log.size() >= count || m_stopping.load(); });
    return m_log.size() >= count;
}

void Server::log(RequestRecord record) {
    std::lock_guard lock(m_mutex);
    m_log.push_back(std::move(record));
    m_changed.notify_all();
}

void Server::acceptLoop() {
    const auto deadline = Clock::now() + m_config.maxLifetime;
    while (!m_stopping.load()) {
        // Reap the threads of closed connections so that a long run keeps
        // at most maxClients threads (plus those ending) around.
        std::erase_if(m_connections, [](const std::unique_ptr<Connection>& c) {
            if (!c->finished.load()) {
                return false;
            }
            c->thread.join();
            return true;
        });
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakeRead, POLLIN, 0}};
        // Refuse, Unreachable: nothing to accept, only the wake pipe and the deadline.
        const bool accepts =
            m_config.fault != Fault::Refuse && m_config.fault != Fault::Unreachable;
        const nfds_t count = accepts ? 2 : 1;
        pollfd* watched = accepts ? fds : &fds[1];
        const int n = ::poll(watched, count, pollTimeout(deadline));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 || (fds[1].revents & POLLIN) != 0) {
            break;
        }
        if (Clock::now() >= deadline) {
            signalStop();
            break;
        }
        if (!accepts || (fds[0].revents & POLLIN) == 0) {
            continue;
        }
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            continue; // the client gave up already, or a transient shortage
        }
        m_accepted.fetch_add(1);
        const auto active =
            std::count_if(m_connections.begin(), m_connections.end(),
                          [](const std::unique_ptr<Connection>& c) { return !c->finished.load(); });
        if (active >= m_config.maxClients) {
            Fd busy(fd);
            const Link link{fd, m_wakeRead, m_stopping};
            log(refusal("", 503, "too many clients"));
            link.sendText(errorAnswer(503, net::reasonPhrase(503)));
            closeGracefully(link);
            continue;
        }
        try {
            auto connection = std::make_unique<Connection>();
            Connection* raw = connection.get();
            m_connections.reserve(m_connections.size() + 1); // no throw after the thread starts
            connection->thread = std::thread([this, fd, raw] {
                serve(fd);
                raw->finished.store(true);
            });
            m_connections.push_back(std::move(connection));
        } catch (const std::exception&) {
            ::close(fd); // no thread for it: the client sees the connection closed
        }
    }
    if (Clock::now() >= deadline) {
        signalStop();
    }
    // From here on connects are refused, also when the lifetime ended and
    // nobody has called stop() yet.
    ::close(m_listenFd);
}

void Server::serve(int socketFd) {
    Fd owner(socketFd);
    Link link{socketFd, m_wakeRead, m_stopping};
    const int one = 1;
    ::setsockopt(socketFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const auto requestDeadline = Clock::now() + m_config.requestTimeout;

    if (m_config.fault == Fault::CloseOnAccept) {
        // FIN first, so the client sees the end before anything else; the
        // request is still read (and logged) so that close() sends no reset.
        ::shutdown(socketFd, SHUT_WR);
        const HeadRead read = readHead(link, m_config.maxRequestBytes, requestDeadline);
        if (read.outcome == HeadRead::Complete) {
            RequestRecord record = recordOf(parseRequest(read.head));
            record.status = 0;
            record.reason = "closed on accept";
            log(std::move(record));
        }
        link.discardUntil(requestDeadline);
        return;
    }

    if (m_config.fault == Fault::StallHandshake) {
        // Not even the client's hello is read: the connection is held until
        // the server stops (or the client resets it).
        link.wait(0, Clock::time_point::max());
        return;
    }
    SslOwner tls;
    if (m_tls) {
        if (plainRequestWaits(link, requestDeadline)) {
            const HeadRead plain = readHead(link, m_config.maxRequestBytes, requestDeadline);
            log(refusal(std::string(net::firstLine(plain.head)), 400,
                        "plain HTTP request to the TLS port"));
            link.sendText("HTTP/1.0 400 Plain HTTP Request Sent To The TLS Port\r\n"
                          "Content-Type: text/plain\r\nConnection: close\r\n\r\n"
                          "This port speaks TLS (https).\r\n");
            closeGracefully(link);
            return;
        }
        tls.ssl = SSL_new(m_tls->context);
        BIO* bio = socketMethod() != nullptr ? BIO_new(socketMethod()) : nullptr;
        if (tls.ssl == nullptr || bio == nullptr) {
            BIO_free(bio);
            return;
        }
        BIO_set_fd(bio, socketFd, BIO_NOCLOSE);
        SSL_set_bio(tls.ssl, bio, bio);
        link.ssl = tls.ssl;
        if (!acceptTls(link, requestDeadline)) {
            link.ssl = nullptr; // no close_notify on a connection that never had TLS
            return;
        }
        m_handshakes.fetch_add(1);
    }

    const HeadRead read = readHead(link, m_config.maxRequestBytes, requestDeadline);
    if (read.outcome != HeadRead::Complete) {
        if (read.outcome == HeadRead::Gone) {
            return;
        }
        const int status = read.outcome == HeadRead::TooLarge ? 400 : 408;
        log(refusal(std::string(net::firstLine(read.head)), status,
                    status == 400 ? "request too large" : "request timed out"));
        link.sendText(errorAnswer(status, net::reasonPhrase(status)));
        closeGracefully(link);
        return;
    }
    ParsedRequest parsed = parseRequest(read.head);
    RequestRecord record = recordOf(parsed);
    if (parsed.status != 200) {
        log(std::move(record));
        link.sendText(errorAnswer(parsed.status, net::reasonPhrase(parsed.status)));
        closeGracefully(link);
        return;
    }
    if (m_auth) {
        const AuthCheck check = m_auth->check(read.head);
        record.auth = check.scheme;
        record.nc = check.nc;
        record.stale = check.stale;
        if (!check.accepted) {
            record.status = 401;
            record.reason = check.stale ? "stale nonce" : "no valid login";
            log(std::move(record));
            link.sendText("HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: " + check.challenge +
                          "\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
                          "Unauthorized\r\n");
            closeGracefully(link);
            return;
        }
    }
    if (m_config.status && *m_config.status != 200) {
        const int status = *m_config.status;
        record.status = status;
        record.reason = "answered as configured";
        log(std::move(record));
        std::string answer = "HTTP/1.0 " + std::to_string(status) + " " +
                             std::string(net::reasonPhrase(status)) + "\r\n";
        if (status >= 300 && status < 400) {
            answer += "Location: /\r\n";
        }
        answer += "Content-Type: text/html\r\nConnection: close\r\n\r\n<html>camsim</html>\r\n";
        link.sendText(answer);
        closeGracefully(link);
        return;
    }
    log(std::move(record));

    if (m_config.fault == Fault::EndlessHead) {
        if (!link.sendText("HTTP/1.0 200 OK\r\n")) {
            return;
        }
        for (auto next = Clock::now();; next += std::chrono::milliseconds(100)) {
            if (!link.discardUntil(next) || !link.sendText("X-Camsim: waiting\r\n")) {
                return;
            }
        }
    }

    if (m_config.fault == Fault::StallOnAccept) {
        link.discardUntil(Clock::time_point::max());
        return;
    }

    const StreamKind kind = parsed.stream == "full" ? StreamKind::Full : StreamKind::MxPEG;
    std::unique_ptr<FrameSource> source;
    if (m_file) {
        source = std::make_unique<FileSource>(m_file, kind);
    } else {
        source = std::make_unique<SceneSource>(m_config.scene, parsed.camera, kind);
    }
    if (m_config.fault == Fault::Trickle) {
        // One byte at a time, head included, until the client or the server goes.
        std::string head = "HTTP/1.0 200 OK\r\nContent-Type: image/x-mxpeg\r\n\r\n";
        std::vector<std::uint8_t> pending(head.begin(), head.end());
        auto next = Clock::now();
        for (std::size_t at = 0;; ++at) {
            if (at == pending.size()) {
                if (source->empty()) {
                    closeGracefully(link);
                    return;
                }
                const std::span<const std::uint8_t> frame = source->next();
                pending.assign(frame.begin(), frame.end());
                at = 0;
            }
            if (!link.discardUntil(next) || !link.sendAll({&pending[at], 1})) {
                return;
            }
            next += m_config.trickleInterval;
        }
    }
    if (!link.sendText("HTTP/1.0 200 OK\r\nContent-Type: image/x-mxpeg\r\n\r\n")) {
        return;
    }
    if (source->empty()) {
        closeGracefully(link);
        return;
    }

    const int fps = m_config.fps.value_or(parsed.fps.value_or(0));
    const bool paced = fps > 0 && fps <= kMaxPacedFps;
    const auto interval =
        paced
            ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps))
            : Clock::duration::zero();
    const bool limited = isStreamingFault(m_config.fault);
    const auto start = Clock::now();
    for (long long index = 0; !limited || index < m_config.faultFrames; ++index) {
        if (m_stopping.load()) {
            return; // a client that keeps up never blocks, so look here too
        }
        if (paced && index > 0) {
            // Frame i leaves no earlier than start + i / fps; meanwhile the
            // client's bytes are dropped and its close ends the connection.
            if (!link.discardUntil(start + interval * index)) {
                return;
            }
        }
        if (!link.sendAll(source->next())) {
            return;
        }
        m_framesSent.fetch_add(1);
    }

    switch (m_config.fault) {
    case Fault::CloseMidFrame: {
        const std::span<const std::uint8_t> frame = source->next();
        link.sendAll(frame.first(frame.size() / 2));
        closeGracefully(link);
        break;
    }
    case Fault::StallAfterHead:
        link.discardUntil(Clock::time_point::max());
        break;
    case Fault::Garbage:
        link.sendAll(garbage(m_config.garbageBytes));
        closeGracefully(link);
        break;
    case Fault::Endless: {
        std::uint32_t state = 0x9E3779B9U;
        while (!m_stopping.load() && link.sendAll(noFrameBytes(16384, state))) {
        }
        break;
    }
    case Fault::Reset: {
        // Linger on with a zero timeout: close() drops the connection with a
        // reset instead of a FIN.
        const linger abortive{1, 0};
        ::setsockopt(socketFd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        break;
    }
    default:
        closeGracefully(link);
        break;
    }
}

} // namespace camsim
