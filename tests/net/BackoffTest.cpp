// The reconnect waits of serve's feeds and of record: doubling from about
// one second up to the cap, jittered, and started again by reset().

#include "net/Backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace {

using namespace std::chrono_literals;

TEST(NetBackoff, DoublesFromAboutOneSecondUpToTheCap) {
    net::Backoff exact({.initial = 1000ms, .maximum = 30000ms, .jitter = 0});
    const long long expected[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
    for (const long long ms : expected) {
        EXPECT_EQ(exact.next().count(), ms);
    }
    exact.reset();
    EXPECT_EQ(exact.next().count(), 1000);

    net::Backoff jittered({.initial = 1000ms, .maximum = 30000ms, .jitter = 0.2}, 7);
    std::set<long long> seen;
    for (int i = 0; i < 200; ++i) {
        jittered.reset();
        const long long first = jittered.next().count();
        EXPECT_GE(first, 800);
        EXPECT_LE(first, 1200);
        seen.insert(first);
        for (int k = 0; k < 10; ++k) {
            EXPECT_LE(jittered.next().count(), 30000);
        }
    }
    EXPECT_GT(seen.size(), 50u) << "the first wait is jittered";
}

} // namespace
