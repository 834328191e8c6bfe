#pragma once

// The certificate and private key of `mxpeg serve --tls-cert --tls-key`:
// an OpenSSL server context (TLS 1.2 or later) that can be read again while
// the server runs, so that a renewed certificate is taken without a restart.
// A connection keeps the context it began with; new ones get the newest.

#include <memory>
#include <mutex>
#include <string>

using SSL_CTX = struct ssl_ctx_st;

namespace mxpegserve {

class TlsCredentials {
public:
    // Reads both files; std::runtime_error naming the file and OpenSSL's
    // reason (never the key's bytes) when one does not read or the key is
    // not the certificate's.
    TlsCredentials(std::string certFile, std::string keyFile);
    ~TlsCredentials();
    TlsCredentials(const TlsCredentials&) = delete;
    TlsCredentials& operator=(const TlsCredentials&) = delete;

    // Reads the files again; on failure the context before stays and the
    // error says why (std::runtime_error as above).
    void reload();

    // The newest context, with a reference the caller frees (SSL_CTX_free).
    SSL_CTX* acquire() const;

    const std::string& certFile() const { return m_certFile; }

private:
    std::string m_certFile;
    std::string m_keyFile;
    mutable std::mutex m_mutex;
    SSL_CTX* m_context = nullptr;
};

} // namespace mxpegserve
