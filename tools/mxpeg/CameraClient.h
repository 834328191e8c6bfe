#pragma once

// The camera client of mxpeg record: a connection to one camera that asks
// for its stream as the plug-in does (login, TLS), answers its head and hands
// out the stream bytes. Every wait is polled in short steps and ended by a
// stop predicate, so that Ctrl-C, --seconds or an owner stopping a camera
// ends a connect, a handshake or a read.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <HttpClient.h>
#include <TlsClient.h>

#include "Cli.h"

namespace mxpegcli {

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

// The socket under TLS, polled in short steps as the plain reads are, so
// that Ctrl-C and --seconds end a handshake or a read; each receive waits at
// most `timeout` (the connect's bound during the handshake, 30 s after it).
class PolledTransport final : public vdm::tls::Transport {
public:
    explicit PolledTransport(int socket) : m_socket(socket) {}
    long send(const unsigned char* bytes, std::size_t length) override;
    long receive(unsigned char* buffer, std::size_t capacity) override;
    bool stopped() const { return m_stopped; }
    const std::string& error() const { return m_error; }

    std::function<bool()> stop;
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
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
    // `stop` is asked at every wait: the connect, the handshake, the head.
    CameraConnection(Camera& camera, const std::function<bool()>& stop);
    ~CameraConnection() { closeSocket(); }
    // Stopped before the camera answered the connection.
    bool stoppedConnecting() const { return m_connecting; }
    CameraConnection(const CameraConnection&) = delete;
    CameraConnection& operator=(const CameraConnection&) = delete;

    // Stream bytes into `buffer`; 0 at the end of the stream, -1 when
    // `stop` says so while waiting.
    long read(std::uint8_t* buffer, std::size_t capacity, const std::function<bool()>& stop);

private:
    // Connects to the camera's first address that answers, each within
    // kConnectTimeout. The wait is polled in short steps, as the reads are,
    // so that Ctrl-C and --seconds end it: false when `stop` said so. A camera
    // that never answers (unplugged behind a router, a firewall that drops)
    // is a camera failure like any other.
    bool connect(const Camera& camera, const std::function<bool()>& stop);
    // The handshake, bounded as the connect is and ended by `stop` (false);
    // a refused certificate ends the recording, as a refused login does.
    bool startTls(const Camera& camera, const std::function<bool()>& stop);
    void sendAll(std::string_view bytes);
    void closeSocket();
    // Reads the camera's first bytes. A status line is read with its head
    // (at most vdm::http::kMaxHeadBytes); what follows a 200 head, or
    // everything when there is no head, is the stream, kept for read().
    // Another status: its answer. A stop or the camera closing early:
    // nullopt with m_ended set (what came before the close is the stream's).
    std::optional<vdm::http::Answer> readHead(const std::function<bool()>& stop);
    long readSome(std::uint8_t* buffer, std::size_t capacity, const std::function<bool()>& stop);

    std::string m_name;
    int m_socket = -1;
    std::unique_ptr<PolledTransport> m_transport; // with TLS; goes after the session
    std::unique_ptr<vdm::tls::Session> m_session;
    int m_ended = 0; // 1: the camera closed before the stream began; -1: a stop
    bool m_connecting = false;
    std::string m_body;
};

} // namespace mxpegcli
