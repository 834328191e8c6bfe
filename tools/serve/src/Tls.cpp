#include "mxpegserve/Tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <csignal>
#include <stdexcept>
#include <utility>

namespace mxpegserve {
namespace {

// OpenSSL's reason for the last failure, its queue emptied.
std::string sslReason() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return "unknown error";
    }
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? reason : "error " + std::to_string(code);
}

SSL_CTX* makeContext(const std::string& certFile, const std::string& keyFile) {
    ERR_clear_error();
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) {
        throw std::runtime_error("TLS: " + sslReason());
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // Writes of the same bytes may come back with another address (the
    // queue's segment), and a part may be taken in pieces.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                  SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    if (SSL_CTX_use_certificate_chain_file(context, certFile.c_str()) != 1) {
        const std::string why = sslReason();
        SSL_CTX_free(context);
        throw std::runtime_error("--tls-cert " + certFile + ": " + why);
    }
    if (SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        const std::string why = sslReason();
        SSL_CTX_free(context);
        throw std::runtime_error(
            "--tls-key " + keyFile + ": " +
            (why == "key values mismatch" ? "not the key of the certificate " + certFile : why));
    }
    if (SSL_CTX_check_private_key(context) != 1) {
        ERR_clear_error();
        SSL_CTX_free(context);
        throw std::runtime_error("--tls-key " + keyFile + ": not the key of the certificate " +
                                 certFile);
    }
    return context;
}

} // namespace

TlsCredentials::TlsCredentials(std::string certFile, std::string keyFile)
    : m_certFile(std::move(certFile)), m_keyFile(std::move(keyFile)) {
    m_context = makeContext(m_certFile, m_keyFile);
    // OpenSSL writes to the socket with write(): a peer gone would raise
    // SIGPIPE, which ends a process that has not set it aside.
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        ::signal(SIGPIPE, SIG_IGN);
    }
}

TlsCredentials::~TlsCredentials() {
    SSL_CTX_free(m_context);
}

void TlsCredentials::reload() {
    SSL_CTX* fresh = makeContext(m_certFile, m_keyFile);
    std::lock_guard lock(m_mutex);
    std::swap(fresh, m_context);
    SSL_CTX_free(fresh);
}

SSL_CTX* TlsCredentials::acquire() const {
    std::lock_guard lock(m_mutex);
    SSL_CTX_up_ref(m_context);
    return m_context;
}

} // namespace mxpegserve
