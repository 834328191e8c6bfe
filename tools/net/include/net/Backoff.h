#pragma once

// Capped exponential backoff with jitter for restarting a capture: the n-th
// retry in a row (n = 0, 1, 2, ...) waits initial x 2^n, capped at maximum,
// multiplied by a random factor in [1 - jitter, 1 + jitter] and capped at
// maximum again. With the defaults the waits are about 1, 2, 4, 8, 16, 30,
// 30, ... seconds. reset() after a good picture starts again at about 1 s.

#include <chrono>
#include <cstdint>
#include <random>

namespace net {

struct BackoffPolicy {
    std::chrono::milliseconds initial{1000};
    std::chrono::milliseconds maximum{30000};
    double jitter = 0.2; // 0..1
};

class Backoff {
public:
    explicit Backoff(const BackoffPolicy& policy, std::uint64_t seed = std::random_device{}());

    // The wait before the next retry; counts the retry.
    std::chrono::milliseconds next();
    void reset() { m_attempt = 0; }
    int attempt() const { return m_attempt; }

private:
    BackoffPolicy m_policy;
    int m_attempt = 0;
    std::mt19937_64 m_random;
};

} // namespace net
