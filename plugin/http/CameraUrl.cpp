/*
 * Turns the text of a camera URL into a CameraUrl, and a CameraUrl back into text.
 * parseCameraUrl() checks the length and bytes of the whole text, takes the default port from the
 * scheme, then cuts the rest into authority, path and query. parseAuthority() and parseQuery()
 * fill the same CameraUrl, and the first failure ends the parse with a message in *error and no
 * result, so a half-filled CameraUrl never gets out. User and camera name are stored decoded,
 * which is why shownCameraUrl() encodes them again.
 */
#include "CameraUrl.h"

#include "HttpClient.h"

namespace vdm::http {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only for a character that passed isHexDigit(). Setting bit 0x20 turns a capital into its small
// letter: 'F' becomes 'f', and 'f' - 'a' + 10 is 15.
int hexValue(char c) {
    return isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}

// Folds ASCII letters only. Setting bit 0x20 on other characters would make different ones equal,
// such as '@' and the backquote.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] | 0x20) : a[i];
        const char y = (b[i] >= 'A' && b[i] <= 'Z') ? static_cast<char>(b[i] | 0x20) : b[i];
        if (x != y) {
            return false;
        }
    }
    return true;
}

// A part of the URL shown in an error: at most 40 bytes, anything outside
// printable ASCII as \xNN, so that an error line stays one short line.
std::string shownPart(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < 40; ++i) {
        // Plain char may be signed; a byte from 0x80 up would then give a negative index into
        // kHex.
        const auto c = static_cast<unsigned char>(text[i]);
        // The backslash is escaped as well, so that a "\x" in the output can only come from an
        // escape.
        if (c < 0x20 || c >= 0x7F || c == '\\') {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    // The limit counts bytes of the input, so the output can reach 40 * 4 + 3 = 163 characters.
    if (text.size() > 40) {
        out += "...";
    }
    return out;
}

// Percent-decodes `text` (the `what` of the URL, for errors) into *out:
// every '%' must be followed by two hexadecimal digits, and no decoded byte
// may be a control character (NUL included), which would cut or split the
// name on its way into a request or a header field.
bool decoded(std::string_view text, const char* what, std::string* out, std::string* error) {
    // After a failure *out may hold the part decoded so far; callers must go by the return value.
    out->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: in "ab%4" the '%' is at 2, and 2 + 2 is not
            // below the size 4, so it is refused before text[4] could be read.
            if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) {
                *error = std::string("a bad percent escape in the ") + what +
                         " (a '%' must be followed by two hexadecimal digits)";
                return false;
            }
            // "%41" gives 4 * 16 + 1 = 65, an 'A'. Decoding is done once, so "%2541" ends as
            // "%41".
            c = static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        }
        // Tested after decoding, so that "%0A" is caught like a raw line feed. Bytes from 0x80 up
        // pass, which lets UTF-8 names through.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            *error = std::string("the ") + what + " holds a control character";
            return false;
        }
        out->push_back(c);
    }
    // Measured on the decoded bytes: "%20" counts as one, not three.
    if (out->size() > kMaxUrlPartBytes) {
        *error = std::string("the ") + what + " is longer than " +
                 std::to_string(kMaxUrlPartBytes) + " bytes";
        return false;
    }
    return true;
}

// A whole number (digits only, at most 9 of them) within [low, high].
std::optional<int> number(std::string_view text, int low, int high) {
    // Nine digits reach 999999999 at most, which fits a 32-bit int, so the sum below can't
    // overflow. Leading zeros are accepted: "007" is 7.
    if (text.empty() || text.size() > 9) {
        return std::nullopt;
    }
    int value = 0;
    for (const char c : text) {
        if (!isDigit(c)) {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

bool validIpv4(std::string_view text) {
    int parts = 0;
    while (true) {
        const std::size_t dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        // A leading zero is refused because some address parsers read such a part as octal. An
        // empty part comes from a dot at either end or two in a row.
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0') ||
            !number(part, 0, 255)) {
            return false;
        }
        ++parts;
        if (dot == std::string_view::npos) {
            break;
        }
        text.remove_prefix(dot + 1);
    }
    // The loop accepts any number of good parts, so the count is checked here: "1.2.3" fails with
    // 3.
    return parts == 4;
}

// An IPv6 address as RFC 4291 writes it: eight groups of 1 to 4 hex digits,
// one "::" for a run of zero groups, the last 32 bits as dotted IPv4 if
// wanted. No zone id: a link-local camera is reached by its name or a
// global address.
bool validIpv6(std::string_view text) {
    const std::size_t gap = text.find("::");
    // The second search starts one character on, not two, so that ":::" counts as two overlapping
    // gaps and is refused.
    if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos) {
        return false;
    }
    // Counts the groups of one side of the gap; false when a group is bad.
    const auto groups = [](std::string_view side, bool last, int* count) {
        *count = 0;
        // Nothing on this side of the gap, as on the left of "::1", is zero groups and no error.
        if (side.empty()) {
            return true;
        }
        while (true) {
            const std::size_t colon = side.find(':');
            const std::string_view group = side.substr(0, colon);
            // The dotted form is taken only as the very last group of the address, where its 32
            // bits fill two of the eight 16-bit groups.
            if (colon == std::string_view::npos && last && group.find('.') != std::string::npos) {
                if (!validIpv4(group)) {
                    return false;
                }
                *count += 2;
                return true;
            }
            // A single colon at the start or end of a side leaves an empty group and fails here.
            if (group.empty() || group.size() > 4) {
                return false;
            }
            for (const char c : group) {
                if (!isHexDigit(c)) {
                    return false;
                }
            }
            ++*count;
            if (colon == std::string_view::npos) {
                return true;
            }
            side.remove_prefix(colon + 1);
        }
    };
    int before = 0;
    int after = 0;
    // Without a gap all eight groups must be written out. This also refuses an empty text, which
    // counts 0.
    if (gap == std::string_view::npos) {
        return groups(text, true, &before) && before == 8;
    }
    // The gap has to stand for at least one group, so at most 7 may be written: "1:2:3:4::5:6:7"
    // has 4 + 3 and passes, one more group fails. The left side can't end in dotted IPv4, hence
    // the false.
    return groups(text.substr(0, gap), false, &before) &&
           groups(text.substr(gap + 2), true, &after) && before + after <= 7;
}

// An empty text passes, so the caller tests for that first. A dotted IPv4 address passes too,
// being made of digits and dots. '%' does not, so a host is never percent-decoded.
bool validHostName(std::string_view text) {
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) ||
                        c == '-' || c == '.' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Returns false so that a caller can set the message and leave in one statement.
bool fail(std::string* error, std::string text) {
    *error = std::move(text);
    return false;
}

// Takes the user off the front first, then the host, then the port, so a ':' met after the user
// belongs to the host or port.
bool parseAuthority(std::string_view authority, CameraUrl* url, std::string* error) {
    // The last '@' divides user and host: "a@b@cam" is user "a@b" at host "cam".
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        // The message quotes nothing from the URL, so that a password typed here is not repeated
        // in an error line.
        if (userinfo.find(':') != std::string_view::npos) {
            return fail(error, "a camera URL never holds a password: give it with "
                               "--password-file FILE (in the camera file, the Password key) "
                               "and write the URL as http://USER@HOST/");
        }
        if (userinfo.empty()) {
            return fail(error, "the user before '@' is empty");
        }
        if (!decoded(userinfo, "user", &url->user, error)) {
            return false;
        }
        authority.remove_prefix(at + 1);
    }
    std::string_view portText;
    // Kept apart from portText, so that "cam:" with nothing after the colon is refused as a bad
    // port instead of getting the default.
    bool hasPort = false;
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return fail(error, "an IPv6 address without its closing ']'");
        }
        // Without the brackets: in "[::1]" the ']' is at 4, so the 3 characters from 1 are taken.
        const std::string_view address = authority.substr(1, close - 1);
        if (!validIpv6(address)) {
            return fail(error, "[" + shownPart(address) + "] is no IPv6 address");
        }
        // Stored without brackets; shownCameraUrl() puts them back when it sees a ':' in the host.
        url->host = std::string(address);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') {
                return fail(error, "after an IPv6 address in brackets only :PORT may follow");
            }
            portText = rest.substr(1);
            hasPort = true;
        }
    } else {
        const std::size_t colon = authority.find(':');
        // A host name with a port has one colon, so a second one means an IPv6 address without
        // brackets, where the port could not be told from the last group.
        if (colon != std::string_view::npos &&
            authority.find(':', colon + 1) != std::string_view::npos) {
            return fail(error, "an IPv6 address goes in brackets: http://[ADDRESS]:PORT/");
        }
        const std::string_view host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            portText = authority.substr(colon + 1);
            hasPort = true;
        }
        if (host.empty()) {
            return fail(error, "the URL names no host");
        }
        if (host.size() > kMaxUrlHostBytes) {
            return fail(error,
                        "the host is longer than " + std::to_string(kMaxUrlHostBytes) + " bytes");
        }
        if (!validHostName(host)) {
            return fail(error,
                        "the host " + shownPart(host) +
                            " is no host name or address (an IPv6 address goes in brackets)");
        }
        url->host = std::string(host);
    }
    if (hasPort) {
        const std::optional<int> port = number(portText, 1, 65535);
        if (!port) {
            return fail(error, "the port " + shownPart(portText) +
                                   " is not a whole number from 1 to 65535");
        }
        // Replaces the scheme's default. portGiven is set even if both are the same number, so
        // that the URL is shown with its port as it was written.
        url->port = *port;
        url->portGiven = true;
    }
    return true;
}

// Takes the items in any order. The optional fields of *url double as marks for keys already seen,
// so *url must come in with them unset.
bool parseQuery(std::string_view query, CameraUrl* url, std::string* error) {
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        // Cut off before the item is looked at, so that the continue below still moves on; without
        // a further '&' the query becomes empty and the loop ends.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (item.empty()) {
            continue; // "?&fps=5" and a trailing '&' say nothing
        }
        // The first '=' divides key and value, so "camera=a=b" names the camera "a=b".
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos) {
            return fail(error, "the query item " + shownPart(item) + " has no '=VALUE'");
        }
        const std::string_view key = item.substr(0, equals);
        const std::string_view raw = item.substr(equals + 1);
        std::string value;
        // Keys are compared as written, with case and without decoding: "Camera=" is an unknown
        // key.
        if (key == "camera") {
            if (url->camera) {
                return fail(error, "camera= is given twice");
            }
            if (!decoded(raw, "camera name", &value, error)) {
                return false;
            }
            if (value.empty()) {
                return fail(error, "camera= is empty");
            }
            url->camera = std::move(value);
        } else if (key == "fps") {
            if (url->fps) {
                return fail(error, "fps= is given twice");
            }
            // The raw text is read, not decoded: "fps=%35" is refused although %35 is the digit 5.
            const std::optional<int> fps = number(raw, 1, kMaxUrlFps);
            if (!fps) {
                return fail(error, "fps=" + shownPart(raw) + " is not a whole number from 1 to " +
                                       std::to_string(kMaxUrlFps));
            }
            url->fps = fps;
        } else if (key == "stream") {
            // Asks whether a value is present, not whether it is true, so a second stream= is also
            // refused after stream=full.
            if (url->mxpeg) {
                return fail(error, "stream= is given twice");
            }
            if (equalsIgnoringCase(raw, "MxPEG")) {
                url->mxpeg = true;
            } else if (equalsIgnoringCase(raw, "full")) {
                url->mxpeg = false;
            } else {
                return fail(error, "stream=" + shownPart(raw) + " is neither MxPEG nor full");
            }
        } else {
            return fail(error, "unknown query key " + shownPart(key) +
                                   " (a camera URL takes camera=, fps= and stream=)");
        }
    }
    return true;
}

} // namespace

// `error` must not be null, as failures write to it unchecked. It is left untouched on success.
std::optional<CameraUrl> parseCameraUrl(std::string_view text, std::string* error) {
    if (text.size() > kMaxUrlBytes) {
        *error = "the URL is longer than " + std::to_string(kMaxUrlBytes) + " bytes";
        return std::nullopt;
    }
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up get past this test: a user or camera name may hold them raw, while
        // validHostName() refuses them in a host.
        if (u <= 0x20 || u == 0x7F) {
            *error = "the URL holds a space or a control character (write it %XX)";
            return std::nullopt;
        }
    }
    CameraUrl url;
    const std::size_t schemeEnd = text.find("://");
    // Without "://" the scheme is empty and matches neither name below, so schemeEnd + 3 is only
    // computed from a real position.
    const std::string_view scheme =
        schemeEnd == std::string_view::npos ? std::string_view() : text.substr(0, schemeEnd);
    if (equalsIgnoringCase(scheme, "http")) {
        url.tls = false;
        url.port = 80;
    } else if (equalsIgnoringCase(scheme, "https")) {
        url.tls = true;
        url.port = 443;
    } else {
        *error = "a camera URL begins with http:// or https://";
        return std::nullopt;
    }
    std::string_view rest = text.substr(schemeEnd + 3);
    // Refused anywhere after the scheme, so a '#' that belongs to a name has to be written %23.
    if (rest.find('#') != std::string_view::npos) {
        *error = "a camera URL has no #fragment";
        return std::nullopt;
    }
    const std::size_t authorityEnd = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, authorityEnd);
    rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    if (!parseAuthority(authority, &url, error)) {
        return std::nullopt;
    }
    const std::size_t question = rest.find('?');
    const std::string_view path = rest.substr(0, question);
    if (!path.empty() && path != "/") {
        *error = "the path " + shownPart(path) +
                 " is not /: the stream's path is always the camera's own, and what to ask "
                 "for goes in ?camera=NAME&fps=N&stream=MxPEG|full";
        return std::nullopt;
    }
    // A '?' with nothing after it is accepted as an empty query.
    if (question != std::string_view::npos && !parseQuery(rest.substr(question + 1), &url, error)) {
        return std::nullopt;
    }
    return url;
}

std::string shownCameraUrl(const CameraUrl& url) {
    std::string out = url.tls ? "https://" : "http://";
    if (!url.user.empty()) {
        out += percentEncoded(url.user) + "@";
    }
    const bool ipv6 = url.host.find(':') != std::string::npos;
    out += ipv6 ? "[" + url.host + "]" : url.host;
    // A port is left out only if it was not given and is the scheme's default; the second test
    // covers a CameraUrl whose port was set without portGiven.
    if (url.portGiven || url.port != (url.tls ? 443 : 80)) {
        out += ":" + std::to_string(url.port);
    }
    out += "/";
    // Whichever item comes first gets the '?', and those after it the '&'.
    char separator = '?';
    if (url.camera) {
        // The std::string matters: a char plus a string literal would be pointer arithmetic, not
        // joined text.
        out += separator + std::string("camera=") + percentEncoded(*url.camera);
        separator = '&';
    }
    if (url.fps) {
        out += separator + std::string("fps=") + std::to_string(*url.fps);
        separator = '&';
    }
    // Shown whenever it was chosen, so stream=full appears too and stays distinct from no choice
    // at all.
    if (url.mxpeg) {
        out += separator + std::string("stream=") + (*url.mxpeg ? "MxPEG" : "full");
    }
    return out;
}

} // namespace vdm::http
