/*
 * Turns the head of an HTTP request into a ParsedRequest. The request line is checked first, then
 * the path, then each query parameter, and the first failure ends parsing with a 400 or 404 status
 * and a reason. Status 200 is set only once everything has passed, and the server starts streaming
 * only on that.
 */
#include "camsim/Request.h"

#include "net/HttpHead.h"

#include <charconv>

namespace camsim {

namespace {

// Takes the request by value so that fields parsed before the failure, such as the request line,
// still reach the server's log.
ParsedRequest refuse(ParsedRequest request, int status, std::string reason) {
    request.status = status;
    request.reason = std::move(reason);
    return request;
}

} // namespace

ParsedRequest parseRequest(std::string_view head) {
    ParsedRequest request;
    const std::string_view line = net::firstLine(head);
    request.requestLine = std::string(line);

    // method SP target SP version, single spaces as HTTP/1.0 writes them.
    const std::size_t firstSpace = line.find(' ');
    const std::size_t lastSpace = line.rfind(' ');
    // Equal positions mean a single space, as in "GET /path" without a version.
    if (firstSpace == std::string_view::npos || firstSpace == lastSpace) {
        return refuse(std::move(request), 400, "not a request line");
    }
    const std::string_view method = line.substr(0, firstSpace);
    const std::string_view target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    const std::string_view version = line.substr(lastSpace + 1);
    if (method != "GET") {
        return refuse(std::move(request), 400, "method is not GET");
    }
    if (version != "HTTP/1.0" && version != "HTTP/1.1") {
        return refuse(std::move(request), 400, "version is not HTTP/1.0 or HTTP/1.1");
    }
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    if (path != kStreamPath) {
        return refuse(std::move(request), 404, "unknown path");
    }
    std::string_view query =
        question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        // Pairs are split before decoding, so an escaped %26 or %3D stays part of a name or value.
        // Unknown names are ignored, and a repeated name keeps its last value.
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const std::size_t equals = pair.find('=');
        const auto name = net::percentDecode(pair.substr(0, equals));
        const auto value = net::percentDecode(
            equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1));
        if (!name || !value) {
            return refuse(std::move(request), 400, "bad percent escape");
        }
        if (*name == "stream") {
            request.stream = *value;
        } else if (*name == "camera") {
            request.camera = *value;
        } else if (*name == "error") {
            request.error = *value;
        } else if (*name == "fps") {
            int fps = 0;
            const char* end = value->data() + value->size();
            const auto [ptr, ec] = std::from_chars(value->data(), end, fps);
            // from_chars stops at the first character it cannot use, so "25x" is caught by the end
            // check; it accepts a minus sign, hence the lower bound.
            if (value->empty() || ec != std::errc{} || ptr != end || fps < 0 || fps > 1000000) {
                return refuse(std::move(request), 400, "fps is not a number in 0..1000000");
            }
            request.fps = fps;
        }
    }
    // Checked after the loop, so only the last stream value counts, and "stream=" is the same as
    // leaving it out.
    if (!request.stream.empty() && request.stream != "MxPEG" && request.stream != "full") {
        return refuse(std::move(request), 400, "stream is neither MxPEG nor full");
    }
    request.status = 200;
    return request;
}

} // namespace camsim
