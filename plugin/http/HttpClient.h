// The client side of the camera's HTTP answer: the status line and head
// that may precede the stream, and the login the camera asks for with a 401
// (Basic, RFC 7617; Digest, RFC 7616 with MD5 or SHA-256 and qop "auth").
// Plain C++ over byte strings, so that it can be tested without a camera;
// hashes and random bytes come from OpenSSL's libcrypto.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SecretBytes.h>

namespace vdm::http {

// Longest answer head the module reads before it gives up on a camera.
inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;

// Bytes that hold a secret, wiped when they go: the tree's one type for
// secrets (secret/), which the tools and the host-application layer use too.
using SecretBytes = ::secret::SecretBytes;

// Where the bytes at the start of an answer stand.
enum class HeadScan {
    NeedMore, // a prefix of "HTTP/" or a head without its end yet
    NotHttp,  // no status line: the bytes are the stream itself
    Complete, // a whole head; its length is in headLength
    TooLarge, // no end of the head within kMaxHeadBytes
};
// Scans the first bytes of an answer. With Complete, *headLength is the
// number of bytes up to and including the empty line (CR LF or LF).
HeadScan scanHead(std::string_view bytes, std::size_t* headLength);

// Scans the first bytes of an answer as scanHead does, passing over whole
// interim heads (status 1xx) before the final one: with Complete, the final
// head is the *headLength bytes from *headStart. Every head, the interim
// ones included, must end within kMaxHeadBytes of the first byte (else
// TooLarge). NotHttp with *headStart above 0: interim heads, then no status
// line.
HeadScan scanFinalHead(std::string_view bytes, std::size_t* headStart, std::size_t* headLength);

struct Answer {
    int status = 0;
    std::string reason; // printable ASCII only, at most 64 characters
    // Header fields in order; names as sent, values without surrounding blanks.
    std::vector<std::pair<std::string, std::string>> fields;
};
// Parses a complete head; nullopt when its first line is no HTTP status line.
std::optional<Answer> parseAnswer(std::string_view head);

// One challenge of a WWW-Authenticate field: the scheme (lower case) and its
// parameters (names lower case, values unquoted).
struct Challenge {
    std::string scheme;
    std::map<std::string, std::string> params;
};
// Every challenge of every WWW-Authenticate field of the answer.
std::vector<Challenge> challengesOf(const Answer& answer);

enum class DigestAlgorithm { MD5, MD5Sess, SHA256, SHA256Sess };

// The "response" value of a Digest answer (lower-case hex). qop empty: the
// old form without nonce count and cnonce.
std::string digestResponse(DigestAlgorithm algorithm, std::string_view user, std::string_view realm,
                           std::string_view password, std::string_view method, std::string_view uri,
                           std::string_view nonce, std::string_view nc, std::string_view cnonce,
                           std::string_view qop);

// Base64 of user ":" password, wiped when it goes.
SecretBytes basicCredentials(std::string_view user, std::string_view password);

// What the module knows about a camera's login between connections: the
// scheme that worked and, for Digest, the server's nonce and the count of
// requests made with it. Holds no secret.
class Login {
public:
    enum class Scheme { None, Basic, Digest };
    // Adopts the strongest challenge the module can answer (Digest SHA-256,
    // then Digest MD5, then Basic). False when none can be answered. A new
    // nonce starts its count again.
    bool adopt(const std::vector<Challenge>& challenges);
    Scheme scheme() const { return m_scheme; }
    // True when the answer's Digest challenge says the nonce sent was stale.
    static bool isStale(const std::vector<Challenge>& challenges);
    // The Authorization field value for the next request (advances the
    // nonce count), or empty without a scheme. cnonce: fresh random text.
    SecretBytes authorization(std::string_view user, std::string_view password,
                              std::string_view method, std::string_view uri);
    void forget() { *this = Login(); }

private:
    Scheme m_scheme = Scheme::None;
    DigestAlgorithm m_algorithm = DigestAlgorithm::MD5;
    std::string m_algorithmName;
    std::string m_realm;
    std::string m_nonce;
    std::string m_opaque;
    bool m_qopAuth = false;
    std::uint32_t m_nonceCount = 0;
};

// Hex of n random bytes from the cryptographic source; empty when it fails.
std::string randomHex(std::size_t n);

// "camera answered HTTP 404 Not Found": the text of an answer that is not
// the stream. A redirection names where it points ("camera answered HTTP
// 302 Found, Location: http://...") with the location cut after 80 bytes
// and every byte outside printable ASCII as \xNN.
std::string statusText(const Answer& answer);

// `text` with every byte outside RFC 3986's unreserved characters written as
// '%' and two upper-case hexadecimal digits, so that no byte of a camera
// name can end the request line, add a header field or change the query.
std::string percentEncoded(std::string_view text);

// The camera's stream request, the whole head: "GET
// /control/faststream.jpg?stream=MxPEG&camera=NAME&fps=N&error=current
// HTTP/1.0" (stream=full for the full-frame stream), the channel
// percent-encoded, and no header field (a login adds its own). The plug-in
// and `mxpeg record` send these bytes, so a camera sees one request.
std::string streamRequest(bool mxpeg, std::string_view channel, long fps);

// True when the text holds a control character: a user name with one would
// end the Authorization field early.
bool hasControlCharacters(std::string_view text);

// The connections of one start of a client that may log in: which request
// goes on each, and whether an answer other than 200 is worth another
// connection. A camera answers a request without a login with a 401 and its
// challenges; the client then asks again on a new connection with the
// strongest scheme it can answer. A login remembered from an earlier start
// goes with the first request. Connections at most: the first request, one
// answering a fresh challenge, one more when the camera calls the nonce
// stale, one more after a remembered login the camera no longer takes.
class LoginRound {
public:
    static constexpr int kMaxConnections = 4;
    // No user (empty): the request goes as it stands, and a 401 or 403 is
    // "authentication required". The views must outlive the round.
    LoginRound(Login& login, std::string_view user, std::string_view password);
    // The bytes to send on the next connection: `plain` unchanged without a
    // login to send, otherwise with an Authorization field before its empty
    // line. `plain` is a whole request head ending in CR LF CR LF. False
    // when the cryptographic source gave no random bytes.
    bool request(std::string_view plain, SecretBytes* out);
    // After a complete head with a status other than 200: true to connect
    // again; false with the error text in *error. A camera that asks for
    // Basic (offering nothing stronger) for a user name with ':' is an
    // error: Basic cannot carry such a name (RFC 7617), and sending it would
    // log in as someone else.
    bool answered(const Answer& answer, std::string* error);
    // The error when kMaxConnections were used up.
    std::string exhausted();

private:
    Login& m_login;
    std::string_view m_user;
    std::string_view m_password;
    bool m_sentLogin = false; // on the current connection
    bool m_fresh = false;     // the login in use answers a challenge of this round
};

} // namespace vdm::http
