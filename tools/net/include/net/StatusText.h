#pragma once

#include <string>
#include <string_view>

namespace net {

// The reason phrase of an HTTP status code ("Not Found"); "Error" for a
// code this table does not know.
std::string_view reasonPhrase(int status);
// "404 Not Found": the status line after the version.
std::string statusLine(int status);

} // namespace net
