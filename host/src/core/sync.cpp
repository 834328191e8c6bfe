// Monitors, events and threads.
#include "core/internal.hpp"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace vhost {
const TypeInfo kSyncEventType{"SyncEvent", &kObjectType, ValueKind::None, 0};
const TypeInfo kThreadType{"Thread", &kObjectType, ValueKind::None, 0};
} // namespace vhost

using namespace vhost;

namespace {

// ------------------------------------------------------------ monitors

constexpr uint32_t kMonitorMagic = 0x4D4F4E49u; // 'MONI'

struct MonitorImpl {
    uint32_t magic;
    uint32_t depth = 0; // Enters not yet matched by an Exit; written by the owner only
    std::atomic<std::thread::id> owner{}; // the holding thread, or no thread
    std::recursive_mutex mutex;
};
static_assert(sizeof(MonitorImpl) <= sizeof(VMonitor), "VMonitor storage too small");
static_assert(alignof(MonitorImpl) <= alignof(VMonitor), "VMonitor storage misaligned");

MonitorImpl* monitorOf(VMonitor* monitor) {
    auto* m = reinterpret_cast<MonitorImpl*>(monitor->opaque);
    return m->magic == kMonitorMagic ? m : nullptr;
}

VResult monitorNotInitialised() {
    return setError(V_E_INVALID_STATE, "The monitor is not initialised", "monitor");
}

// ------------------------------------------------------------ events

class EventObject final : public VObject {
public:
    EventObject(bool manual, bool initial) : VObject(kSyncEventType), manualReset(manual) {
        signaled = initial;
    }

    void set() {
        // Notified under the lock: a waiter woken by this set may release the
        // last handle at once, and the condition must not be touched after.
        std::lock_guard<std::mutex> lock(mutex);
        signaled = true;
        if (manualReset) {
            condition.notify_all();
        } else {
            condition.notify_one();
        }
    }

    VResult reset() override {
        std::lock_guard<std::mutex> lock(mutex);
        signaled = false;
        return 0;
    }

    VResult waitFor(int64_t timeoutMs, bool* wasSignaled) override {
        std::unique_lock<std::mutex> lock(mutex);
        bool ok = true;
        if (timeoutMs < 0) {
            condition.wait(lock, [this] { return signaled; });
        } else {
            ok = condition.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [this] { return signaled; });
        }
        if (ok && !manualReset) {
            signaled = false; // an auto-reset event releases one waiter per set
        }
        if (wasSignaled != nullptr) {
            *wasSignaled = ok;
        }
        return 0;
    }

private:
    const bool manualReset;
    std::mutex mutex;
    std::condition_variable condition;
    bool signaled; // guarded by mutex
};

// ------------------------------------------------------------ threads

class ThreadObject final : public VObject {
public:
    ThreadObject(VThreadFunction f, void* a) : VObject(kThreadType), function(f), argument(a) {}

    ~ThreadObject() override {
        // Released without a join: the thread runs on by itself. This also
        // covers the last release made by the thread itself at its end.
        if (thread.joinable()) {
            thread.detach();
        }
    }

    // The thread holds a reference of its own until its function returns,
    // so the object outlives it even when every handle is released early.
    void run() {
        exitCode = function(argument);
        release(this);
    }

    VResult join() {
        if (std::this_thread::get_id() == id) {
            return setError(V_E_INVALID_STATE, "A thread cannot join itself", "hThread");
        }
        std::lock_guard<std::mutex> lock(joinMutex);
        if (thread.joinable()) {
            thread.join();
        }
        joined = true;
        return 0;
    }

    const VThreadFunction function;
    void* const argument;
    std::thread thread;
    std::thread::id id;
    std::mutex joinMutex;
    bool joined = false;  // guarded by joinMutex
    int32_t exitCode = 0; // written by the thread, read after its join
};

} // namespace

extern "C" {

V_API VResult VMonitorInit(VMonitor* monitor) {
    if (monitor == nullptr) {
        return nullArg("monitor");
    }
    std::memset(monitor->opaque, 0, sizeof monitor->opaque);
    auto* m = new (monitor->opaque) MonitorImpl;
    m->magic = kMonitorMagic;
    return 0;
}

V_API VResult VMonitorEnter(VMonitor* monitor) {
    if (monitor == nullptr) {
        return nullArg("monitor");
    }
    MonitorImpl* m = monitorOf(monitor);
    if (m == nullptr) {
        return monitorNotInitialised();
    }
    m->mutex.lock();
    if (m->depth++ == 0) {
        m->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    return 0;
}

V_API VResult VMonitorExit(VMonitor* monitor) {
    if (monitor == nullptr) {
        return nullArg("monitor");
    }
    MonitorImpl* m = monitorOf(monitor);
    if (m == nullptr) {
        return monitorNotInitialised();
    }
    // Unlocking a mutex that the thread does not hold is undefined; refuse it.
    if (m->owner.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
        return setError(V_E_INVALID_STATE, "The monitor is not held by this thread", "monitor");
    }
    if (--m->depth == 0) {
        m->owner.store(std::thread::id(), std::memory_order_relaxed);
    }
    m->mutex.unlock();
    return 0;
}

V_API VResult VMonitorDispose(VMonitor* monitor) {
    if (monitor == nullptr) {
        return nullArg("monitor");
    }
    MonitorImpl* m = monitorOf(monitor);
    if (m != nullptr) {
        m->~MonitorImpl();
    }
    std::memset(monitor->opaque, 0, sizeof monitor->opaque);
    return 0;
}

V_API VResult VSyncEventTypeOf(VHandle* phType) {
    return typeOf(kSyncEventType, phType);
}

V_API VResult VSyncEventCreate(VBool manualReset, VBool initialState, VHandle* phEvent) {
    if (phEvent == nullptr) {
        return nullArg("phEvent");
    }
    auto* e = newObject<EventObject>(manualReset != 0, initialState != 0);
    *phEvent = e;
    return e == nullptr ? outOfMemory() : 0;
}

V_API VResult VSyncEventSet(VHandle hEvent) {
    auto* e = as<EventObject>(hEvent, kSyncEventType);
    if (e == nullptr) {
        return hEvent == nullptr ? nullArg("hEvent") : wrongKind("hEvent", kSyncEventType);
    }
    e->set();
    return 0;
}

V_API VResult VWaitObjectWaitFor(VHandle hObject) {
    if (hObject == nullptr) {
        return nullArg("hObject");
    }
    return hObject->waitFor(-1, nullptr);
}

V_API VResult VWaitObjectWaitForEx(VHandle hObject, uint32_t timeoutMs, VBool* pSignaled) {
    if (hObject == nullptr) {
        return nullArg("hObject");
    }
    if (pSignaled == nullptr) {
        return nullArg("pSignaled");
    }
    bool signaled = false;
    const VResult r = hObject->waitFor(timeoutMs, &signaled);
    *pSignaled = signaled ? 1 : 0;
    return r;
}

V_API VResult VThreadTypeOf(VHandle* phType) {
    return typeOf(kThreadType, phType);
}

V_API VResult VThreadCreate(VThreadFunction function, void* argument, VHandle* phThread) {
    if (phThread == nullptr) {
        return nullArg("phThread");
    }
    *phThread = nullptr;
    if (function == nullptr) {
        return nullArg("function");
    }
    auto* t = newObject<ThreadObject>(function, argument);
    if (t == nullptr) {
        return outOfMemory();
    }
    retain(t); // the thread's own reference, released by run()
    try {
        // The id is stored under joinMutex before the thread may be joined.
        std::lock_guard<std::mutex> lock(t->joinMutex);
        t->thread = std::thread([t] { t->run(); });
        t->id = t->thread.get_id();
    } catch (const std::system_error& e) {
        release(t);
        release(t);
        return setError(V_E_FAIL, std::string("Cannot start a thread: ") + e.what());
    }
    *phThread = t;
    return 0;
}

V_API VResult VThreadJoin(VHandle hThread) {
    auto* t = as<ThreadObject>(hThread, kThreadType);
    if (t == nullptr) {
        return hThread == nullptr ? nullArg("hThread") : wrongKind("hThread", kThreadType);
    }
    return t->join();
}

V_API VResult VThreadGetExitCode(VHandle hThread, int32_t* pCode) {
    auto* t = as<ThreadObject>(hThread, kThreadType);
    if (t == nullptr) {
        return hThread == nullptr ? nullArg("hThread") : wrongKind("hThread", kThreadType);
    }
    if (pCode == nullptr) {
        return nullArg("pCode");
    }
    std::lock_guard<std::mutex> lock(t->joinMutex);
    if (!t->joined) {
        return setError(V_E_INVALID_STATE, "The thread has not been joined", "hThread");
    }
    *pCode = t->exitCode;
    return 0;
}

} // extern "C"
