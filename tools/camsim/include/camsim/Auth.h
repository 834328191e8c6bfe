#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// The camera's side of HTTP authentication on the stream request: Basic
// (RFC 7617) or Digest (RFC 7616, MD5 or SHA-256, qop "auth"). Written
// independently of the plug-in's client so that each checks the other.
namespace camsim {

enum class AuthScheme { None, Basic, Digest, DigestSha256 };

// "none", "basic", "digest", "digest-sha256".
std::string_view authName(AuthScheme scheme);
std::optional<AuthScheme> parseAuth(std::string_view name);

struct AuthConfig {
    AuthScheme scheme = AuthScheme::None;
    std::string user;
    std::string password;
    std::string realm = "camsim";
    // Connections a Digest nonce is good for; then the camera answers the
    // next request that uses it with a 401 marked stale=true. 0: no limit.
    int nonceUses = 0;
};

// What the check of one request found.
struct AuthCheck {
    bool accepted = false;
    std::string scheme;    // of the Authorization field: "", "basic", "digest"
    std::string nc;        // Digest nonce count as sent
    bool stale = false;    // Digest with a nonce no longer good
    std::string challenge; // the WWW-Authenticate value to send with a 401
};

// Thread-safe: connections of one server share the nonces.
class Authenticator {
public:
    // refuseAll: every answer is refused with a new challenge, a valid
    // Digest answer as stale (a camera that loops on 401).
    explicit Authenticator(AuthConfig config, bool refuseAll = false);
    // head: the request head (request line and fields, without the empty line).
    AuthCheck check(std::string_view head);

private:
    std::string newNonce(); // caller holds m_mutex
    AuthConfig m_config;
    bool m_refuseAll;
    std::mutex m_mutex;
    std::map<std::string, int> m_nonces; // nonce -> connections it was accepted on
};

// Lower-case hex digest (MD5 or SHA-256) of text.
std::string hexDigest(bool sha256, std::string_view text);

} // namespace camsim
