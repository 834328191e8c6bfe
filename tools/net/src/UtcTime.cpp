#include "net/UtcTime.h"

#include <cstdio>
#include <ctime>

namespace net {

std::string isoTime(std::chrono::system_clock::time_point time) {
    return isoTime(static_cast<std::int64_t>(
        std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count()));
}

std::string isoTime(std::int64_t millisSinceEpoch) {
    // Rounded down, also before the epoch, so that the milliseconds are 0..999.
    const std::int64_t time = millisSinceEpoch;
    const std::time_t seconds =
        static_cast<std::time_t>(time >= 0 ? time / 1000 : (time - 999) / 1000);
    const int millis = static_cast<int>(time - static_cast<std::int64_t>(seconds) * 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return text;
}

} // namespace net
