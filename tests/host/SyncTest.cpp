// Monitors, events and threads of VCore, across real threads.
#include "VCore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Six threads each add 20000 to one plain long, so the sum reaches 120000 only if the monitor lets
// one thread in at a time and shows its write to the next; lost updates leave it lower.
TEST(HostMonitor, ExcludesOtherThreads) {
    VMonitor monitor;
    ASSERT_EQ(VMonitorInit(&monitor), 0);
    long counter = 0; // deliberately not atomic: the monitor must protect it
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // The lambda holds references to the test's locals, so every thread must be joined before
        // monitor and counter go out of scope.
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                VMonitorEnter(&monitor);
                ++counter;
                VMonitorExit(&monitor);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 6 * 20000);
    EXPECT_EQ(VMonitorDispose(&monitor), 0);
}

TEST(HostMonitor, IsReentrantAndHeldUntilTheLastExit) {
    VMonitor monitor;
    ASSERT_EQ(VMonitorInit(&monitor), 0);
    ASSERT_EQ(VMonitorEnter(&monitor), 0);
    ASSERT_EQ(VMonitorEnter(&monitor), 0); // the same thread enters again
    // Atomic, because this thread reads the flag while the other may be writing it.
    std::atomic<bool> entered{false};
    std::thread other([&] {
        VMonitorEnter(&monitor);
        entered = true;
        VMonitorExit(&monitor);
    });
    // The sleep gives the other thread time to reach its enter. If it starts late, the check still
    // passes, so a slow machine causes no false failure.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(entered.load());
    ASSERT_EQ(VMonitorExit(&monitor), 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(entered.load()); // still held once
    // This exit takes the hold from one to none. It must precede the join, or both threads would
    // wait for each other.
    ASSERT_EQ(VMonitorExit(&monitor), 0);
    other.join();
    EXPECT_TRUE(entered.load());
    VMonitorDispose(&monitor);
}

TEST(HostMonitor, MisuseIsRefusedNotUndefined) {
    VMonitor monitor;
    // Zeroed so that the enter has defined bytes to judge; reading an uninitialised local would be
    // undefined.
    std::memset(&monitor, 0, sizeof monitor);
    EXPECT_EQ(VMonitorEnter(&monitor), V_E_INVALID_STATE); // never initialised
    ASSERT_EQ(VMonitorInit(&monitor), 0);
    EXPECT_EQ(VMonitorExit(&monitor), V_E_INVALID_STATE); // not held
    ASSERT_EQ(VMonitorEnter(&monitor), 0);
    // Starts at 0, the success value, so the check below fails unless the other thread really got
    // a refusal.
    VResult fromOther = 0;
    std::thread other([&] { fromOther = VMonitorExit(&monitor); });
    other.join();
    EXPECT_EQ(fromOther, V_E_INVALID_STATE); // held by another thread
    // Succeeds only if the refused exit of the other thread left this thread's hold in place.
    EXPECT_EQ(VMonitorExit(&monitor), 0);
    EXPECT_EQ(VMonitorDispose(&monitor), 0);
}

TEST(HostEvent, ManualResetAcrossThreads) {
    VHandle event = nullptr;
    ASSERT_EQ(VSyncEventCreate(1, 0, &event), 0);
    VBool signaled = 1;
    // A timeout of 0 polls. The call returns 0 even when the event is not set; the outcome is told
    // only through signaled, which starts at the opposite value so that an unwritten output is
    // noticed.
    ASSERT_EQ(VWaitObjectWaitForEx(event, 0, &signaled), 0);
    EXPECT_EQ(signaled, 0); // created not signalled

    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            EXPECT_EQ(VWaitObjectWaitFor(event), 0);
            ++released;
        });
    }
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(released.load(), 0);
    ASSERT_EQ(VSyncEventSet(event), 0); // one set releases every waiter
    for (auto& w : waiters) {
        w.join();
    }
    EXPECT_EQ(released.load(), 3);
    ASSERT_EQ(VWaitObjectWaitForEx(event, 0, &signaled), 0);
    EXPECT_EQ(signaled, 1); // stays signalled

    ASSERT_EQ(VObjectReset(event), 0);
    // Even a wait that runs its full 20 ms returns 0, with signaled at 0.
    ASSERT_EQ(VWaitObjectWaitForEx(event, 20, &signaled), 0);
    EXPECT_EQ(signaled, 0);
    VObjectUnref(event);
}

// Created signalled and auto-reset, the event satisfies the first poll, which uses the signal up,
// so the second poll finds it cleared.
TEST(HostEvent, AutoResetReleasesOneWaiterPerSet) {
    VHandle event = nullptr;
    ASSERT_EQ(VSyncEventCreate(0, 1, &event), 0);
    VBool signaled = 0;
    ASSERT_EQ(VWaitObjectWaitForEx(event, 0, &signaled), 0);
    EXPECT_EQ(signaled, 1);
    ASSERT_EQ(VWaitObjectWaitForEx(event, 0, &signaled), 0);
    EXPECT_EQ(signaled, 0);
    VObjectUnref(event);
}

// The value after the increment is also the thread's exit code: 41 becomes 42 in both the counter
// and the code.
int32_t addOne(void* argument) {
    auto* n = static_cast<std::atomic<int>*>(argument);
    return ++*n;
}

TEST(HostThread, RunsWithItsArgumentAndJoins) {
    std::atomic<int> n{41};
    VHandle thread = nullptr;
    ASSERT_EQ(VThreadCreate(addOne, &n, &thread), 0);
    ASSERT_EQ(VThreadJoin(thread), 0);
    EXPECT_EQ(n.load(), 42);
    int32_t code = 0;
    ASSERT_EQ(VThreadGetExitCode(thread, &code), 0);
    EXPECT_EQ(code, 42);
    EXPECT_EQ(VThreadJoin(thread), 0); // a second join returns at once
    VObjectUnref(thread);
    EXPECT_EQ(VThreadCreate(nullptr, nullptr, &thread), V_E_NULL_POINTER);
}

// Shared by the test and its thread without atomics: the event orders the write of self before its
// use, and the outer join orders the write of result before the test reads it.
struct SelfJoin {
    VHandle self = nullptr;
    VHandle ready = nullptr;
    VResult result = 0;
};

int32_t joinSelf(void* argument) {
    auto* s = static_cast<SelfJoin*>(argument);
    // The new thread may run before VThreadCreate has stored its handle in self; without this wait
    // the join could get a null handle.
    VWaitObjectWaitFor(s->ready);
    s->result = VThreadJoin(s->self);
    return 0;
}

TEST(HostThread, SelfJoinFailsAndReleaseWithoutJoinIsSafe) {
    SelfJoin s;
    ASSERT_EQ(VSyncEventCreate(1, 0, &s.ready), 0);
    ASSERT_EQ(VThreadCreate(joinSelf, &s, &s.self), 0);
    VSyncEventSet(s.ready);
    ASSERT_EQ(VThreadJoin(s.self), 0);
    EXPECT_EQ(s.result, V_E_INVALID_STATE);
    VObjectUnref(s.self);
    VObjectUnref(s.ready);

    // A thread whose handle is released at once runs to its end by itself.
    std::atomic<int> n{0};
    VHandle thread = nullptr;
    VHandle done = nullptr;
    ASSERT_EQ(VSyncEventCreate(1, 0, &done), 0);
    // Holds a pointer to a local of the test, so the test may not return before the thread has
    // finished with it; the done event takes the place of a join.
    struct Arg {
        std::atomic<int>* n;
        VHandle done;
    } arg{&n, done};
    ASSERT_EQ(VThreadCreate(
                  [](void* a) -> int32_t {
                      auto* p = static_cast<Arg*>(a);
                      // Keeps the thread running long enough that its handle is normally released
                      // while it still works.
                      std::this_thread::sleep_for(20ms);
                      // Counted before the event is set, so that the woken test is sure to see 1.
                      ++*p->n;
                      VSyncEventSet(p->done);
                      return 0;
                  },
                  &arg, &thread),
              0);
    VObjectUnref(thread);
    ASSERT_EQ(VWaitObjectWaitFor(done), 0);
    EXPECT_EQ(n.load(), 1);
    VObjectUnref(done);
    std::this_thread::sleep_for(20ms); // let the detached thread leave
}

} // namespace
