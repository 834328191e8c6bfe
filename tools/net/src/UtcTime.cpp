/*
 * Converts between milliseconds since the epoch and UTC text, without using the local time zone.
 * Writing goes through gmtime_r and reading through its inverse timegm; the parser checks each
 * field itself first, because timegm normalizes values out of range instead of refusing them.
 */
#include "net/UtcTime.h"

#include <cstdio>
#include <ctime>

namespace net {
namespace {

// Reads exactly `count` digits, without sign or space. On false `value` may already be
// overwritten.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) {
        return false;
    }
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

} // namespace

std::string isoTime(std::chrono::system_clock::time_point time) {
    // floor, not a cast that rounds towards zero, so that times before 1970 round down as in the
    // overload below.
    return isoTime(static_cast<std::int64_t>(
        std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count()));
}

std::string isoTime(std::int64_t millisSinceEpoch) {
    // Rounded down, also before the epoch, so that the milliseconds are 0..999.
    const std::int64_t time = millisSinceEpoch;
    // Division truncates towards zero, hence the 999: -1 gives -1000 / 1000 = -1 second and 999
    // ms, 23:59:59.999 of the day before 1970.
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

std::optional<std::int64_t> parseIsoTime(std::string_view text) {
    // YYYY-MM-DDTHH?MM[?SS[.fff]]Z with ? one of ':' and '-', the same twice.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
    // The order matters: each digits() call proves the text long enough for the substr() after it,
    // which throws when it starts past the end. The 17 make text[13] and text[16] valid.
    if (!digits(text, 0, 4, year) || text.substr(4, 1) != "-" || !digits(text, 5, 2, month) ||
        text.substr(7, 1) != "-" || !digits(text, 8, 2, day) || text.substr(10, 1) != "T" ||
        !digits(text, 11, 2, hour) || text.size() < 17) {
        return std::nullopt;
    }
    const char separator = text[13];
    if ((separator != ':' && separator != '-') || !digits(text, 14, 2, minute)) {
        return std::nullopt;
    }
    std::size_t at = 16;
    if (text[at] == separator) {
        if (!digits(text, at + 1, 2, second)) {
            return std::nullopt;
        }
        at += 3;
        if (at < text.size() && text[at] == '.') {
            std::size_t n = 0;
            ++at;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9' && n < 3) {
                millis = millis * 10 + (text[at] - '0');
                ++at;
                ++n;
            }
            if (n == 0) {
                return std::nullopt;
            }
            // Scales a short fraction to milliseconds: ".5" is 5, then 50, then 500. A fourth
            // digit is left unread and fails the test for 'Z'.
            for (; n < 3; ++n) {
                millis *= 10;
            }
        }
    }
    // Only days the calendar has, and no leap second: the recorder names and
    // stamps by the system clock, which never shows 60 seconds, and a time
    // that does not exist must not quietly mean another (timegm would take
    // February 30 for March 2).
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The length is compared before text[at] is read, and the month before it indexes kDays.
    if (at + 1 != text.size() || text[at] != 'Z' || month < 1 || month > 12 || day < 1 ||
        day > kDays[month - 1] + (month == 2 && leap ? 1 : 0) || hour > 23 || minute > 59 ||
        second > 59) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return static_cast<std::int64_t>(timegm(&tm)) * 1000 + millis;
}

} // namespace net
