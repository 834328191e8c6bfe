#pragma once

#include <chrono>
#include <string>
#include <vector>

// Certificates for the simulated camera's TLS, made with libcrypto: the
// self-signed one `--tls` makes at start, and those the tests need (signed
// by a test authority, expired, not yet valid, for another name).
namespace camsim {

struct Certificate {
    std::string certificatePem;
    std::string keyPem;      // the private key: never printed or logged
    std::string fingerprint; // SHA-256 of the certificate, "AB:CD:..."
};

struct CertificateSpec {
    std::string commonName = "camsim";
    std::vector<std::string> names = {"localhost"};                 // DNS subject alternative names
    std::vector<std::string> addresses = {"127.0.0.1", "::1"};      // IP subject alternative names
    std::chrono::seconds validFrom = -std::chrono::hours(1);        // relative to now
    std::chrono::seconds validUntil = std::chrono::hours(24 * 365); // relative to now
    bool authority = false;              // a CA certificate that may sign others
    const Certificate* issuer = nullptr; // null: self-signed
};

// Throws std::runtime_error when libcrypto fails.
Certificate makeCertificate(const CertificateSpec& spec);

// The SHA-256 fingerprint ("AB:CD:...") of the first certificate in a PEM
// text; throws std::runtime_error for text without one.
std::string fingerprintOfPem(const std::string& certificatePem);

} // namespace camsim
