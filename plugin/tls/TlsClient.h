#pragma once

// TLS to a camera, over a connection the caller owns: its bytes go through
// a Transport, so that the plug-in's host sockets (whose shutdown wakes a
// blocked receive) and mxpeg record's own sockets (polled for Ctrl-C) keep
// their own ways of waiting and of being interrupted.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vdm::tls {

// How the camera's certificate is checked.
struct Verify {
    enum class Mode {
        System,      // the system's CA store, and the certificate's names against the host
        File,        // the CA certificates of `file` (PEM), and the names against the host
        Fingerprint, // exactly the certificate whose SHA-256 is `fingerprint` (names and
                     // dates not checked: cameras ship self-signed certificates)
        Off,         // nothing checked; the caller warns each connection
    };
    Mode mode = Mode::System;
    std::string file;
    std::array<unsigned char, 32> fingerprint{};
};

// "system", "off", "sha256:AB:CD:..." (64 hex digits, colons optional, any
// case) or, for anything else, the name of a CA file. nullopt with *error
// for an empty text or a malformed fingerprint.
std::optional<Verify> parseVerify(std::string_view text, std::string* error);

// "AB:CD:...", as TlsVerify takes it after "sha256:".
std::string fingerprintText(const std::array<unsigned char, 32>& digest);

// The connection under the TLS layer. Both calls block as the caller's
// connection does; a failure keeps its own reason on the caller's side.
class Transport {
public:
    virtual ~Transport() = default;
    // Bytes sent (> 0), or <= 0 for a failure.
    virtual long send(const unsigned char* bytes, std::size_t length) = 0;
    // Bytes received (> 0), 0 when the peer closed, < 0 for a failure.
    virtual long receive(unsigned char* buffer, std::size_t capacity) = 0;
};

// One TLS client connection (TLS 1.2 or later) over a transport.
class Session {
public:
    // `host` is the camera's address as configured: a name is sent as SNI
    // and checked against the certificate (System, File); an IP address
    // (IPv6 with or without brackets) is checked as an address, without SNI.
    Session(Transport& transport, const Verify& verify, std::string_view host);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    enum class Result {
        Ok,
        TransportFailed, // the transport failed (or was woken by a stop): its reason counts
        Failed,          // TLS or the certificate check failed: error() says why in words
    };
    // The handshake and the certificate check; nothing is sent after it
    // unless Ok.
    Result handshake();
    // Like Transport::receive; < 0 with transportFailed() or error().
    long read(unsigned char* buffer, std::size_t capacity);
    // Sends all of `bytes`; false with transportFailed() or error().
    bool writeAll(const unsigned char* bytes, std::size_t length);

    bool transportFailed() const { return m_transportFailed; }
    // The handshake worked but the certificate was refused (another
    // connection gets the same certificate and the same refusal).
    bool certificateRefused() const { return m_certificateRefused; }
    const std::string& error() const { return m_error; }
    // The SHA-256 of the certificate the camera sent (after a handshake).
    std::optional<std::array<unsigned char, 32>> peerFingerprint() const;

    struct Bio;

private:
    bool check();
    void failFromQueue(int sslResult, const char* what);

    Transport& m_transport;
    Verify m_verify;
    std::string m_host;
    struct State;
    std::unique_ptr<State> m_state;
    bool m_transportFailed = false;
    bool m_certificateRefused = false;
    std::string m_error;
};

} // namespace vdm::tls
