#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace streamtest {

// Byte i of a test stream. Not periodic in 256, so a chunk put in the wrong
// place or read twice shows as a content mismatch.
inline unsigned char patternByte(std::uint64_t i) {
    return static_cast<unsigned char>(i * 7 + i / 251);
}

inline std::vector<unsigned char> pattern(std::uint64_t offset, std::uint64_t count) {
    std::vector<unsigned char> bytes(count);
    for (std::uint64_t k = 0; k < count; ++k) {
        bytes[k] = patternByte(offset + k);
    }
    return bytes;
}

// Runs `body` on its own thread. A correct implementation never keeps it
// waiting; if it is still running after a generous minute, the test fails and
// `unblock` is called until the thread ends, so that a fault shows as a
// failure rather than a hung test run.
inline void runOnThreadExpectingCompletion(const std::function<void()>& body,
                                           const std::function<void()>& unblock) {
    std::packaged_task<void()> task(body);
    std::future<void> done = task.get_future();
    std::thread worker(std::move(task));
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the thread was left waiting";
        while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            unblock();
        }
    }
    worker.join();
    done.get();
}

} // namespace streamtest
