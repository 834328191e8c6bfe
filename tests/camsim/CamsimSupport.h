#pragma once

// What the camsim suites share: the request as the plug-in sends it and the
// head the server answers with. The client is support/LoopbackClient.h.

#include <string>
#include <string_view>

namespace camsimtest {

// The request as the plug-in sends it; `camera` is put in as given (already
// percent-encoded by the caller).
inline std::string streamRequest(std::string_view stream, std::string_view camera, int fps) {
    return "GET /control/faststream.jpg?stream=" + std::string(stream) +
           "&camera=" + std::string(camera) + "&fps=" + std::to_string(fps) +
           "&error=current HTTP/1.0\r\n\r\n";
}

inline const std::string kHead = "HTTP/1.0 200 OK\r\nContent-Type: image/x-mxpeg\r\n\r\n";

} // namespace camsimtest
