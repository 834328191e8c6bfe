#pragma once

// HTTP/1.x request heads from untrusted bytes, with bounds on the request
// line and on the whole head. Parsing only: the servers read the bytes their
// own way (an event loop, a thread per connection) and ask here whether
// what has arrived is a head yet.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net {

struct Request {
    std::string method;
    std::string target;            // as sent, e.g. "/camera/a%20b/status.json?x=1"
    std::string version;           // "HTTP/1.0", "HTTP/1.1"
    std::vector<std::string> path; // percent-decoded segments of the path, query removed
    // The Host header's value without the whitespace around it; nullopt
    // when the head has none (a head with two is Malformed).
    std::optional<std::string> host;
    // The Authorization header's value (two make the head Malformed), and
    // every Cookie header's value joined with "; " (RFC 6265 5.4).
    std::optional<std::string> authorization;
    std::string cookie;
};

enum class HeadStatus {
    Incomplete,   // no end of the head yet, within the bounds
    Complete,     // request filled in
    Malformed,    // 400
    LineTooLong,  // 414
    HeadTooLarge, // 431
};

// Looks at the bytes received so far. Lines end with CRLF (a bare LF is
// accepted as well); the head ends with an empty line. The target is in
// origin form ("/path?query") or absolute form ("http://host/path", whose
// path is taken). A first line that can no longer become a request line
// (binary data, a TLS handshake) is Malformed before its end has arrived, and
// so is a head with more than one Host header (RFC 9110 7.2: which one a
// server, a proxy and a cache took could differ).
HeadStatus parseRequestHead(std::string_view bytes, std::size_t maxLine, std::size_t maxHead,
                            Request& request);

// Where a head ends: the first empty line (CR LF CR LF, or LF LF).
struct HeadEnd {
    std::size_t headSize;  // the head without the empty line and the line end before it
    std::size_t totalSize; // up to and including the empty line
};
std::optional<HeadEnd> findHeadEnd(std::string_view bytes);

// The first line of `bytes` without its line end.
std::string_view firstLine(std::string_view bytes);

enum class PercentMode {
    Any,         // every decoded byte is kept
    PathSegment, // a decoded NUL or '/' is refused: a segment cannot hold them
};
// RFC 3986 percent-decoding; nullopt for a '%' not followed by two hex
// digits (or a byte PathSegment refuses). '+' stays '+'.
std::optional<std::string> percentDecode(std::string_view text,
                                         PercentMode mode = PercentMode::Any);

} // namespace net
