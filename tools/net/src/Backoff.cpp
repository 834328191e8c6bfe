#include "net/Backoff.h"

#include <algorithm>
#include <cmath>

namespace net {

Backoff::Backoff(const BackoffPolicy& policy, std::uint64_t seed)
    : m_policy(policy), m_random(seed) {
    m_policy.jitter = std::clamp(m_policy.jitter, 0.0, 1.0);
    m_policy.initial = std::max(m_policy.initial, std::chrono::milliseconds(1));
    m_policy.maximum = std::max(m_policy.maximum, m_policy.initial);
}

std::chrono::milliseconds Backoff::next() {
    const double initial = static_cast<double>(m_policy.initial.count());
    const double maximum = static_cast<double>(m_policy.maximum.count());
    // 2^attempt stops growing once it passes the cap; the exponent is
    // bounded so that the power cannot overflow.
    const double base = std::min(maximum, initial * std::exp2(std::min(m_attempt, 40)));
    std::uniform_real_distribution<double> factor(1.0 - m_policy.jitter, 1.0 + m_policy.jitter);
    const double wait = std::min(maximum, base * factor(m_random));
    if (m_attempt < 40) {
        ++m_attempt;
    }
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(wait)));
}

} // namespace net
