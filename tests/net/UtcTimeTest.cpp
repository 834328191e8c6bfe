// The UTC time text that logs, status.json, picture headers and the index
// lines of recordings share: milliseconds rounded down, also before 1970.

#include "net/UtcTime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace {

TEST(NetUtcTime, MillisecondsRoundedDownOnBothSidesOfTheEpoch) {
    struct Case {
        std::int64_t millis;
        const char* text;
    };
    const Case cases[] = {
        {1798167600670, "2026-12-25T03:00:00.670Z"},
        {0, "1970-01-01T00:00:00.000Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {-1000, "1969-12-31T23:59:59.000Z"},
        {-1001, "1969-12-31T23:59:58.999Z"},
        {253402300799999, "9999-12-31T23:59:59.999Z"}, // beyond the clock's nanoseconds
    };
    for (const Case& c : cases) {
        EXPECT_EQ(net::isoTime(c.millis), c.text) << c.millis;
    }
}

TEST(NetUtcTime, ClockTimesGiveTheTextOfTheirMillisecond) {
    using std::chrono::system_clock;
    const auto at = [](std::chrono::nanoseconds since) {
        return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(since));
    };
    EXPECT_EQ(
        net::isoTime(at(std::chrono::milliseconds(1798167600670) + std::chrono::microseconds(999))),
        "2026-12-25T03:00:00.670Z");
    EXPECT_EQ(net::isoTime(at(std::chrono::microseconds(-1))), "1969-12-31T23:59:59.999Z");
}

} // namespace
