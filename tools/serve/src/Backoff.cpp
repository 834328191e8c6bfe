#include "mxpegserve/Backoff.h"

#include <algorithm>
#include <cmath>

namespace mxpegserve {

Backoff::Backoff(const BackoffPolicy& policy, std::uint64_t seed) : policy_(policy), random_(seed) {
    policy_.jitter = std::clamp(policy_.jitter, 0.0, 1.0);
    policy_.initial = std::max(policy_.initial, std::chrono::milliseconds(1));
    policy_.maximum = std::max(policy_.maximum, policy_.initial);
}

std::chrono::milliseconds Backoff::next() {
    const double initial = static_cast<double>(policy_.initial.count());
    const double maximum = static_cast<double>(policy_.maximum.count());
    // 2^attempt stops growing once it passes the cap; the exponent is
    // bounded so that the power cannot overflow.
    const double base = std::min(maximum, initial * std::exp2(std::min(attempt_, 40)));
    std::uniform_real_distribution<double> factor(1.0 - policy_.jitter, 1.0 + policy_.jitter);
    const double wait = std::min(maximum, base * factor(random_));
    if (attempt_ < 40) {
        ++attempt_;
    }
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(wait)));
}

} // namespace mxpegserve
