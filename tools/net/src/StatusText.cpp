/*
 * Gives the standard phrase for a fixed set of HTTP status codes and joins code and phrase into
 * text such as "404 Not Found", without a protocol version or line end.
 */
#include "net/StatusText.h"

namespace net {

std::string_view reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 202:
        return "Accepted";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 414:
        return "URI Too Long";
    case 421:
        return "Misdirected Request";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    // A code without an entry above still gets a phrase, so statusLine(418) is "418 Error".
    default:
        return "Error";
    }
}

std::string statusLine(int status) {
    return std::to_string(status) + " " + std::string(reasonPhrase(status));
}

} // namespace net
