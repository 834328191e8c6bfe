/*
 * Runs a TLS client over a byte transport that the caller supplies, and decides whether the peer's
 * certificate is acceptable. parseVerify() turns the configured text into a mode, and a Session is
 * built with that mode and the host. handshake() comes first: it wires a custom OpenSSL BIO to the
 * transport, connects, then lets check() judge the certificate; read() and writeAll() use the SSL
 * object it leaves behind. Bytes pass from OpenSSL through the BIO's callbacks to the transport,
 * and the BIO notes failure, end of stream and the first bytes. failFromQueue() turns those notes
 * and OpenSSL's error queue into either a transport failure or a worded error.
 */
#include "TlsClient.h"

#include <algorithm>
#include <arpa/inet.h>
#include <climits>
#include <cstring>
#include <ctime>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vdm::tls {

namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit; parseVerify() relies on the negative
// value to reject it.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// "2026-12-25 03:00:00 UTC", or "" when the time does not convert.
std::string timeText(const ASN1_TIME* time) {
    std::tm tm{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) {
        return {};
    }
    // A four-digit year gives 23 characters and the terminator, so 32 bytes leave room.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

// The reason of OpenSSL's most recent error in this thread, in its words.
std::string queuedReason() {
    // Peeking leaves the queue as it is. The code here is only as fresh as the queue, which is why
    // handshake(), read() and writeAll() clear it before they call OpenSSL.
    const unsigned long code = ERR_peek_last_error();
    if (code == 0) {
        return {};
    }
    const char* reason = ERR_reason_error_string(code);
    // OpenSSL has no text for some codes and returns null for them; the bare reason number then
    // stands in.
    return reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(code));
}

} // namespace

// Tests the exact words first, then the prefix, and takes what is left as a file name. A CA file
// that is itself called "off" can still be given as "./off". *error is written only when nullopt
// is returned, and must point to a string.
std::optional<Verify> parseVerify(std::string_view text, std::string* error) {
    Verify verify;
    if (text.empty()) {
        *error = "TlsVerify is empty: system, a CA file, sha256:FINGERPRINT or off";
        return std::nullopt;
    }
    if (text == "system") {
        return verify;
    }
    if (text == "off") {
        verify.mode = Verify::Mode::Off;
        return verify;
    }
    constexpr std::string_view kPrefix = "sha256:";
    // Setting bit 0x20 lowers an ASCII letter and leaves digits and the colon unchanged, so
    // "SHA256:" matches as well.
    if (text.size() >= kPrefix.size() &&
        std::equal(kPrefix.begin(), kPrefix.end(), text.begin(),
                   [](char a, char b) { return a == (b | 0x20); })) {
        verify.mode = Verify::Mode::Fingerprint;
        // Counts hex digits, two to a byte. 65 marks a bad character or one digit too many, so the
        // single test for 64 after the loop catches short, long and malformed input alike.
        std::size_t digits = 0;
        for (const char c : text.substr(kPrefix.size())) {
            if (c == ':') {
                continue;
            }
            const int v = hexValue(c);
            // Stopping at 64 also keeps digits / 2 within the 32 bytes of the array.
            if (v < 0 || digits == 64) {
                digits = 65;
                break;
            }
            // The high digit comes first: for "AB" the byte goes from 0 to 0x0A, then to 0x0A << 4
            // | 0x0B = 0xAB.
            verify.fingerprint[digits / 2] =
                static_cast<unsigned char>(verify.fingerprint[digits / 2] << 4 | v);
            ++digits;
        }
        if (digits != 64) {
            *error = "TlsVerify = sha256: wants the certificate's SHA-256 fingerprint, 64 hex "
                     "digits (colons between the pairs allowed)";
            return std::nullopt;
        }
        return verify;
    }
    verify.mode = Verify::Mode::File;
    verify.file = std::string(text);
    return verify;
}

std::string fingerprintText(const std::array<unsigned char, 32>& digest) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    // 32 bytes become 64 digits and 31 colons, 95 characters, a form parseVerify() reads back.
    for (const unsigned char b : digest) {
        if (!text.empty()) {
            text += ':';
        }
        text += kHex[b >> 4];
        text += kHex[b & 0x0F];
    }
    return text;
}

// What the BIO knows of the transport: whether it failed (its reason is
// the caller's) or ended, and the first bytes that came, which tell a
// plain-HTTP answer from a TLS one.
struct Session::Bio {
    Transport* transport = nullptr;
    bool failed = false;
    bool ended = false;
    std::size_t received = 0;
    char first[5] = {};

    // Called by OpenSSL to send encrypted records. With the retry flags cleared, -1 counts as a
    // final failure and not as a request to call again. The failed flag is what later tells
    // failFromQueue() that the transport was at fault.
    static int write(BIO* bio, const char* bytes, int length) {
        auto* self = static_cast<Bio*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        if (length <= 0) {
            return 0;
        }
        const long n = self->transport->send(reinterpret_cast<const unsigned char*>(bytes),
                                             static_cast<std::size_t>(length));
        if (n <= 0) {
            self->failed = true;
            return -1;
        }
        // May be less than length; OpenSSL then calls again with the rest.
        return static_cast<int>(std::min<long>(n, length));
    }
    // Called by OpenSSL for incoming records. An end of stream is kept apart from a failure: it
    // sets ended, which control() reports as EOF, and returns 0.
    static int read(BIO* bio, char* buffer, int capacity) {
        auto* self = static_cast<Bio*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        if (capacity <= 0) {
            return 0;
        }
        const long n = self->transport->receive(reinterpret_cast<unsigned char*>(buffer),
                                                static_cast<std::size_t>(capacity));
        if (n < 0) {
            self->failed = true;
            return -1;
        }
        if (n == 0) {
            self->ended = true;
            return 0;
        }
        // Collects the first five bytes of the connection even when they arrive in pieces: after
        // receives of 2 and 3 bytes, received is 5 and later data is no longer copied. So received
        // stops at 5 and is no byte total.
        for (long i = 0; i < n && self->received < sizeof self->first; ++i) {
            self->first[self->received++] = buffer[i];
        }
        return static_cast<int>(std::min<long>(n, capacity));
    }
    static long control(BIO* bio, int command, long, void*) {
        auto* self = static_cast<Bio*>(BIO_get_data(bio));
        switch (command) {
        // Nothing is buffered here, but the handshake flushes its BIO and takes a result of 0 or
        // less as a failure.
        case BIO_CTRL_FLUSH:
            return 1;
        // OpenSSL asks this after a read of 0 to tell a closed stream from an error;
        // SSL_OP_IGNORE_UNEXPECTED_EOF takes effect through this answer.
        case BIO_CTRL_EOF:
            return self != nullptr && self->ended ? 1 : 0;
        default:
            return 0;
        }
    }
    static int create(BIO* bio) {
        // OpenSSL refuses reads and writes on a BIO whose init flag is unset. The data pointer is
        // still null here; handshake() sets it.
        BIO_set_init(bio, 1);
        return 1;
    }
    // Made once and freed by the static's destructor: the plug-in that holds
    // this code may be unloaded while the process goes on, and the method
    // would then be lost memory.
    static const BIO_METHOD* method() {
        struct Method {
            BIO_METHOD* m =
                BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "camera transport");
            Method() {
                if (m != nullptr) {
                    BIO_meth_set_write(m, &Bio::write);
                    BIO_meth_set_read(m, &Bio::read);
                    BIO_meth_set_ctrl(m, &Bio::control);
                    BIO_meth_set_create(m, &Bio::create);
                }
            }
            ~Method() { BIO_meth_free(m); }
            Method(const Method&) = delete;
            Method& operator=(const Method&) = delete;
        };
        // A local static is initialised once even when several sessions start in different
        // threads. m is null if OpenSSL could not create the method, which handshake() checks.
        static const Method kMethod;
        return kMethod.m;
    }
};

struct Session::State {
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    Bio bio;
    // Runs before the bio member is destroyed, so the BIO's data pointer stays valid while OpenSSL
    // frees it. Both calls accept null, so a handshake that stopped halfway is cleaned up here
    // too.
    ~State() {
        SSL_free(ssl); // and the BIO it owns
        SSL_CTX_free(context);
    }
};

// Keeps a reference to the transport, which must outlive the session, but its own copies of verify
// and host.
Session::Session(Transport& transport, const Verify& verify, std::string_view host)
    : m_transport(transport), m_verify(verify), m_host(host), m_state(std::make_unique<State>()) {
    // Turns "[::1]" into "::1", since inet_pton() does not accept brackets.
    if (m_host.size() > 2 && m_host.front() == '[' && m_host.back() == ']') {
        m_host = m_host.substr(1, m_host.size() - 2);
    }
    m_state->bio.transport = &m_transport;
}

// Defined here because unique_ptr needs the complete State to destroy it, and the header only
// declares it.
Session::~Session() = default;

// Sorts a failed SSL call by its most telling cause: the transport, a plain HTTP answer, OpenSSL's
// own reason, a closed connection, then the bare error number. It must directly follow the failed
// call, because SSL_get_error() depends on the queue that call left.
void Session::failFromQueue(int sslResult, const char* what) {
    const int error = SSL_get_error(m_state->ssl, sslResult);
    // m_error stays untouched here: the transport's owner holds the reason.
    if (m_state->bio.failed) {
        m_transportFailed = true;
        return;
    }
    const Bio& bio = m_state->bio;
    // Tested before the queue, where OpenSSL would only report a malformed record for such an
    // answer.
    if (bio.received >= 5 && std::memcmp(bio.first, "HTTP/", 5) == 0) {
        m_error = "the camera answered in plain HTTP, not TLS: switch TLS off for it or give "
                  "its TLS port";
        return;
    }
    std::string reason = queuedReason();
    if (reason.empty() &&
        (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN || bio.ended)) {
        reason = bio.received == 0 ? "the camera closed the connection without a TLS answer"
                                   : "the camera closed the connection";
    }
    if (reason.empty()) {
        reason = "error " + std::to_string(error);
    }
    m_error = std::string(what) + ": " + reason;
}

// Meant for one call per session, since context and ssl are assigned without releasing earlier
// ones. Early returns leave what was already built to ~State().
Session::Result Session::handshake() {
    ERR_clear_error();
    State& s = *m_state;
    const BIO_METHOD* method = Bio::method();
    if (method == nullptr || (s.context = SSL_CTX_new(TLS_client_method())) == nullptr ||
        SSL_CTX_set_min_proto_version(s.context, TLS1_2_VERSION) != 1) {
        m_error = "TLS is not available: " + queuedReason();
        return Result::Failed;
    }
    // A camera that closes the TCP connection without a TLS close ends its
    // stream, as it does over plain HTTP.
    SSL_CTX_set_options(s.context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // The chain is checked during the handshake but judged after it (see
    // check()), so that a refusal can name the certificate's fingerprint.
    SSL_CTX_set_verify(s.context, SSL_VERIFY_NONE, nullptr);
    if (m_verify.mode == Verify::Mode::System && SSL_CTX_set_default_verify_paths(s.context) != 1) {
        m_error = "cannot read the system's CA store: " + queuedReason();
        return Result::Failed;
    }
    if (m_verify.mode == Verify::Mode::File &&
        SSL_CTX_load_verify_locations(s.context, m_verify.file.c_str(), nullptr) != 1) {
        const std::string reason = queuedReason();
        m_error = "cannot read the CA file " + m_verify.file +
                  (reason.empty() ? std::string() : ": " + reason);
        return Result::Failed;
    }
    if ((s.ssl = SSL_new(s.context)) == nullptr) {
        m_error = "TLS is not available: " + queuedReason();
        return Result::Failed;
    }
    BIO* bio = BIO_new(method);
    if (bio == nullptr) {
        m_error = "TLS is not available: " + queuedReason();
        return Result::Failed;
    }
    // Must precede SSL_connect(), as the callbacks reach the transport through this pointer.
    BIO_set_data(bio, &s.bio);
    // One BIO serves both directions, and from here it belongs to the SSL object.
    SSL_set_bio(s.ssl, bio, bio);

    unsigned char address[16];
    // Only the return values matter; the 16 bytes merely give inet_pton() room for the larger IPv6
    // form.
    const bool isAddress = inet_pton(AF_INET, m_host.c_str(), address) == 1 ||
                           inet_pton(AF_INET6, m_host.c_str(), address) == 1;
    // Off and Fingerprint modes still send SNI, but set no expected name.
    const bool checksNames =
        m_verify.mode == Verify::Mode::System || m_verify.mode == Verify::Mode::File;
    // SNI carries host names only (RFC 6066); an address is checked as one.
    if (!isAddress && !m_host.empty()) {
        SSL_set_tlsext_host_name(s.ssl, m_host.c_str());
        if (checksNames) {
            // "*.example.com" can still match, but "cam*.example.com" cannot.
            SSL_set_hostflags(s.ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            // A mismatch does not stop the handshake; it shows up as the verify result that
            // check() reads.
            SSL_set1_host(s.ssl, m_host.c_str());
        }
    } else if (isAddress && checksNames) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s.ssl), m_host.c_str());
    }
    const int r = SSL_connect(s.ssl);
    if (r != 1) {
        failFromQueue(r, "TLS handshake failed");
        return m_transportFailed ? Result::TransportFailed : Result::Failed;
    }
    // With SSL_VERIFY_NONE a completed handshake says nothing about trust, so Ok rests on this
    // call.
    if (!check()) {
        m_certificateRefused = true;
        return Result::Failed;
    }
    return Result::Ok;
}

std::optional<std::array<unsigned char, 32>> Session::peerFingerprint() const {
    // The certificate is borrowed from the SSL object and must not be freed here. Before a
    // handshake ssl is null, and the result is nullopt.
    const X509* certificate =
        m_state->ssl != nullptr ? SSL_get0_peer_certificate(m_state->ssl) : nullptr;
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    if (certificate == nullptr ||
        X509_digest(certificate, EVP_sha256(), digest.data(), &length) != 1 ||
        length != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

// Needs a completed handshake. Off and Fingerprint are settled without the chain's result; System
// and File go on to it. On false, m_error holds the reason.
bool Session::check() {
    const X509* certificate = SSL_get0_peer_certificate(m_state->ssl);
    const std::optional<std::array<unsigned char, 32>> digest = peerFingerprint();
    // Applies in Off mode too. It also guards the chain check below, because OpenSSL reports
    // X509_V_OK when the peer presented no certificate.
    if (certificate == nullptr || !digest) {
        m_error = "the camera sent no certificate";
        return false;
    }
    const std::string pin = "sha256:" + fingerprintText(*digest);
    switch (m_verify.mode) {
    case Verify::Mode::Off:
        return true;
    case Verify::Mode::Fingerprint:
        if (CRYPTO_memcmp(digest->data(), m_verify.fingerprint.data(), digest->size()) == 0) {
            return true;
        }
        m_error = "certificate not trusted: its fingerprint is " + pin +
                  ", not the one TlsVerify pins (sha256:" + fingerprintText(m_verify.fingerprint) +
                  ")";
        return false;
    case Verify::Mode::System:
    case Verify::Mode::File:
        break;
    }
    const long result = SSL_get_verify_result(m_state->ssl);
    if (result == X509_V_OK) {
        return true;
    }
    std::string reason;
    // The result is a single code, so one reason is named even if the certificate has several
    // problems.
    switch (result) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        reason = "self-signed";
        break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        reason = "expired on " + timeText(X509_get0_notAfter(certificate));
        break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        reason = "not valid before " + timeText(X509_get0_notBefore(certificate));
        break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
        reason = "issued for other names than " + m_host;
        break;
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        reason = "issued for other addresses than " + m_host;
        break;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        reason = m_verify.mode == Verify::Mode::File
                     ? "issued by an authority not in " + m_verify.file
                     : std::string("issued by an authority not in the system's CA store");
        break;
    default:
        reason = X509_verify_cert_error_string(result);
        break;
    }
    // The pin can be copied into the setting as it stands, since it carries the "sha256:" prefix
    // that parseVerify() looks for.
    m_error = "certificate not trusted: " + reason + "; pin it with TlsVerify = " + pin;
    return false;
}

// Needs a successful handshake. Returns what one SSL_read() delivers, which may be less than
// capacity. The queue is cleared first because SSL_get_error() would take a stale entry for this
// call's failure.
long Session::read(unsigned char* buffer, std::size_t capacity) {
    ERR_clear_error();
    const int n =
        SSL_read(m_state->ssl, buffer, static_cast<int>(std::min<std::size_t>(capacity, INT_MAX)));
    if (n > 0) {
        return n;
    }
    const int error = SSL_get_error(m_state->ssl, n);
    // Covers a proper TLS close and, through SSL_OP_IGNORE_UNEXPECTED_EOF, a bare TCP close.
    if (error == SSL_ERROR_ZERO_RETURN) {
        return 0;
    }
    failFromQueue(n, "TLS");
    return -1;
}

// SSL_write() takes an int, so larger buffers go in slices: 3221225472 bytes are sent as
// 2147483647 and then 1073741825. A length of 0 returns true without calling OpenSSL. After false,
// part of the data may already have been sent.
bool Session::writeAll(const unsigned char* bytes, std::size_t length) {
    std::size_t offset = 0;
    while (offset < length) {
        ERR_clear_error();
        const int n = SSL_write(m_state->ssl, bytes + offset,
                                static_cast<int>(std::min<std::size_t>(length - offset, INT_MAX)));
        if (n <= 0) {
            failFromQueue(n, "TLS");
            return false;
        }
        offset += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace vdm::tls
