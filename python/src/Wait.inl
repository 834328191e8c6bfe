// The interruptible wait of Native.h.

#include <algorithm>

namespace halden {

// Short enough that Ctrl-C feels immediate, long enough that a waiting
// thread costs nothing.
inline constexpr std::chrono::milliseconds kWaitSlice{50};

template <class Ready>
bool waitInterruptibly(std::mutex& mutex, std::condition_variable& cv, Ready ready,
                       std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
        bool done = false;
        bool late = false;
        {
            py::gil_scoped_release noGil;
            std::unique_lock<std::mutex> lock(mutex);
            auto until = std::chrono::steady_clock::now() + kWaitSlice;
            if (deadline) {
                until = std::min(until, *deadline);
            }
            done = cv.wait_until(lock, until, ready);
            late = !done && deadline && std::chrono::steady_clock::now() >= *deadline;
        }
        if (done) {
            return true;
        }
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
        if (late) {
            return false;
        }
    }
}

} // namespace halden
