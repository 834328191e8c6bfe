/*
 * Builds X.509 certificates with OpenSSL, each on a fresh P-256 key, and computes SHA-256
 * fingerprints of them. A certificate is filled in first, then given its issuer name and
 * extensions, then signed, and only after that written out as PEM and fingerprinted. It signs
 * itself unless the spec points to an issuer, whose certificate and key are read back from PEM.
 * OpenSSL failures that are detected surface as std::runtime_error, and the owning pointers
 * release what was allocated up to then.
 */
#include "camsim/Tls.h"

#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace camsim {

namespace {

// One deleter serves all four OpenSSL types: overload resolution picks the matching free function
// from the pointer type.
struct Free {
    void operator()(X509* x) const { X509_free(x); }
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    void operator()(BIO* b) const { BIO_free(b); }
    void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("camsim: cannot make a certificate: ") + what);
}

// The void* callback lets one function serve both certificates and keys; captureless lambdas
// convert to this pointer type and cast back inside.
std::string pemOf(int (*write)(BIO*, void*), void* object) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get(), object) != 1) {
        fail("PEM");
    }
    // data points into memory the BIO owns, so the text is copied into the string before bio is
    // destroyed on return.
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

std::string fingerprintOf(const X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) {
        fail("digest");
    }
    // Each byte becomes two uppercase digits, high nibble first, with colons between bytes: 0x0A,
    // 0xF3 gives "0A:F3". A SHA-256 digest of 32 bytes yields 95 characters.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        if (i != 0) {
            text += ':';
        }
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
    }
    return text;
}

// Reads the first certificate in the text. The BIO reads pem's buffer in place, which is fine
// because it does not outlive this call.
Owned<X509> readCertificate(const std::string& pem) {
    Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Owned<X509> certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)
                                : nullptr);
    if (!certificate) {
        throw std::runtime_error("camsim: no PEM certificate");
    }
    return certificate;
}

// The context tells OpenSSL which certificates to draw on for values such as "hash", which is
// computed from the subject's public key. That key must therefore be set beforehand. X509_add_ext
// stores a copy, so the local extension is still freed here.
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) {
        fail("extension");
    }
}

} // namespace

Certificate makeCertificate(const CertificateSpec& spec) {
    // EVP_EC_gen casts its argument to char*: a writable name keeps Clang quiet.
    char curve[] = "P-256";
    Owned<EVP_PKEY> key(EVP_EC_gen(curve));
    Owned<X509> certificate(X509_new());
    if (!key || !certificate) {
        fail("key");
    }
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) {
        fail("random serial");
    }
    // Clearing the top bit keeps the number below 2^127: a first byte of 0xFF becomes 0x7F.
    serial[0] &= 0x7F; // positive
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    const bool serialSet =
        number != nullptr &&
        BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get())) != nullptr;
    BN_free(number);
    // Version numbers count from zero, so 2 means X.509 v3, which extensions require. The validity
    // counts are applied as seconds relative to now, so a negative one lies in the past.
    if (!serialSet || X509_set_version(certificate.get(), 2) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), spec.validFrom.count()) ==
            nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), spec.validUntil.count()) ==
            nullptr ||
        X509_set_pubkey(certificate.get(), key.get()) != 1) {
        fail("fields");
    }
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1,
                               -1, 0);
    Owned<X509> issuer;
    Owned<EVP_PKEY> issuerKey;
    if (spec.issuer != nullptr) {
        issuer = readCertificate(spec.issuer->certificatePem);
        Owned<BIO> bio(BIO_new_mem_buf(spec.issuer->keyPem.data(),
                                       static_cast<int>(spec.issuer->keyPem.size())));
        issuerKey.reset(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                            : nullptr);
        if (!issuerKey) {
            fail("issuer key");
        }
    }
    // Without an issuer the certificate is its own signer, so its subject must already be filled
    // in when it is copied as the issuer name.
    X509* signer = issuer ? issuer.get() : certificate.get();
    if (X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer)) != 1) {
        fail("issuer");
    }
    std::string alternatives;
    for (const std::string& name : spec.names) {
        alternatives += (alternatives.empty() ? "DNS:" : ",DNS:") + name;
    }
    for (const std::string& address : spec.addresses) {
        alternatives += (alternatives.empty() ? "IP:" : ",IP:") + address;
    }
    if (!alternatives.empty()) {
        addExtension(certificate.get(), signer, NID_subject_alt_name, alternatives);
    }
    addExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
    if (spec.authority) {
        addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    // Signing comes after every field and extension because the signature covers them all.
    // X509_sign returns the signature's size, hence the test for <= 0 rather than != 1.
    if (X509_sign(certificate.get(), issuerKey ? issuerKey.get() : key.get(), EVP_sha256()) <= 0) {
        fail("signature");
    }
    Certificate made;
    made.certificatePem =
        pemOf([](BIO* b, void* x) { return PEM_write_bio_X509(b, static_cast<X509*>(x)); },
              certificate.get());
    made.keyPem = pemOf(
        [](BIO* b, void* k) {
            // The null cipher writes the key unencrypted, which lets it be read back without a
            // passphrase when this certificate acts as an issuer.
            return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0,
                                            nullptr, nullptr);
        },
        key.get());
    made.fingerprint = fingerprintOf(certificate.get());
    return made;
}

std::string fingerprintOfPem(const std::string& certificatePem) {
    // The temporary owner lives until the end of the full expression, so the raw pointer stays
    // valid throughout the digest.
    return fingerprintOf(readCertificate(certificatePem).get());
}

} // namespace camsim
