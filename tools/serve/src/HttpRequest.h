#pragma once

// Parsing of one HTTP/1.x request head from untrusted bytes, with bounds on
// the request line and on the whole head.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mxpegserve {

struct Request {
    std::string method;
    std::string target;            // as sent, e.g. "/camera/a%20b/status.json?x=1"
    std::string version;           // "HTTP/1.0", "HTTP/1.1"
    std::vector<std::string> path; // percent-decoded segments of the path, query removed
};

enum class HeadStatus {
    Incomplete,   // no end of the head yet, within the bounds
    Complete,     // request filled in
    Malformed,    // 400
    LineTooLong,  // 414
    HeadTooLarge, // 431
};

// Looks at the bytes received so far. Lines end with CRLF (a bare LF is
// accepted as well); the head ends with an empty line.
HeadStatus parseRequestHead(std::string_view bytes, std::size_t maxLine, std::size_t maxHead,
                            Request& request);

// Decodes %XX escapes; nullopt for a broken escape or a decoded NUL or '/'.
std::optional<std::string> percentDecode(std::string_view text);

} // namespace mxpegserve
