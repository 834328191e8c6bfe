// libFuzzer harness for the live server's request head reader (tools/net):
// the parser the server asks after every read, fed the bytes as they could
// arrive, with the JSON string writer on what it returns.
//
// Input: two control bytes, then the bytes of the connection. Byte 0 picks
// the request-line bound (16 to 2048), byte 1 the head bound (64 to 8192),
// so that short inputs reach both refusals.
//
// Checked, beyond ASan and UBSan: the status of a prefix is one the whole
// input can still reach (a head complete in a prefix stays complete with the
// same request; a prefix refused as malformed or too long never becomes a
// request), so the early refusal of what can never be a request line never
// refuses a valid one; a complete request has a method, an HTTP/1.x
// version, a target within the line bound and path segments without '/' or
// NUL; every JSON literal is valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/HttpHead.h"
#include "net/Json.h"

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool sameRequest(const net::Request& a, const net::Request& b) {
    return a.method == b.method && a.target == b.target && a.version == b.version &&
           a.path == b.path;
}

void checkRequest(const net::Request& request, std::size_t maxLine) {
    require(!request.method.empty());
    require(request.version == "HTTP/1.0" || request.version == "HTTP/1.1");
    require(request.target.size() < maxLine);
    for (const std::string& segment : request.path) {
        require(segment.find('/') == std::string::npos);
        require(segment.find('\0') == std::string::npos);
        require(net::isValidUtf8(net::jsonString(segment)));
    }
    require(net::isValidUtf8(net::jsonString(request.target)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::size_t maxLine = 16 + (static_cast<std::size_t>(data[0]) * 2032) / 255;
    const std::size_t maxHead = 64 + (static_cast<std::size_t>(data[1]) * 8128) / 255;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

    net::Request whole;
    const net::HeadStatus final = net::parseRequestHead(bytes, maxLine, maxHead, whole);
    if (final == net::HeadStatus::Complete) {
        checkRequest(whole, maxLine);
    }
    // Prefixes at a few cut points, as reads could deliver them.
    const std::size_t step = bytes.size() / 16 + 1;
    for (std::size_t cut = 0; cut < bytes.size(); cut += step) {
        net::Request partial;
        const net::HeadStatus status =
            net::parseRequestHead(bytes.substr(0, cut), maxLine, maxHead, partial);
        switch (status) {
        case net::HeadStatus::Incomplete:
            break;
        case net::HeadStatus::Complete:
            require(final == net::HeadStatus::Complete && sameRequest(partial, whole));
            break;
        case net::HeadStatus::Malformed:
        case net::HeadStatus::LineTooLong:
        case net::HeadStatus::HeadTooLarge:
            require(final != net::HeadStatus::Complete && final != net::HeadStatus::Incomplete);
            break;
        }
    }

    const auto end = net::findHeadEnd(bytes);
    if (end) {
        require(end->headSize <= end->totalSize && end->totalSize <= bytes.size());
        require(bytes[end->totalSize - 1] == '\n');
    }
    if (final == net::HeadStatus::Complete) {
        require(end.has_value());
    }
    const auto decoded = net::percentDecode(bytes.substr(0, 512));
    if (decoded) {
        require(decoded->size() <= 512);
    }
    require(net::isValidUtf8(net::jsonString(bytes)));
    return 0;
}
