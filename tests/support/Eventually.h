// Waiting for what a test can only see from outside: a counter another
// thread raises, a file another process writes, a state a server reaches.
#pragma once

#include <chrono>
#include <thread>

namespace haldentest {

// Polls `condition` every 10 ms until it holds; false once `timeout` has
// passed without it. The deadline only bounds a failing test: one that
// passes returns as soon as the condition holds, so the default is
// generous enough for a loaded two-core machine under a sanitizer.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace haldentest
