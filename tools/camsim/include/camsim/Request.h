#pragma once

#include <optional>
#include <string>
#include <string_view>

// The camera's side of the stream request:
//   GET /control/faststream.jpg?stream=MxPEG&camera=right&fps=20&error=current HTTP/1.0
namespace camsim {

inline constexpr std::string_view kStreamPath = "/control/faststream.jpg";

struct ParsedRequest {
    // 200 when the request asks for the stream, 400 for a malformed request
    // (not "GET", not HTTP/1.x, a bad percent escape, stream other than
    // MxPEG or full, fps not a number in 0..1000000), 404 for another path.
    int status = 400;
    std::string reason;      // why it was refused, for the log
    std::string requestLine; // the first line, without its line end
    // Query values, percent-decoded ('+' stays '+'). Absent parameters: empty
    // strings (stream then means MxPEG) and no fps. Unknown parameters are ignored.
    std::string stream;
    std::string camera;
    std::string error;
    std::optional<int> fps;
};

// `head`: the request up to, not including, the empty line that ends it.
// Lines end in CR LF or LF; header lines after the request line are ignored.
ParsedRequest parseRequest(std::string_view head);

} // namespace camsim
