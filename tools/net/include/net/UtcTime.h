#pragma once

// The one text of a moment in UTC that the tools write: the live view's log
// lines, status.json and picture headers, the recorder's log lines and the
// index lines of its segments, the recording folder's messages.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace net {

// "2026-12-25T03:00:00.670Z": UTC with milliseconds.
std::string isoTime(std::chrono::system_clock::time_point time);
// The same for milliseconds since the epoch (any, also before 1970 or after
// the clock's nanoseconds end).
std::string isoTime(std::int64_t millisSinceEpoch);

// Milliseconds since the epoch of "2026-12-25T03:00:00Z" or
// "2026-12-25T03:00:00.123Z" (one to three digits of a second), also with
// '-' for ':' ("2026-12-25T03-00-00Z", as segments are named) and without
// the seconds ("2026-12-25T03:00Z"); nullopt for another text, a day the
// calendar does not have or a 60th second.
std::optional<std::int64_t> parseIsoTime(std::string_view text);

} // namespace net
