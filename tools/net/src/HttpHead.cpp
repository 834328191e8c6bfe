/*
 * Reads the head of an HTTP/1.x request from the bytes received so far and tells whether it is
 * complete, unfinished, malformed or too long. parseRequestHead goes line by line: the first
 * non-empty line passes through parseRequestLine, which also splits and percent-decodes the path,
 * and later lines are checked as headers before a value is taken. It keeps nothing between calls,
 * so a call starts again at the first byte it is given. findHeadEnd and firstLine only locate
 * parts of such bytes; they too accept LF with or without a CR before it.
 */
#include "net/HttpHead.h"

namespace net {
namespace {

// -1 for anything but a hex digit; percentDecode tests for a negative result, since 0 is a valid
// digit.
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

// Visible ASCII without the delimiters below: what a method or header name may consist of. Space
// and ':' are excluded, so a name cannot run past its own end.
bool isTokenChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) {
        return false;
    }
    for (const char s : std::string_view("()<>@,;:\\\"/[]?={}")) {
        if (c == s) {
            return false;
        }
    }
    return true;
}

bool isTargetChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F;
}

// Folds the case of `text` only, so `prefix` must be given in lower case; "HOST" matches "host",
// but nothing matches "Host".
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

// The origin-form part of a target: the target itself, or for an
// absolute-form target (RFC 9112 3.2.2: "http://host:port/path?query")
// what follows the authority, "/" when nothing does. nullopt for any other
// form.
std::optional<std::string_view> originPart(std::string_view target) {
    // front() needs a non-empty target; parseRequestLine refuses an empty one before it calls
    // this.
    if (target.front() == '/') {
        return target;
    }
    std::size_t schemeEnd = 0;
    if (startsWithNoCase(target, "http://")) {
        schemeEnd = 7;
    } else if (startsWithNoCase(target, "https://")) {
        schemeEnd = 8;
    } else {
        return std::nullopt;
    }
    const std::size_t authorityEnd = target.find_first_of("/?#", schemeEnd);
    if (authorityEnd == schemeEnd) {
        return std::nullopt; // no host
    }
    if (authorityEnd == std::string_view::npos || target[authorityEnd] != '/') {
        return std::string_view("/");
    }
    return target.substr(authorityEnd);
}

// Whether an unfinished first line can still become a request line, so
// that bytes which never can (binary data, a TLS handshake) are refused at
// once instead of waiting for the head deadline.
bool mayBecomeRequestLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    std::size_t i = 0;
    while (i < line.size() && isTokenChar(line[i])) {
        ++i;
    }
    // The method may still be growing: "GE" passes, and so does an empty line. A TLS handshake
    // starts with byte 0x16, which is no token character, and fails just below with i == 0.
    if (i == line.size()) {
        return true;
    }
    if (i == 0 || line[i] != ' ') {
        return false;
    }
    const std::size_t targetStart = ++i;
    while (i < line.size() && isTargetChar(line[i])) {
        ++i;
    }
    // No target yet: "GET " can go on, while a second space ("GET  ") cannot.
    if (i == targetStart) {
        return i == line.size();
    }
    const char first = line[targetStart];
    if (first != '/' && !((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) {
        return false;
    }
    if (i == line.size()) {
        return true;
    }
    if (line[i] != ' ') {
        return false;
    }
    const std::string_view version = line.substr(i + 1);
    const std::string_view known = "HTTP/1.";
    // Up to seven characters the version must be a beginning of "HTTP/1."; "HTT" passes, "HTX"
    // does not. Beyond that exactly one more character is allowed, 0 or 1.
    if (version.size() <= known.size()) {
        return known.substr(0, version.size()) == version;
    }
    return version.size() == known.size() + 1 && version.substr(0, known.size()) == known &&
           (version.back() == '0' || version.back() == '1');
}

bool parseRequestLine(std::string_view line, Request& request) {
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos) {
        return false;
    }
    const std::size_t second = line.find(' ', first + 1);
    // Exactly two spaces: with a third, the borders of target and version would be ambiguous.
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
        return false;
    }
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    const std::string_view version = line.substr(second + 1);
    if (method.empty() || target.empty() || (version != "HTTP/1.0" && version != "HTTP/1.1")) {
        return false;
    }
    for (const char c : method) {
        if (!isTokenChar(c)) {
            return false;
        }
    }
    for (const char c : target) {
        if (!isTargetChar(c)) {
            return false;
        }
    }
    const std::optional<std::string_view> origin = originPart(target);
    if (!origin) {
        return false;
    }
    // From here on `request` is being changed, and a bad escape further down still returns false
    // with the path half filled. The fields count only after true.
    request.method = method;
    request.target = target;
    request.version = version;
    request.path.clear();
    // The query and fragment are cut off before decoding, so an escaped "%3F" stays part of a
    // segment. originPart returns text that starts with '/', which the loop relies on when it
    // drops one character per round.
    std::string_view path = origin->substr(0, origin->find_first_of("?#"));
    while (!path.empty()) {
        path.remove_prefix(1); // the '/'
        const std::size_t end = path.find('/');
        const std::string_view segment = path.substr(0, end);
        auto decoded = percentDecode(segment, PercentMode::PathSegment);
        if (!decoded) {
            return false;
        }
        // An empty segment counts only when another '/' follows: "/a//b/" gives "a", "", "b",
        // "/a/" gives the same as "/a", and "/" gives no segment at all.
        if (!decoded->empty() || end != std::string_view::npos) {
            request.path.push_back(std::move(*decoded));
        }
        if (end == std::string_view::npos) {
            break;
        }
        path.remove_prefix(end);
    }
    return true;
}

// The value of a header line whose name is `name` (lower case), without the
// whitespace around it; nullopt for a line of another header.
std::optional<std::string_view> headerValue(std::string_view line, std::string_view name) {
    // The size test comes first because it makes line[name.size()] a valid index. The colon must
    // stand right after the name, so "hostname: x" is not taken for "host". "Host:" yields an
    // empty value, not nullopt.
    if (line.size() <= name.size() || line[name.size()] != ':' || !startsWithNoCase(line, name)) {
        return std::nullopt;
    }
    std::string_view value = line.substr(name.size() + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
    }
    return value;
}

// A name of token characters, a colon, and a value without control characters except tab. A
// continuation line that starts with a space fails, as does "Host : x", because a space is no
// token character.
bool validHeaderLine(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) {
        return false;
    }
    for (std::size_t i = 0; i < colon; ++i) {
        if (!isTokenChar(line[i])) {
            return false;
        }
    }
    for (const char c : line.substr(colon + 1)) {
        // Unsigned, because where char is signed the bytes from 0x80 up would be negative and be
        // refused as control characters; they are allowed in a value.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7F) {
            return false;
        }
    }
    return true;
}

} // namespace

std::optional<std::string> percentDecode(std::string_view text, PercentMode mode) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) { // two hex digits must follow
                return std::nullopt;
            }
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            c = static_cast<char>(high * 16 + low);
            // Checked after decoding: "%2F" is 2 * 16 + 15 = 47, a '/', which would put a
            // separator inside a segment that has already been split off. '+' is not turned into a
            // space in either mode.
            if (mode == PercentMode::PathSegment && (c == '\0' || c == '/')) {
                return std::nullopt;
            }
            i += 2;
        }
        out += c;
    }
    return out;
}

// Looks for a line end directly followed by an empty line. The result holds the offset where the
// last line's text ends and the offset just past the empty line: "GET / HTTP/1.1\r\n\r\n" gives 14
// and 18.
std::optional<HeadEnd> findHeadEnd(std::string_view bytes) {
    for (std::size_t lf = bytes.find('\n'); lf != std::string_view::npos;
         lf = bytes.find('\n', lf + 1)) {
        std::size_t next = lf + 1;
        if (next < bytes.size() && bytes[next] == '\r') {
            ++next;
        }
        if (next < bytes.size() && bytes[next] == '\n') {
            const std::size_t head = lf > 0 && bytes[lf - 1] == '\r' ? lf - 1 : lf;
            return HeadEnd{head, next + 1};
        }
    }
    return std::nullopt;
}

std::string_view firstLine(std::string_view bytes) {
    std::string_view line = bytes.substr(0, bytes.find('\n'));
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

HeadStatus parseRequestHead(std::string_view bytes, std::size_t maxLine, std::size_t maxHead,
                            Request& request) {
    std::size_t position = 0;
    bool first = true;
    for (;;) {
        const std::size_t lf = bytes.find('\n', position);
        if (lf == std::string_view::npos) {
            // A CR at the end may be the start of the line end: not counted.
            std::size_t pending = bytes.size() - position;
            if (pending > 0 && bytes.back() == '\r') {
                --pending;
            }
            // The length limit is tested before the content, so an overlong first line is reported
            // as LineTooLong even if it could never become a request line.
            if (first && pending > maxLine) {
                return HeadStatus::LineTooLong;
            }
            if (first && !mayBecomeRequestLine(bytes.substr(position))) {
                return HeadStatus::Malformed;
            }
            return bytes.size() > maxHead ? HeadStatus::HeadTooLarge : HeadStatus::Incomplete;
        }
        // `lf` counts from the start of the bytes, so this limits the whole head up to this line
        // end, including empty lines in front of it.
        if (lf + 1 > maxHead) {
            return first && lf > maxLine ? HeadStatus::LineTooLong : HeadStatus::HeadTooLarge;
        }
        std::string_view line = bytes.substr(position, lf - position);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        position = lf + 1;
        if (first) {
            if (line.size() > maxLine) {
                return HeadStatus::LineTooLong;
            }
            if (line.empty()) {
                continue; // RFC 9112: empty lines before the request line are ignored
            }
            if (!parseRequestLine(line, request)) {
                return HeadStatus::Malformed;
            }
            // Cleared so that a Request used for an earlier call does not carry old values over;
            // the duplicate tests below depend on it.
            request.host.reset();
            request.authorization.reset();
            request.cookie.clear();
            first = false;
            continue;
        }
        if (line.empty()) {
            return HeadStatus::Complete;
        }
        if (!validHeaderLine(line)) {
            return HeadStatus::Malformed;
        }
        if (const auto host = headerValue(line, "host")) {
            // A second Host, even an equal or empty one, makes the request malformed rather than
            // leaving open which one counts. Authorization is treated alike.
            if (request.host) {
                return HeadStatus::Malformed;
            }
            request.host = std::string(*host);
        } else if (const auto authorization = headerValue(line, "authorization")) {
            if (request.authorization) {
                return HeadStatus::Malformed;
            }
            request.authorization = std::string(*authorization);
        } else if (const auto cookie = headerValue(line, "cookie")) {
            // Several Cookie lines are joined into one value: "a=1" and "b=2" become "a=1; b=2".
            request.cookie += request.cookie.empty() ? "" : "; ";
            request.cookie += *cookie;
        }
    }
}

} // namespace net
