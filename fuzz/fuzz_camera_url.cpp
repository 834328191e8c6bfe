// The camera URL parser on arbitrary bytes. Beyond not crashing: an
// accepted URL stays within its bounds, holds no control character in what
// it decoded, and what it shows parses again as the same camera; a refused
// one never repeats a password it held.
#include <CameraUrl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool hasControl(std::string_view text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            return true;
        }
    }
    return false;
}

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto url = vdm::http::parseCameraUrl(text, &error);
    if (!url) {
        check(!error.empty() && error.size() < 400);
        // A URL whose user part holds a password gets one fixed text (or a
        // fixed one from before its parts were read): none repeats it.
        const std::size_t at = text.rfind('@');
        const std::size_t scheme = text.find("://");
        if (at != std::string_view::npos && scheme != std::string_view::npos && at > scheme) {
            const std::string_view userinfo = text.substr(scheme + 3, at - scheme - 3);
            if (userinfo.find(':') != std::string_view::npos &&
                userinfo.find_first_of("/?#") == std::string_view::npos) {
                bool fixed = false;
                for (const char* start :
                     {"a camera URL never holds a password", "the URL is longer than",
                      "the URL holds a space", "a camera URL begins with",
                      "a camera URL has no #fragment"}) {
                    fixed = fixed || error.starts_with(start);
                }
                check(fixed);
            }
        }
        return 0;
    }
    check(size <= vdm::http::kMaxUrlBytes);
    check(!url->host.empty() && url->host.size() <= vdm::http::kMaxUrlHostBytes);
    check(url->port >= 1 && url->port <= 65535);
    check(url->user.size() <= vdm::http::kMaxUrlPartBytes && !hasControl(url->user));
    if (url->camera) {
        check(!url->camera->empty() && url->camera->size() <= vdm::http::kMaxUrlPartBytes &&
              !hasControl(*url->camera));
    }
    if (url->fps) {
        check(*url->fps >= 1 && *url->fps <= vdm::http::kMaxUrlFps);
    }
    const std::string shown = vdm::http::shownCameraUrl(*url);
    const auto again = vdm::http::parseCameraUrl(shown, &error);
    check(again.has_value());
    check(again->tls == url->tls && again->user == url->user && again->host == url->host &&
          again->port == url->port && again->camera == url->camera && again->fps == url->fps &&
          again->mxpeg == url->mxpeg);
    return 0;
}
