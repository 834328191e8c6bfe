// A camera named by one URL, for the camera file's Url key and the tools'
// URL operand alike:
//
//     http(s)://[user@]host[:port]/[?camera=NAME&fps=N&stream=MxPEG|full]
//
// The host is a name, an IPv4 address or an IPv6 literal in brackets. The
// user and the query values are percent-decoded. A password never travels
// in a URL (it would end up in shell histories, process lists and logs): a
// URL with one is refused, and the error tells where a password goes
// without repeating it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vdm::http {

// Bounds of what a URL may hold, so that a hostile camera file cannot make
// the reader keep more than a few KiB per camera.
inline constexpr std::size_t kMaxUrlBytes = 2048;
inline constexpr std::size_t kMaxUrlHostBytes = 253; // a DNS name's longest
inline constexpr std::size_t kMaxUrlPartBytes = 256; // user, camera, after decoding
inline constexpr int kMaxUrlFps = 1000;

struct CameraUrl {
    // https: the connection is to use TLS (what the camera file's Tls = on
    // means).
    bool tls = false;
    std::string user; // decoded; empty: no login named
    // A host name or address as the socket layer takes it: an IPv6 literal
    // without its brackets.
    std::string host;
    // The port given, else the scheme's (80, 443).
    int port = 80;
    bool portGiven = false;
    std::optional<std::string> camera; // decoded, not empty
    std::optional<int> fps;            // 1..kMaxUrlFps
    std::optional<bool> mxpeg;         // stream=MxPEG: true, stream=full: false
};

// Parses `text`; nullopt with *error set to why (in words that never hold
// the password of a URL that carries one). Scheme and stream kind are
// compared without regard to case; the query keys exactly.
std::optional<CameraUrl> parseCameraUrl(std::string_view text, std::string* error);

// The URL written back (never a password): the port when it was given or
// is not the scheme's, the user and the camera name percent-encoded where
// needed, the query in the order camera, fps, stream.
// parseCameraUrl(shownCameraUrl(u)) gives u again (portGiven aside).
std::string shownCameraUrl(const CameraUrl& url);

} // namespace vdm::http
